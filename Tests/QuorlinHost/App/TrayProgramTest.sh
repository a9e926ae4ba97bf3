#!/usr/bin/env bash
# The real quorlin-host as a person would use it, on a virtual display with a tray:
#   the icon appears; a click opens the popover; the QR code in a screenshot of the screen decodes
#   to a pairing payload; a companion pairs with it over QUIC on 127.0.0.1 and the pairing
#   request's notification reaches the notification server; Quit in the tray menu ends the
#   program, closes the companion's connection first and leaves no child process (its ssh tunnel
#   included).
# Then the same start without a tray, without a keyring, and without a display, says so in one
# line; SIGTERM too closes a companion's connection before the program ends.
#
# usage: TrayProgramTest.sh <quorlin-host> <pairing-client> <fake-notification-server> <silent-listener>
#
# Runs in a network namespace of its own (loopback interface only), so the host binds nothing
# outside.
# Every service it needs (Xvfb, trayer, dbus-daemon, gnome-keyring, the notification server) it
# starts itself and stops by pid.
set -euo pipefail

host=$1 client=$2 notifier=$3 listener=$4
# shellcheck source=../DesktopSession.sh
source "$(dirname "$0")/../DesktopSession.sh"
# The companion, bound to 127.0.0.1, reaches the host's address over the same interface.
enterNetworkNamespace QUORLIN_TRAY_TEST_NETNS 10.213.0.1 "$0" "$@"

