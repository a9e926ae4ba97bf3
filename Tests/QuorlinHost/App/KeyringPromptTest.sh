#!/usr/bin/env bash
# The real quorlin-host on a new account whose keyring does not exist yet: gnome-keyring asks, in
# its own prompt window ("Choose password for new keyring"), before it stores the host's pairing
# identity. The program must not wait for that answer:
#   - while the prompt is open, the tray icon appears and the popover opens without a code;
#   - Quit in the tray menu, SIGTERM, SIGINT and SIGHUP end it while the prompt is open;
#   - one dismissal answers the whole start: no second prompt (for the network key) follows, no
#     code is shown, and the program says that the keyring is the cause;
#   - an answered prompt creates the keyring, and the QR code then decodes from the screen.
# Last, on a Wayland session with XWayland the program runs on X11 without a word about Wayland.
#
# usage: KeyringPromptTest.sh <quorlin-host>
#
# Runs in a network namespace of its own (loopback interface only). Every service it needs (Xvfb,
# trayer, dbus-daemon, gnome-keyring) it starts itself and stops by pid; the prompter, which the
# bus starts on the keyring's demand, it stops by the pid the bus names.
set -euo pipefail

host=$1
# shellcheck source=../DesktopSession.sh
source "$(dirname "$0")/../DesktopSession.sh"
enterNetworkNamespace QUORLIN_KEYRING_TEST_NETNS 10.213.0.2 "$0" "$@"

