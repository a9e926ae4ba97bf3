#!/usr/bin/env bash
# `cmake --install` into a scratch root, checked as a desktop would read it: the menu entry, the
# icon it names, the software-centre metadata and the relay's unit are in place and valid; the
# installed quorlin-host starts on a virtual display without a tray, says so in one line and opens
# its window, of the class the menu entry names; switching launch at login on in that window
# writes a valid autostart entry, under the menu entry's id, that runs the installed program;
# switching it off removes it.
#
# usage: InstallTreeTest.sh <cmake> <build folder>
#
# Runs in a network namespace of its own (loopback interface only), so the host binds nothing
# outside. Every service it needs (Xvfb, trayer, dbus-daemon, gnome-keyring) it starts itself and
# stops by pid.
set -euo pipefail

cmake=$1 build=$2
# shellcheck source=../QuorlinHost/DesktopSession.sh
source "$(dirname "$0")/../QuorlinHost/DesktopSession.sh"
enterNetworkNamespace QUORLIN_INSTALL_TEST_NETNS 10.213.0.4 "$0" "$@"

work=$(realpath "$(mktemp -d)")
pids=()
cleanup() {
  local status=$?
  stopStarted $status
  if ((status != 0)); then
    echo "--- install output"; cat "$work/install.log" 2>/dev/null || true
    echo "--- host output"; cat "$work/host.log" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

# --- the installed tree -------------------------------------------------------------------------
root=$work/root
DESTDIR=$root "$cmake" --install "$build" --prefix /usr >"$work/install.log" 2>&1 || fail "cmake --install failed"
id=dev.quorlin.host
host=$root/usr/bin/quorlin-host
menuEntry=$root/usr/share/applications/$id.desktop
icon=$root/usr/share/icons/hicolor/scalable/apps/$id.svg
metainfo=$root/usr/share/metainfo/$id.metainfo.xml
for file in "$host" "$root/usr/bin/quorlin-relay"; do
  [[ -x "$file" ]] || fail "not installed as a program: ${file#"$root"}"
done
for file in "$menuEntry" "$icon" "$metainfo" "$root/usr/lib/systemd/system/quorlin-relay.service"; do
  [[ -s "$file" ]] || fail "not installed: ${file#"$root"}"
done
grep -q '<svg' "$icon" || fail "the icon is no SVG picture"
# And nothing else: no library, header or test program of the build.
installed=$(cd "$root" && find . -type f | sort)
expected=$(printf '%s\n' ./usr/bin/quorlin-host ./usr/bin/quorlin-relay ./usr/lib/systemd/system/quorlin-relay.service \
  "./usr/share/applications/$id.desktop" "./usr/share/icons/hicolor/scalable/apps/$id.svg" \
  "./usr/share/metainfo/$id.metainfo.xml" ./usr/share/man/man1/quorlin-host.1.gz ./usr/share/man/man1/quorlin-relay.1.gz \
  ./usr/share/doc/quorlin-host/copyright ./usr/share/doc/quorlin-host/changelog.gz \
  ./usr/share/doc/quorlin-relay/copyright ./usr/share/doc/quorlin-relay/changelog.gz \
  ./usr/share/doc/quorlin-relay/relay.md | sort)
[[ "$installed" == "$expected" ]] || fail "the installed files differ: $(diff <(echo "$expected") <(echo "$installed") || true)"

desktop-file-validate "$menuEntry" || fail "the menu entry is not a valid desktop entry"
appstreamcli validate --no-net "$metainfo" || fail "the metadata is not valid AppStream"

# What the entries and the metadata name is what was installed.
key() { sed -n "s/^$1=//p" "$2"; }
[[ $(key Exec "$menuEntry") == quorlin-host ]] || fail "the menu entry does not run quorlin-host: $(key Exec "$menuEntry")"
[[ $(key Icon "$menuEntry") == "$id" ]] || fail "the menu entry names another icon: $(key Icon "$menuEntry")"
grep -q "<id>$id</id>" "$metainfo" || fail "the metadata carries another id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the metadata does not launch the menu entry"
grep -q '^ExecStart=quorlin-relay ' "$root/usr/lib/systemd/system/quorlin-relay.service" ||
  fail "the relay's unit runs something else"
step "installed tree valid"

# --- the installed program ----------------------------------------------------------------------
useScratchHome
export VESK_APPEARANCE=dark
startBusAndKeyring
mkdir -p "$XDG_CONFIG_HOME/Quorlin"
echo '{"remoteHosts":[],"relay":{"disabled":{}}}' >"$XDG_CONFIG_HOME/Quorlin/hosts.json"
# A display without a tray: the host opens its window as an ordinary one.
startDisplayAndTray
kill "$trayerPid" && wait "$trayerPid" 2>/dev/null || true
noTray() { ! xdotool search --class trayer >/dev/null 2>&1; }
waitFor noTray || fail "trayer did not end"

# Started from elsewhere, so that nothing of the build folder is near it.
(cd "$work" && exec "$host") >"$work/host.log" 2>&1 &
hostPid=$!
pids+=("$hostPid")
window() { xdotool search --onlyvisible --name '^Quorlane Host$' 2>/dev/null | head -n1; }
windowVisible() { [[ -n "$(window)" ]]; }
waitFor windowVisible || fail "the installed program opened no window"
grep -q "no system tray" "$work/host.log" || fail "without a tray the installed program did not say so"
[[ $(grep -c "quorlin-host:" "$work/host.log") -eq 1 ]] || fail "more than one line of explanation"
# Docks match the window to the menu entry, and show its icon, by the window's class.
windowClass=$(xprop -id "$(window)" WM_CLASS | sed -n 's/.*, "\(.*\)"$/\1/p')
[[ "$windowClass" == "$(key StartupWMClass "$menuEntry")" ]] ||
  fail "the window's class $windowClass is not the menu entry's StartupWMClass"
step "installed program started without a tray"

# The launch-at-login box: its indicator, unticked, is the one square of the ink2 fill inside a
# 1-pixel frame, 12 pixels a side, in the window.
boxCentre() {
  eval "$(xdotool getwindowgeometry --shell "$(window)")"
  timeout 30 import -window root "$work/screen.png" 2>/dev/null || return 1
  local squares
  squares=$(convert "$work/screen.png" -crop "${WIDTH}x${HEIGHT}+$X+$Y" +repage \
    -fill black +opaque '#16120D' -fill white -opaque '#16120D' \
    -define connected-components:verbose=true -connected-components 4 null: |
    awk '$2 ~ /^1[1-3]x1[1-3]\+/ && $NF !~ /\(0,0,0\)|gray\(0\)/ { print $2 }')
  [[ $(wc -w <<<"$squares") -eq 1 ]] || return 1
  local left top
  IFS='+' read -r _ left top <<<"$squares"
  boxX=$((X + left + 6)) boxY=$((Y + top + 6))
}
waitFor boxCentre || fail "no launch-at-login box in the window"
autostart=$XDG_CONFIG_HOME/autostart/$id.desktop
[[ ! -e "$autostart" ]] || fail "an autostart entry exists before the switch"

xdotool mousemove "$boxX" "$boxY" click 1
waitFor test -s "$autostart" || fail "switching launch at login on wrote no autostart entry"
desktop-file-validate "$autostart" || fail "the autostart entry is not a valid desktop entry"
[[ $(key Exec "$autostart") == "\"$host\"" ]] ||
  fail "the autostart entry does not run the installed program: $(key Exec "$autostart")"
[[ $(key Name "$autostart") == "$(key Name "$menuEntry")" ]] || fail "the autostart entry and the menu entry differ in name"
step "autostart entry runs ${host#"$work"}"

# The second click lands on the box's label, far enough from the first not to make a double click.
xdotool mousemove "$((boxX + 30))" "$boxY" click 1
waitFor test ! -e "$autostart" || fail "switching launch at login off left the autostart entry"

kill -TERM "$hostPid"
wait "$hostPid" && status=0 || status=$?
((status == 0)) || fail "SIGTERM did not end the installed program cleanly (status $status)"
echo "PASS"