report() {
  if (($1 != 0)); then
    echo "--- host output"; cat "$work/host.log" 2>/dev/null || true
    echo "--- client output"; cat "$work/client.log" 2>/dev/null || true
    echo "--- second client output"; cat "$work/client2.log" 2>/dev/null || true
    echo "--- notifications"; cat "$work/notifications" 2>/dev/null || true
    echo "--- Xvfb"; tail -5 "$work/xvfb.log" 2>/dev/null || true
    echo "--- trayer"; tail -5 "$work/trayer.log" 2>/dev/null || true
    if [[ -n "${QUORLIN_KEEP_SCREENSHOTS:-}" ]]; then cp "$work"/*.png "$QUORLIN_KEEP_SCREENSHOTS"/ 2>/dev/null || true; fi
  fi
}
beginTest report

useScratchHome
export VESK_APPEARANCE=dark

# A private session bus, a keyring for the host's pairing identity, a notification server.
startBusAndKeyring
"$notifier" "$work/notifications" 2>/dev/null &
pids+=($!)
waitFor hasOwner org.freedesktop.Notifications || fail "the notification server did not start"

# A remote host reached through an SSH tunnel: ssh connects to a listener that never answers, so
# the tunnel's ssh keeps running for as long as the host lets it.
"$listener" 22 >"$work/listener.log" &
pids+=($!)
waitFor grep -q listening "$work/listener.log" || fail "the silent listener did not start"
mkdir -p "$XDG_CONFIG_HOME/Quorlin"
cat >"$XDG_CONFIG_HOME/Quorlin/hosts.json" <<'JSON'
{"remoteHosts":[{"id":"5B1A9C1E-2F4D-4B8A-9E3C-7D6F5A4B3C2D","name":"box","enabled":true,
"connection":{"sshTunnelToHTTP":{"ssh":{"host":"127.0.0.1","remotePort":8080,"localPort":18080},
"baseURL":"http://127.0.0.1:18080/"}}}],"relay":{"disabled":{}}}
JSON

startDisplayAndTray

descendants() {
  local children
  children=$(pgrep -P "$1" || true)
  for child in $children; do echo "$child"; descendants "$child"; done
}

step "services up"
# --- the program with a tray ---------------------------------------------------------------
"$host" >"$work/host.log" 2>&1 &
hostPid=$!
pids+=($hostPid)

findIcon

popoverVisible() { xdotool search --onlyvisible --name '^Quorlane Host$' >/dev/null 2>&1; }
popoverShowsCode() { screenCode screen >"$work/qr.txt"; }

step "tray icon at $iconX,$iconY"
# A click on the icon opens the popover; the engine publishes its code once its endpoint is up.
xdotool mousemove "$iconX" "$iconY" click 1
waitFor popoverVisible || fail "a click on the icon did not open the popover"
waitFor popoverShowsCode || fail "no QR code could be read from the screen"
qr=$(cat "$work/qr.txt")
[[ "$qr" == quorlin://pair\?* ]] || fail "the QR code holds no pairing payload: $qr"
echo "decoded: $qr"

step "popover shows the code"
# A companion pairs with what it read; the host tells the desktop about the request.
"$client" "$qr" >"$work/client.log" 2>&1 &
clientPid=$!
pids+=($clientPid)
pairingNotified() { grep -q "^Pairing request" "$work/notifications" 2>/dev/null; }
waitFor pairingNotified ||
  fail "no notification of the pairing request reached the server"

step "pairing request notified"

# The icon toggles the popover: a second click closes it, a third opens it again. The clicks land
# a few pixels apart, so that two quick ones are not taken for a double click.
popoverHidden() { ! popoverVisible; }
xdotool mousemove "$((iconX - 4))" "$((iconY - 6))" click 1
waitFor popoverHidden || fail "a second click on the icon did not close the popover"
xdotool mousemove "$((iconX + 4))" "$((iconY + 6))" click 1
waitFor popoverVisible || fail "a third click on the icon did not open the popover again"
step "the icon toggles the popover"
# The ssh tunnel runs as the program's child.
tunnelPids=$(descendants "$hostPid")
[[ -n "$tunnelPids" ]] || fail "the program has no child process to leave behind"
pgrep -a ssh >/dev/null || fail "no ssh tunnel is running"

# Quit from the tray menu, opened while the popover is shown: the context click opens it, the
# last entry is Quit.
visibleWindows() { xdotool search --onlyvisible --classname quorlin-host 2>/dev/null | sort; }
before=$(visibleWindows)
# A window of the program that was not on screen before: the menu.
menuVisible() { [[ -n $(comm -13 <(echo "$before") <(visibleWindows)) ]]; }
xdotool mousemove "$iconX" "$iconY" click 3
waitFor menuVisible || fail "the context click did not open the menu"
step "menu open"
xdotool key Up Return
gone() { ! kill -0 "$hostPid" 2>/dev/null; }
waitFor gone || fail "Quit did not end the program"
# The program closed its connection before it ended: the companion, still waiting for approval,
# sees it gone at once (its own idle timeout would take 20 s from the program's last packet; 12 s
# leaves a loaded machine time to run the companion and still tells the two apart).
hostGone() { grep -q "^phase: Reconnecting" "$work/client.log" 2>/dev/null; }
limit=12 waitFor hostGone || fail "the companion was not told that the program quit"
step "the companion saw the program go"
wait "$hostPid" && status=0 || status=$?
((status == 0)) || fail "the program ended with status $status"
leftOver() {
  local pid
  for pid in $tunnelPids; do
    if kill -0 "$pid" 2>/dev/null && [[ $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) != Z ]]; then
      return 0
    fi
  done
  return 1
}
waitFor eval '! leftOver' || fail "child processes outlived the program: $(ps -o pid,args -p "${tunnelPids//$'\n'/,}")"
kill "$clientPid" 2>/dev/null || true
step "quit left nothing behind"

# --- no tray: the popover opens as an ordinary window ------------------------------------------
kill "$trayerPid" && wait "$trayerPid" 2>/dev/null || true
noTray() { ! xdotool search --class trayer >/dev/null 2>&1; }
waitFor noTray || fail "trayer did not end"
"$host" >"$work/host-notray.log" 2>&1 &
hostPid=$!
pids+=($hostPid)
waitFor popoverVisible || fail "without a tray no window opened"
grep -q "no system tray" "$work/host-notray.log" || fail "without a tray the program did not say so"
[[ $(grep -c "quorlin-host:" "$work/host-notray.log") -eq 1 ]] || fail "more than one line of explanation"
# A companion connects to this run too; SIGTERM closes its connection before the program ends.
waitFor popoverShowsCode || fail "no QR code could be read from the window"
"$client" "$(cat "$work/qr.txt")" >"$work/client2.log" 2>&1 &
pids+=($!)
asking() { grep -q "^phase: Waiting for approval" "$work/client2.log" 2>/dev/null; }
waitFor asking || fail "the second companion did not reach the program"
kill -TERM "$hostPid"
wait "$hostPid" && status=0 || status=$?
((status == 0)) || fail "SIGTERM did not end the program cleanly (status $status)"
hostTerminated() { grep -q "^phase: Reconnecting" "$work/client2.log" 2>/dev/null; }
limit=12 waitFor hostTerminated || fail "the companion was not told that the program was terminated"

step "ordinary window without a tray"
# --- no keyring: no session bus, so no Secret Service for the endpoint's key ---------------------
# The program says in one line that the keyring is the cause and what to do, and blames no relay.
mkdir -p "$work/run-nobus" && chmod 700 "$work/run-nobus"
env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work/run-nobus" "$host" >"$work/host-nokeyring.log" 2>&1 &
hostPid=$!
pids+=($hostPid)
saysKeyring() { grep -q "^quorlin-host: no pairing code: .*keyring" "$work/host-nokeyring.log"; }
waitFor saysKeyring || fail "without a keyring the program did not say so: $(cat "$work/host-nokeyring.log")"
[[ $(grep -c "keyring" "$work/host-nokeyring.log") -eq 1 ]] || fail "not one line about the keyring"
grep -q "gnome-keyring or KWallet" "$work/host-nokeyring.log" || fail "the keyring line says not what to do"
if grep -qi "relay" "$work/host-nokeyring.log"; then fail "without a keyring the program blamed a relay"; fi
kill -TERM "$hostPid"
wait "$hostPid" && status=0 || status=$?
((status == 0)) || fail "SIGTERM did not end the program without a keyring cleanly (status $status)"

step "no keyring said so"
# --- no display -------------------------------------------------------------------------------
if env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$host" >"$work/nodisplay.log" 2>&1; then
  fail "without a display the program did not fail"
fi
[[ $(wc -l <"$work/nodisplay.log") -eq 1 ]] || fail "without a display: not one line: $(cat "$work/nodisplay.log")"
grep -q "no display found" "$work/nodisplay.log" || fail "without a display: $(cat "$work/nodisplay.log")"
if env -u WAYLAND_DISPLAY DISPLAY=:999 "$host" >"$work/baddisplay.log" 2>&1; then
  fail "with a display that cannot be opened the program did not fail"
fi
grep -q "cannot open the display" "$work/baddisplay.log" || fail "bad display: $(cat "$work/baddisplay.log")"

echo "PASS"
