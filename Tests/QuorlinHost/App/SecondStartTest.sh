#!/usr/bin/env bash
# One host per session: quorlin-host started again while it runs (from the menu, while the one
# started at login is in the tray) ends with status 0 and brings the running host's window
# forward, so one endpoint serves the session. A host that was killed leaves its lock to the next
# start, and of two starts at the same moment exactly one stays.
#
# usage: SecondStartTest.sh <quorlin-host>
#
# Runs in a network namespace of its own (loopback interface only), where every UDP socket is one
# of this test's hosts. Every service it needs (Xvfb, trayer, dbus-daemon, gnome-keyring) it
# starts itself and stops by pid.
set -euo pipefail

host=$1
# shellcheck source=../DesktopSession.sh
source "$(dirname "$0")/../DesktopSession.sh"
enterNetworkNamespace QUORLIN_SECOND_START_TEST_NETNS 10.213.0.2 "$0" "$@"

report() {
  if (($1 != 0)); then
    for log in "$work"/host-*.log; do echo "--- $log"; cat "$log"; done 2>/dev/null || true
    echo "--- Xvfb"; tail -5 "$work/xvfb.log" 2>/dev/null || true
  fi
  if [[ -n "${QUORLIN_KEEP_SCREENSHOTS:-}" ]]; then cp "$work"/*.png "$QUORLIN_KEEP_SCREENSHOTS"/ 2>/dev/null || true; fi
}
beginTest report

useScratchHome
export VESK_APPEARANCE=dark
startBusAndKeyring
startDisplayAndTray

# Starts the program in the background; its pid in `started`.
startHost() {
  "$host" >"$work/host-$1.log" 2>&1 &
  started=$!
  pids+=($started)
}
ended() { ! kill -0 "$1" 2>/dev/null; }
# The processes that hold UDP sockets in this namespace: the endpoints.
endpointPids() { ss -Huanp | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u; }
hasEndpoint() { [[ $(endpointPids) == "$1" ]]; }
windowShown() { xdotool search --all --onlyvisible --pid "$1" --name '^Quorlane Host$' >/dev/null 2>&1; }
windowHidden() { ! windowShown "$1"; }
showsCode() { screenCode "$2" | grep -q '^quorlin://pair?'; }
# Waits for the later start ($1, its pid) to end, and checks that it ended with status 0 and said
# nothing.
handsOver() {
  waitFor ended "$1" || fail "the later start ($2) did not end"
  local status=0
  wait "$1" || status=$?
  ((status == 0)) || fail "the later start ($2) ended with status $status: $(cat "$work/host-$2.log")"
  [[ ! -s "$work/host-$2.log" ]] || fail "the later start ($2) printed: $(cat "$work/host-$2.log")"
}

# --- the first start: the tray icon and one endpoint; its window hidden ----------------------------
startHost first
first=$started
findIcon
waitFor hasEndpoint "$first" || fail "the first start has no endpoint: $(ss -Huanp)"
windowHidden "$first" || fail "the window showed before anyone asked for it"
step "first start in the tray"

# --- a second start: it ends, the first one's window shows --------------------------------------
startHost second
handsOver "$started" second
waitFor windowShown "$first" || fail "the second start did not bring the first one's window forward"
waitFor showsCode "$first" second-start || fail "the window that came forward shows no pairing code"
hasEndpoint "$first" || fail "not one endpoint, the first start's: $(ss -Huanp)"
step "the second start brought the window forward"

# --- a third start while the window shows: it stays shown ---------------------------------------
startHost third
handsOver "$started" third
windowShown "$first" || fail "a start while the window showed hid it"
hasEndpoint "$first" || fail "not one endpoint after the third start: $(ss -Huanp)"
step "the window stayed"

# --- the first host killed: its lock and socket stay behind, and two starts come at once --------
kill -KILL "$first"
wait "$first" 2>/dev/null || true
ls "$XDG_RUNTIME_DIR"/quorlin-host.* >/dev/null || fail "no lock or socket in the runtime folder"
startHost fourth
fourth=$started
startHost fifth
fifth=$started
oneEnded() { ended "$fourth" || ended "$fifth"; }
waitFor oneEnded || fail "of two starts at once, neither ended"
if ended "$fourth"; then
  handsOver "$fourth" fourth
  survivor=$fifth
else
  handsOver "$fifth" fifth
  survivor=$fourth
fi
waitFor hasEndpoint "$survivor" || fail "not one endpoint after two starts at once: $(ss -Huanp)"
waitFor windowShown "$survivor" || fail "the later of two starts did not bring the other's window forward"
findIcon
step "after a killed host, one of two starts at once runs"

echo "PASS"
