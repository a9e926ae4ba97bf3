#!/usr/bin/env bash
# One host per user: quorlin-host started again while it runs (from the menu, while the one
# started at login is in the tray) ends with status 0 and brings the running host's window
# forward, so one endpoint serves the user. A host that was killed leaves its lock to the next
# start, and of two starts at the same moment exactly one stays. A start on another display of the
# same user says where the host runs and ends with status 1. Where the lock is left by another user,
# or there is no runtime folder, or something sits at the socket's path, never two hosts run.
#
# usage: SecondStartTest.sh <quorlin-host>
#
# Runs in a network namespace of its own (loopback interface only), where every UDP socket is one
# of this test's hosts. Every service it needs (Xvfb, trayer, dbus-daemon, gnome-keyring) it
# starts itself and stops by pid.
set -euo pipefail

host=$1
# As root, a namespace of the network alone keeps the machine's users, so that starts can run as
# another user, beside files root left (in a user namespace they could not).
if [[ -z "${QUORLIN_SECOND_START_TEST_NETNS:-}" ]] && ((EUID == 0)) && unshare --net true 2>/dev/null; then
  exec env QUORLIN_SECOND_START_TEST_NETNS=1 unshare --net "$0" "$@"
fi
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


# --- a start on another display of the same user: it says where the host runs, and ends ---------
firstDisplay=$DISPLAY
startDisplay
otherDisplay=$DISPLAY
export DISPLAY=$firstDisplay
DISPLAY=$otherDisplay startHost other-display
waitFor ended "$started" || fail "the start on another display did not end"
status=0
wait "$started" || status=$?
((status == 1)) || fail "the start on another display ended with status $status: $(cat "$work/host-other-display.log")"
[[ $(wc -l <"$work/host-other-display.log") -eq 1 ]] || fail "not one line: $(cat "$work/host-other-display.log")"
grep -q "already runs for this user on display $firstDisplay " "$work/host-other-display.log" ||
  fail "the start on another display did not say where the host runs: $(cat "$work/host-other-display.log")"
[[ -z $(DISPLAY=$otherDisplay xdotool search --all --onlyvisible --classname quorlin-host 2>/dev/null) ]] ||
  fail "a window of the host opened on the other display"
hasEndpoint "$survivor" || fail "not one endpoint after a start on another display: $(ss -Huanp)"
# The same display written otherwise (its screen, the local socket named) is the host's own.
DISPLAY=unix$firstDisplay.0 startHost same-display
handsOver "$started" same-display
step "a start on another display was told where the host runs"

# --- the lock and socket in setups a start as another user, or a login without a runtime folder,
# leave: never two hosts. Each row's starts run as an ordinary user, beside files root made. -------
if ((EUID != 0)) || ! setpriv --reuid=4242 --regid=4242 --clear-groups true 2>/dev/null; then
  echo "SKIP (the rest): starts as another user need root outside a user namespace"
  echo "PASS"
  exit 0