work=$(mktemp -d)
pids=()
cleanup() {
  local status=$?
  if [[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
    local name owner
    for name in org.gnome.keyring.SystemPrompter org.gnome.keyring.PrivatePrompter; do
      owner=$(busNameOwnerPid "$name" || true)
      [[ -n "$owner" ]] && pids+=("$owner")
    done
  fi
  stopStarted $status
  if ((status != 0)); then
    local log
    for log in "$work"/host-*.log; do [[ -e "$log" ]] && { echo "--- $log"; cat "$log"; }; done
    echo "--- keyring"; tail -20 "$work/keyring.log" 2>/dev/null || true
    echo "--- Xvfb"; tail -5 "$work/xvfb.log" 2>/dev/null || true
  fi
  if [[ -n "${QUORLIN_KEEP_SCREENSHOTS:-}" ]]; then cp "$work"/*.png "$QUORLIN_KEEP_SCREENSHOTS"/ 2>/dev/null || true; fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

milliseconds() { echo $(($(date +%s%N) / 1000000)); }

useScratchHome
export VESK_APPEARANCE=dark
startDisplayAndTray
startBusAndNewKeyring
keyrings=$HOME/.local/share/keyrings

# The keyring's prompt window, when one is on screen.
promptWindow() { xdotool search --onlyvisible --class gcr-prompter 2>/dev/null | head -n1 | grep .; }
noPrompt() { ! promptWindow >/dev/null; }
# Keys go to the prompt once it has the input focus; with no window manager nothing else gives it.
toPrompt() {
  local window
  window=$(promptWindow) || fail "no prompt to answer"
  xdotool windowfocus --sync "$window"
  xdotool "$@"
}
keyringCreated() { compgen -G "$keyrings/*.keyring" >/dev/null; }
popoverVisible() { xdotool search --onlyvisible --name '^Quorlane Host$' >/dev/null 2>&1; }
popoverShowsCode() {
  timeout 30 import -window root "$work/screen.png" 2>/dev/null &&
    timeout 30 zbarimg --nodbus --quiet --raw -Sbinary "$work/screen.png" >"$work/qr.txt" 2>/dev/null
}

# Starts the program (log host-$1.log), waits for the keyring's prompt and for the tray icon, and
# checks that the icon came while the prompt was still unanswered. Sets hostPid.
startWhileThePromptAsks() {
  "$host" >"$work/host-$1.log" 2>&1 &
  hostPid=$!
  pids+=($hostPid)
  local started
  started=$(milliseconds)
  waitFor promptWindow >/dev/null || fail "$1: the keyring showed no prompt"
  findIcon
  step "$1: tray icon after $(($(milliseconds) - started)) ms, the prompt open"
  promptWindow >/dev/null || fail "$1: the prompt was answered before the icon appeared"
  keyringCreated && fail "$1: the keyring exists, so nothing was waiting on the prompt"
  return 0
}

# Ends the program by `$2` (a signal name, or "quit" for the tray menu's Quit) while the prompt
# is open, and checks that it ended cleanly with the prompt still unanswered. What is asserted is
# the cause: the program ended although the keyring never answered. The time is only logged (the
# program's own bound is 2 s); the wait allows a slow machine far more.
endWhileThePromptAsks() {
  local round=$1 how=$2
  [[ "$how" == quit ]] || promptWindow >/dev/null || fail "$round: the prompt closed before the program was asked to end"
  local asked
  if [[ "$how" == quit ]]; then
    local before
    before=$(xdotool search --onlyvisible --classname quorlin-host 2>/dev/null | sort)
    menuVisible() { [[ -n $(comm -13 <(echo "$before") <(xdotool search --onlyvisible --classname quorlin-host 2>/dev/null | sort)) ]]; }
    xdotool mousemove "$iconX" "$iconY" click 3
    waitFor menuVisible || fail "$round: the context click did not open the menu"
    asked=$(milliseconds)
    xdotool key Up Return
  else
    asked=$(milliseconds)
    kill -s "$how" "$hostPid"
  fi
  gone() { ! kill -0 "$hostPid" 2>/dev/null; }
  limit=10 waitFor gone || fail "$round: the program did not end within 10 s of $how while the prompt was open"
  step "$round: ended $(($(milliseconds) - asked)) ms after $how"
  local status
  wait "$hostPid" && status=0 || status=$?
  ((status == 0)) || fail "$round: the program ended with status $status after $how"
  keyringCreated && fail "$round: the keyring was created, so the prompt was answered"
  # The keyring closes a prompt whose caller is gone.
  waitFor noPrompt || fail "$round: the prompt outlived the program"
}

# --- each way of ending the program, while the first prompt (for the pairing identity) is open --
for how in TERM INT HUP quit; do
  startWhileThePromptAsks "$how"
  if [[ "$how" == quit ]]; then
    # The prompt holds the keyboard, so nothing else on the screen takes a click that needs it (a
    # menu, a window that takes the focus); a desktop lets the user turn to other windows while it
    # waits. The prompt's window is taken off the screen, unanswered, which lets go of the keyboard.
    xdotool windowunmap --sync "$(promptWindow)"
    # The popover opens, without a code and saying what it waits for.
    xdotool mousemove "$iconX" "$iconY" click 1
    waitFor popoverVisible || fail "a click on the icon did not open the popover while the prompt was open"
    sleep 1
    popoverShowsCode && fail "the popover showed a code before the keyring answered"
    cp "$work/screen.png" "$work/waiting-for-keyring.png"
    xdotool mousemove "$((iconX - 4))" "$((iconY - 6))" click 1
    waitFor eval '! popoverVisible' || fail "a second click on the icon did not close the popover"
    keyringCreated && fail "the keyring was created while its prompt was off the screen"
  fi
  endWhileThePromptAsks "$how" "$how"
done

# --- the prompt dismissed: no second prompt, no code, and the keyring named as the cause ----------
startWhileThePromptAsks dismissed
toPrompt key Escape
saysKeyring() { grep -q "^quorlin-host: no pairing code: .*keyring" "$work/host-dismissed.log"; }
waitFor saysKeyring || fail "dismissed: the program did not say that the keyring is the cause"
noPrompt || fail "dismissed: the keyring asked again after the prompt was dismissed"
xdotool mousemove "$iconX" "$iconY" click 1
waitFor popoverVisible || fail "dismissed: a click on the icon did not open the popover"
sleep 1
noPrompt || fail "dismissed: the keyring asked again after the prompt was dismissed"
popoverShowsCode && fail "dismissed: the popover showed a code without the keyring"
cp "$work/screen.png" "$work/keyring-dismissed.png"
kill -TERM "$hostPid"
wait "$hostPid" && status=0 || status=$?
((status == 0)) || fail "dismissed: SIGTERM did not end the program cleanly (status $status)"
keyringCreated && fail "dismissed: the keyring was created although its prompt was dismissed"
step "a dismissed prompt said so, once"

# --- the prompt answered: the keyring is made and the code appears -------------------------------
startWhileThePromptAsks answered
toPrompt type --delay 20 "quorlin-new-keyring"
toPrompt key Tab
toPrompt type --delay 20 "quorlin-new-keyring"
toPrompt key Return
waitFor keyringCreated || fail "answered: no keyring was created"
waitFor noPrompt || fail "answered: the prompt stayed open after the keyring was created"
xdotool mousemove "$iconX" "$iconY" click 1
waitFor popoverVisible || fail "answered: a click on the icon did not open the popover"
waitFor popoverShowsCode || fail "answered: no QR code could be read from the screen"
qr=$(cat "$work/qr.txt")
[[ "$qr" == quorlin://pair\?* ]] || fail "answered: the QR code holds no pairing payload: $qr"
kill -TERM "$hostPid"
wait "$hostPid" && status=0 || status=$?
((status == 0)) || fail "answered: SIGTERM did not end the program cleanly (status $status)"
step "answered prompt gave the code"

# --- a Wayland session with XWayland: X11 on purpose, no word about a Wayland plugin -------------
env -u QT_QPA_PLATFORM WAYLAND_DISPLAY=wayland-quorlin-test "$host" >"$work/host-wayland.log" 2>&1 &
hostPid=$!
pids+=($hostPid)
findIcon
kill -TERM "$hostPid"
wait "$hostPid" && status=0 || status=$?
((status == 0)) || fail "wayland: SIGTERM did not end the program cleanly (status $status)"
if grep -qi "wayland" "$work/host-wayland.log"; then fail "wayland: $(cat "$work/host-wayland.log")"; fi
step "wayland session ran on X11 quietly"

echo "PASS"
