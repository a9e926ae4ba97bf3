#!/usr/bin/env bash
# The popover of the real quorlin-host with its real engine, used as a person would, on a virtual
# display with a tray: a click on the icon opens the popover; a companion pairs with the QR code
# read from the screen and appears as a pending device; a click on "Approve" connects it; the
# terminal session it then asks for appears in the popover; a click on "Close" ends it; a click
# on the connection badge opens the connection details window.
#
# usage: PopoverProgramTest.sh <quorlin-host> <popover-session-client> <popover-probe> [<folder>]
# With a folder, a screenshot of each state goes there (scripts/screenshots.sh). The appearance
# is VESK_APPEARANCE (dark unless set).
#
# Runs in a network namespace of its own (loopback interface only), so the host binds nothing
# outside. Every service it needs (Xvfb, trayer, dbus-daemon, gnome-keyring) it starts itself and
# stops by pid.
set -euo pipefail

host=$1 client=$2 probe=$3 shots=${4:-}
if [[ -n "$shots" ]]; then mkdir -p "$shots"; shots=$(realpath "$shots"); fi

# shellcheck source=../DesktopSession.sh
source "$(dirname "$0")/../DesktopSession.sh"
enterNetworkNamespace QUORLIN_POPOVER_TEST_NETNS 10.213.0.2 "$0" "$@"

appearance=${VESK_APPEARANCE:-dark}
export VESK_APPEARANCE=$appearance

report() {
  if (($1 != 0)); then
    echo "--- host output"; cat "$work/host.log" 2>/dev/null || true
    echo "--- client output"; cat "$work/client.log" "$work/client.err" 2>/dev/null || true
    if [[ -n "$shots" ]]; then cp "$work"/failure.png "$shots/failure-$appearance.png" 2>/dev/null || true; fi
  fi
}
beginTest report

useScratchHome
# The host's terminals start this shell.
export SHELL=/bin/sh

# A private session bus and a keyring for the host's pairing identity.
startBusAndKeyring

# Relays off: the pairing code names the direct addresses only.
mkdir -p "$XDG_CONFIG_HOME/Quorlin"
echo '{"remoteHosts":[],"relay":{"disabled":{}}}' >"$XDG_CONFIG_HOME/Quorlin/hosts.json"

startDisplayAndTray

"$host" >"$work/host.log" 2>&1 &
pids+=($!)

findIcon

popoverWindow() { xdotool search --onlyvisible --name '^Quorlane Host$' 2>/dev/null | head -n1; }
popoverVisible() { [[ -n "$(popoverWindow)" ]]; }
xdotool mousemove "$iconX" "$iconY" click 1
waitFor popoverVisible || fail "a click on the icon did not open the popover"

# Where the popover is on the screen, and a screenshot of the screen.
locate() {
  eval "$(xdotool getwindowgeometry --shell "$(popoverWindow)")"
  popX=$X popY=$Y popW=$WIDTH popH=$HEIGHT
}
screenshot() { import -window root "$work/screen.png" 2>/dev/null; }
# Keeps a picture of the popover (or of the window named $2) as $1.
keep() {
  [[ -n "$shots" ]] || return 0
  local id=${2:-$(popoverWindow)}
  import -window "$id" "$shots/$1-$appearance.png" 2>/dev/null || fail "could not take the screenshot $1"
}
# The popover's list rows (pending devices, sessions), one "left top right bottom" a line.
rows() { screenshot && locate && "$probe" "$work/screen.png" "$popX" "$popY" "$popW" "$popH" "$appearance"; }
rowCount() { [[ $(rows | wc -l) -eq $1 ]]; }
# Clicks the button at the right end of the first row.
clickRowButton() {
  local left top right bottom
  read -r left top right bottom < <(rows | head -n1)
  xdotool mousemove $((right - 8 - 24)) $(((top + bottom) / 2)) click 1
}

# The engine publishes its code once its endpoint is up.
showsCode() {
  screenshot && zbarimg --nodbus --quiet --raw -Sbinary "$work/screen.png" >"$work/qr.txt" 2>/dev/null
}
waitFor showsCode || fail "no QR code could be read from the screen"
qr=$(cat "$work/qr.txt")
[[ "$qr" == quorlin://pair\?* ]] || fail "the QR code holds no pairing payload: $qr"
waitFor rowCount 0 || fail "the popover lists rows before any device asked"
keep pairing

# A companion pairs with what it read: it waits in the popover as a pending device.
"$client" "$qr" >"$work/client.log" 2>"$work/client.err" &
pids+=($!)
waitFor rowCount 1 || fail "the companion's request did not appear as a pending device"
keep pending
clientSaid() { grep -q "^$1" "$work/client.log"; }
clientSaid connected && fail "the companion was connected before anyone approved it"

# "Approve" connects it; then the terminal session it asks for is listed.
clickRowButton
waitFor clientSaid connected || fail "a click on Approve did not connect the companion"
waitFor clientSaid session || fail "the host did not list the companion's session"
waitFor rowCount 1 || fail "the companion's session did not appear in the popover"
keep session

# "Close" ends it: the companion sees it go, and the popover shows no session.
clickRowButton
waitFor clientSaid closed || fail "a click on Close did not end the session"
waitFor rowCount 0 || fail "the closed session stayed in the popover"
keep closed

# The connection badge, the first narrower band of row colour at the top, opens the details.
screenshot && locate
read -r left top right bottom < <("$probe" "$work/screen.png" "$popX" "$popY" "$popW" 200 "$appearance" 120 | head -n1) ||
  fail "no connection badge on the popover"
xdotool mousemove $(((left + right) / 2)) $(((top + bottom) / 2)) click 1
detailsWindow() { xdotool search --onlyvisible --name '^Connection details$' 2>/dev/null | head -n1; }
detailsVisible() { [[ -n "$(detailsWindow)" ]]; }
waitFor detailsVisible || fail "a click on the badge did not open the connection details"
eval "$(xdotool getwindowgeometry --shell "$(detailsWindow)")"
((WIDTH > popW)) || fail "the connection details are not wider than the popover ($WIDTH <= $popW)"
sleep 0.5
keep details "$(detailsWindow)"

echo "PASS"