fi
user=4242
chmod 711 "$work"
# The user's home and, unless the row takes it away, runtime folder: empty, of the user's own.
userFolders() {
  rm -rf "$work/user"
  mkdir -p "$work/user/home" "$work/user/run" "$work/user/tmp"
  chown -R "$user:$user" "$work/user"
  chmod 700 "$work/user/run"
}
# Starts the program as the user, with its home, a runtime folder unless $noRuntimeFolder, $TMPDIR
# in its scratch folder, and no session bus (so no keyring either: this is about the lock).
startAsUser() {
  local runtime=()
  [[ -n "${noRuntimeFolder:-}" ]] || runtime=(XDG_RUNTIME_DIR="$work/user/run")
  env -u XDG_RUNTIME_DIR HOME="$work/user/home" XDG_CONFIG_HOME="$work/user/home/.config" \
    TMPDIR="$work/user/tmp" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/user/no-bus" "${runtime[@]}" \
    setpriv --reuid=$user --regid=$user --clear-groups "$host" >"$work/host-$1.log" 2>&1 &
  started=$!
  pids+=("$started")
}
# The rows' setups, each on fresh folders; `folder` is where the lock and socket go.
noRuntimeFolder() { noRuntimeFolder=1 folder=$work/user/tmp/quorlin-host-$user; }
lockLeftReadable() { folder=$work/user/run; : >"$folder/quorlin-host.lock"; chmod 644 "$folder/quorlin-host.lock"; }
lockLeftClosed() { folder=$work/user/run; : >"$folder/quorlin-host.lock"; chmod 600 "$folder/quorlin-host.lock"; }
runtimeFolderOfRoot() { folder=$work/user/run; chown root:root "$folder"; chmod 755 "$folder"; }
privateFolderOfRoot() { noRuntimeFolder=1 folder=$work/user/tmp/quorlin-host-$user; mkdir -m 700 "$folder"; }
privateFolderOpen() {
  noRuntimeFolder=1 folder=$work/user/tmp/quorlin-host-$user
  mkdir -m 755 "$folder"
  chown "$user:$user" "$folder"
}
privateFolderLink() {
  noRuntimeFolder=1 folder=$work/user/tmp/quorlin-host-$user
  mkdir -m 700 "$work/user/elsewhere"
  chown "$user:$user" "$work/user/elsewhere"
  ln -s "$work/user/elsewhere" "$folder"
}
directoryAtSocket() { folder=$work/user/run; mkdir "$folder/quorlin-host.socket"; }

# Each row: its setup, and either "runs" (the first start runs and a second one hands over to it)
# or the start of the one line that each of two starts says before it ends with status 1.
while IFS='|' read -r setup expected; do
  userFolders
  noRuntimeFolder=
  $setup
  startAsUser "$setup-first"
  first=$started
  if [[ $expected == runs ]]; then
    waitFor test -S "$folder/quorlin-host.socket" || fail "$setup: the first start did not listen: $(cat "$work/host-$setup-first.log")"
    startAsUser "$setup-second"
    handsOver "$started" "$setup-second"
    waitFor windowShown "$first" || fail "$setup: the second start did not bring the first one's window forward"
    ! ended "$first" || fail "$setup: the first start ended: $(cat "$work/host-$setup-first.log")"
    if [[ -n $noRuntimeFolder ]]; then
      [[ $(stat -c '%u %a' "$folder") == "$user 700" ]] || fail "$setup: the private folder is $(stat -c '%u %a' "$folder")"
    fi
    kill "$first"
    waitFor ended "$first" || fail "$setup: the first start did not end on SIGTERM"
  else
    for start in "$setup-first" "$setup-second"; do
      [[ $start == "$setup-first" ]] || startAsUser "$start"
      waitFor ended "$started" || fail "$start: it runs, with: $(cat "$work/host-$start.log")"
      status=0
      wait "$started" || status=$?
      ((status == 1)) || fail "$start: status $status: $(cat "$work/host-$start.log")"
      [[ $(wc -l <"$work/host-$start.log") -eq 1 ]] || fail "$start: not one line: $(cat "$work/host-$start.log")"
      [[ $(cat "$work/host-$start.log") == "${expected//@/$folder}"* ]] || fail "$start: $(cat "$work/host-$start.log")"
    done
  fi
  step "$setup: $expected"
done <<'CASES'
noRuntimeFolder|runs
lockLeftReadable|runs
lockLeftClosed|quorlin-host: cannot open the lock @/quorlin-host.lock (Permission denied)
runtimeFolderOfRoot|quorlin-host: cannot open the lock @/quorlin-host.lock (Permission denied)
privateFolderOfRoot|quorlin-host: @ is not a folder of this user's own
privateFolderOpen|quorlin-host: @ is not a folder of this user's own
privateFolderLink|quorlin-host: @ is not a folder of this user's own
directoryAtSocket|quorlin-host: cannot listen at @/quorlin-host.socket (Is a directory)
CASES

echo "PASS"
