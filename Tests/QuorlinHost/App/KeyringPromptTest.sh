#!/usr/bin/env bash
# The real quorlin-host on a new account whose keyring does not exist yet: gnome-keyring asks, in
# its own prompt window ("Choose password for new keyring"), before it stores the host's pairing
# identity. The program must not wait for that answer:
#   - while the prompt is open, the tray icon appears and the popover opens without a code;
#   - Quit in the tray menu, SIGTERM, SIGINT and SIGHUP end it while the prompt is open;
#   - one dismissal answers the whole start: no second prompt (for the network key) follows, no
#     code is shown, and the program says that the keyring is the cause;
#   - an answered prompt creates the keyring, and the QR code then decodes from the screen;
#   - with that keyring locked, a dismissed unlock prompt keeps the stored identity: no code, the
#     keyring line, and Retry, its prompt answered, shows the stored identity's code;
#   - a keyring daemon killed as soon as that unlock prompt is requested, or 2 s after, and a new
#     one started: the program says the keyring is the cause rather than wait on the gone prompt,
#     and Retry, the new keyring's prompt answered, shows the stored identity's code;
#   - Reset pairing chosen while the keyring prompts leaves the window answering; SIGTERM ends the
#     program then, and nothing was deleted or stored.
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

# The pairing identity in a QR text: the host id, its public key and the pairing session, one a
# line (the node address may differ from start to start).
payloadIdentity() {
  local json
  json=$(printf '%s' "${1#quorlin://pair\?}" | base64 -d) || fail "not a pairing payload: $1"
  local field
  for field in hostID publicKey sessionToken; do
    grep -o "\"$field\":\"[^\"]*\"" <<<"$json" || fail "the payload has no $field: $json"
  done
}

secretService() {
  dbus-send --session --print-reply --dest=org.freedesktop.secrets "$@" 2>&1
}
# The keyring's items for the pairing identity, locked or not; fails unless there is exactly one.
identityItem() {
  local items
  items=$(secretService /org/freedesktop/secrets org.freedesktop.Secret.Service.SearchItems \
    dict:string:string:account,host-pairing-identity | awk -F'"' '/object path/ {print $2}')
  (($(grep -c . <<<"$items") == 1)) || fail "the keyring holds not one pairing identity but: ${items:-none}"
  echo "$items"
}
# When the pairing identity's item was last written, in seconds.
identityItemModified() {
  secretService "$(identityItem)" org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Item \
    string:Modified | awk '/uint64/ {print $NF}' | grep . || fail "the pairing identity's item has no time"
}
# The keyring that holds new items (its collection's object path).
defaultCollection() {
  secretService /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default |
    awk -F'"' '/object path/ {print $2}' | grep -v '^/$' || fail "the keyring has no default collection"
}
keyringLocked() {
  secretService "$(defaultCollection)" org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked | grep -q "boolean true"
}
# Locks it, as a desktop does after a while or on a locked screen.
lockKeyring() {
  secretService /org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "array:objpath:$(defaultCollection)" >/dev/null
  keyringLocked || fail "the keyring did not lock"
}

# The popover's place on the screen, as X, Y, WIDTH and HEIGHT, and the screen in buttons.png.
popoverOnScreen() {
  local window
  window=$(xdotool search --onlyvisible --name '^Quorlane Host$' | head -n1) || fail "no popover on the screen"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  timeout 30 import -window root "$work/buttons.png" || fail "no screenshot"
}
# The outlined buttons' borders (the dark theme's strong rule over the popover's fill, #37342D)
# along a line of buttons.png, one pixel wide or tall (an ImageMagick crop geometry): the first and
# last offset of each run of at least 30 pixels, one run a line. Shorter runs are other boxes.
borderRuns() {
  convert "$work/buttons.png" -crop "$1" +repage txt:- |
    awk -F'[,: ]+' 'BEGIN { s = -1 }
      NR > 1 { o = $1 + $2; if (index($0, "#37342D")) { if (s < 0) s = o; e = o } else { if (s >= 0 && e - s >= 29) print s, e; s = -1 } }
      END { if (s >= 0 && e - s >= 29) print s, e }'
}
# The outlined buttons on the popover's left edge, top to bottom, as their top and bottom rows.
# The settings at the bottom end with two rows of them ("Test notification" beside "Reset pairing",
# then "Quit"); the pairing section's "Retry", when it shows one, is the one before.
leftButtonRows() {
  popoverOnScreen
  mapfile -t leftButtons < <(borderRuns "1x${HEIGHT}+$((X + 24))+$Y")
}
# The same once the popover's layout has settled: a window that has just opened may still be
# growing to its content, its lower buttons not drawn yet. Two looks in a row find the same height
# and rows.
buttonsSettled() {
  local previous=$lastLook
  leftButtonRows
  lastLook="$HEIGHT ${leftButtons[*]}"
  [[ "$lastLook" == "$previous" ]]
}
settledButtonRows() {
  lastLook=
  waitFor buttonsSettled || fail "the popover's layout did not settle"
}
clickRetry() {
  settledButtonRows
  ((${#leftButtons[@]} >= 3)) || fail "no Retry on the popover: $(declare -p leftButtons)"
  local top bottom
  read -r top bottom <<<"${leftButtons[-3]}"
  xdotool mousemove "$((X + 24 + 20))" "$((Y + (top + bottom) / 2))" click 1
}
# "Reset pairing" in the settings, then "Reset pairing" in the dialog that asks: the only thing on
# the popover drawn in the destructive colour (#C8421F), so its box on the screen is the button.
clickResetPairing() {
  settledButtonRows
  ((${#leftButtons[@]} >= 2)) || fail "no settings buttons on the popover: $(declare -p leftButtons)"
  local top bottom buttons left right
  read -r top bottom <<<"${leftButtons[-2]}"
  # Along the row's top border: "Test notification", then "Reset pairing".
  mapfile -t buttons < <(borderRuns "${WIDTH}x1+$X+$((Y + top))")
  ((${#buttons[@]} >= 2)) || fail "no Reset pairing beside Test notification: $(declare -p buttons)"
  read -r left right <<<"${buttons[1]}"
  xdotool mousemove "$((X + (left + right) / 2))" "$((Y + (top + bottom) / 2))" click 1
  local box
  dialogShown() {
    popoverOnScreen
    box=$(convert "$work/buttons.png" -crop "${WIDTH}x${HEIGHT}+$X+$Y" +repage -fill black +opaque "#C8421F" \
      -format "%@" info:)
    [[ "$box" =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] && ((BASH_REMATCH[1] >= 30 && BASH_REMATCH[2] <= 100))
  }
  waitFor dialogShown || fail "Reset pairing did not ask before resetting"
  cp "$work/buttons.png" "$work/reset-pairing-asks.png"
  xdotool mousemove "$((X + BASH_REMATCH[3] + BASH_REMATCH[1] / 2))" "$((Y + BASH_REMATCH[4] + BASH_REMATCH[2] / 2))" click 1
}

# Answers the keyring's unlock prompt with the password the answered round chose (round $1).
answerUnlock() {
  toPrompt type --delay 20 "quorlin-new-keyring"
  toPrompt key Return
  waitFor noPrompt || fail "$1: the unlock prompt stayed open after its password"
}

# SIGTERM ends the program with status 0 ($1 names the round).
termEndsCleanly() {
  local status
  kill -TERM "$hostPid"
  wait "$hostPid" && status=0 || status=$?
  ((status == 0)) || fail "$1: SIGTERM did not end the program cleanly (status $status)"
}
# The popover, opened if it is not, shows a code (kept as $2.png) that is the stored identity's;
# $1 names the round, $3 says when the code is looked for.
showsTheStoredIdentity() {
  local identity
  popoverVisible || xdotool mousemove "$iconX" "$iconY" click 1
  waitFor popoverShowsCode || fail "$1: no QR code $3"
  cp "$work/screen.png" "$work/$2.png"
  identity=$(payloadIdentity "$(cat "$work/qr.txt")")
  [[ "$identity" == "$firstIdentity" ]] ||
    fail "$1: the code $3 is another identity's: $identity, stored: $firstIdentity"
}
# Clicks Retry in the open popover of a start whose keyring read failed ($1 names the round, $2 the
# keyring Retry must read), answers that keyring's unlock prompt and checks that the code then shown
# (screenshot $3.png) is the stored identity's, that SIGTERM ends the program cleanly and that the
# stored item was not written again.
retryShowsTheStoredIdentity() {
  clickRetry
  waitFor promptWindow >/dev/null || fail "$1: Retry did not read $2 (no unlock prompt)"
  answerUnlock "$1"
  showsTheStoredIdentity "$1" "$3" "after Retry and the answered prompt"
  termEndsCleanly "$1"
  [[ $(identityItemModified) == "$firstModified" ]] || fail "$1: the stored identity was written again"
}

# Starts the program (log host-$1.log) on a keyring that is locked, waits for its unlock prompt and
# for the tray icon. Sets hostPid.
startWhileTheKeyringIsLocked() {
  "$host" >"$work/host-$1.log" 2>&1 &
  hostPid=$!
  pids+=($hostPid)
  waitFor promptWindow >/dev/null || fail "$1: the locked keyring showed no unlock prompt"
  findIcon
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
termEndsCleanly "dismissed"
keyringCreated && fail "dismissed: the keyring was created although its prompt was dismissed"
step "a dismissed prompt said so, once"

# --- the prompt answered: the keyring is made and the code appears -------------------------------
# gnome-keyring (42) now and then fails on its own to take the new keyring's password from its
# prompter on a loaded machine: its log says "couldn't create new collection: Cannot import an
# invalid key", p11-kit's words for a wrapped secret that does not unwrap, which is the daemon's
# exchange with its prompter and not what was typed (any text is wrapped alike). The round then
# starts again with a fresh daemon on a new account.
keyringRefused() { tail -n +$((keyringLogLines + 1)) "$work/keyring.log" | grep "couldn't create new collection"; }
createdOrRefused() { keyringCreated || keyringRefused >/dev/null; }
freshNewKeyring() {
  local pid
  pid=$(busNameOwnerPid org.freedesktop.secrets) || fail "no keyring daemon to replace"
  kill "$pid"
  waitFor eval '! hasOwner org.freedesktop.secrets' || fail "the keyring daemon did not end"
  rm -rf "$keyrings"
  gnome-keyring-daemon --foreground --components=secrets >>"$work/keyring.log" 2>&1 &
  pids+=($!)
  waitFor hasOwner org.freedesktop.secrets || fail "gnome-keyring did not start again"
}
for attempt in 1 2 3; do
  keyringLogLines=$(wc -l <"$work/keyring.log")
  startWhileThePromptAsks answered
  toPrompt type --delay 20 "quorlin-new-keyring"
  toPrompt key Tab
  toPrompt type --delay 20 "quorlin-new-keyring"
  toPrompt key Return
  waitFor createdOrRefused || fail "answered: no keyring was created"
  keyringCreated && break
  ((attempt < 3)) || fail "answered: gnome-keyring could not create a keyring three times: $(keyringRefused)"
  step "answered: gnome-keyring could not create the keyring ($(keyringRefused)); again with a fresh daemon"
  kill -TERM "$hostPid"
  wait "$hostPid" || true
  freshNewKeyring
done
waitFor noPrompt || fail "answered: the prompt stayed open after the keyring was created"
xdotool mousemove "$iconX" "$iconY" click 1
waitFor popoverVisible || fail "answered: a click on the icon did not open the popover"
waitFor popoverShowsCode || fail "answered: no QR code could be read from the screen"
qr=$(cat "$work/qr.txt")
[[ "$qr" == quorlin://pair\?* ]] || fail "answered: the QR code holds no pairing payload: $qr"
termEndsCleanly "answered"
step "answered prompt gave the code"

# --- a stored identity behind a locked keyring: a dismissed unlock prompt loses nothing -----------
# The identity the answered round stored is the one every later start must show. The keyring is
# locked, so the start's read asks to unlock it; the prompt is dismissed, so no code and the
# keyring line; Retry reads again, its prompt is answered, and the code is the stored identity's.
firstIdentity=$(payloadIdentity "$qr")
firstModified=$(identityItemModified)
lockKeyring
startWhileTheKeyringIsLocked locked
toPrompt key Escape
saysKeyring() { grep -q "^quorlin-host: no pairing code: .*keyring" "$work/host-locked.log"; }
waitFor saysKeyring || fail "locked: the program did not say that the keyring is the cause"
waitFor noPrompt || fail "locked: the dismissed prompt stayed open"
xdotool mousemove "$iconX" "$iconY" click 1
waitFor popoverVisible || fail "locked: a click on the icon did not open the popover"
sleep 1
noPrompt || fail "locked: the keyring asked again after the prompt was dismissed"
popoverShowsCode && fail "locked: the popover showed a code although the keyring was not read"
cp "$work/screen.png" "$work/locked-dismissed.png"
retryShowsTheStoredIdentity locked "the keyring again" locked-retried
step "a dismissed unlock prompt kept the stored identity, Retry showed its code"

# --- the keyring gone while its unlock prompt is requested: Retry shows the stored identity -------
# The start's read asks the locked keyring to unlock; the daemon is killed as soon as that prompt is
# requested (and, second, 2 s after), and a new one takes the bus name at once, over the same
# keyrings folder. The read must end as unavailable, not wait on a prompt whose keyring is gone:
# the program says so, the popover has Retry, and Retry reads the new keyring: its unlock prompt,
# answered, and the stored identity's code. (The new daemon cannot start with that keyring
# unlocked: its --unlock opens only a keyring named "login", and an unlock asked over the bus
# lives only as long as the connection that asked, which dbus-send closes.)

# The bus's prompt requests (a client asking the keyring to show a prompt), from a monitor that
# listens once this returns, read through the coproc `monitor` (its pid in monitor_PID).
monitorPromptRequests() {
  coproc monitor {
    exec dbus-monitor --session "type='method_call',interface='org.freedesktop.Secret.Prompt',member='Prompt'" 2>&1
  }
  pids+=($monitor_PID)
  local line
  # The bus takes the monitor's own name from it as it becomes a monitor: from then on it sees calls.
  while read -r -t "$limit" -u "${monitor[0]}" line; do
    [[ "$line" == *member=NameLost* ]] && return 0
  done
  fail "dbus-monitor did not start"
}
# Waits, without polling, until the monitor sees a prompt requested; fails after $limit seconds.
awaitPromptRequest() {
  local line deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)) && read -r -t "$((deadline - SECONDS + 1))" -u "${monitor[0]}" line; do
    [[ "$line" == *member=Prompt* ]] && return 0
  done
  return 1
}
endMonitor() {
  kill "$monitor_PID"
  wait "$monitor_PID" 2>/dev/null || true
}
# The prompter the bus started for a keyring that is gone: its window, were it left open, would
# hold the keyboard, and the next prompt must be the new keyring's.
stopPrompters() {
  local name owner
  for name in org.gnome.keyring.SystemPrompter org.gnome.keyring.PrivatePrompter; do
    owner=$(busNameOwnerPid "$name" || true)
    [[ -z "$owner" ]] || kill "$owner" 2>/dev/null || true
    waitFor eval "! hasOwner $name" || fail "the keyring's prompter $owner did not end"
  done
}
for after in 0 2; do
  round="keyring killed ${after} s after its prompt was requested"
  log=$work/host-killed-$after.log
  lockKeyring
  keyringPid=$(busNameOwnerPid org.freedesktop.secrets) || fail "$round: no keyring daemon"
  monitorPromptRequests
  "$host" >"$log" 2>&1 &
  hostPid=$!
  pids+=($hostPid)
  awaitPromptRequest || fail "$round: the locked keyring was not asked for a prompt"
  if ((after > 0)); then
    sleep "$after"
    step "$round: the prompt's window $(promptWindow >/dev/null && echo is || echo is not yet) on the screen"
  fi
  kill -KILL "$keyringPid"
  killedAt=$(milliseconds)
  gnome-keyring-daemon --foreground --components=secrets >>"$work/keyring.log" 2>&1 &
  pids+=($!)
  wait "$keyringPid" 2>/dev/null || true
  waitFor hasOwner org.freedesktop.secrets || fail "$round: the new keyring daemon did not start"
  endMonitor
  saysKeyring() { grep -q "^quorlin-host: no pairing code: .*keyring" "$log"; }
  waitFor saysKeyring || fail "$round: the program still waits on the prompt of a keyring that is gone"
  step "$round: the program said the keyring is the cause $(($(milliseconds) - killedAt)) ms after the kill"
  stopPrompters
  findIcon
  xdotool mousemove "$iconX" "$iconY" click 1
  waitFor popoverVisible || fail "$round: a click on the icon did not open the popover"
  settledButtonRows
  popoverShowsCode && fail "$round: the popover showed a code before Retry"
  cp "$work/screen.png" "$work/killed-$after-unavailable.png"
  retryShowsTheStoredIdentity "$round" "the new keyring" "killed-$after-retried"
  step "$round: Retry showed the stored identity's code"
done

# --- Reset pairing while the keyring prompts: the window answers, SIGTERM ends it, nothing stored -
# The reset's delete asks to unlock the keyring, which was locked after the code appeared.
"$host" >"$work/host-reset.log" 2>&1 &
hostPid=$!
pids+=($hostPid)
findIcon
xdotool mousemove "$iconX" "$iconY" click 1
waitFor popoverVisible || fail "reset: a click on the icon did not open the popover"
waitFor popoverShowsCode || fail "reset: no QR code with an unlocked keyring"
lockKeyring
clickResetPairing
waitFor promptWindow >/dev/null || fail "reset: the reset did not ask the locked keyring to unlock"
step "reset: the unlock prompt is open"
# The prompt's window is taken off the screen, unanswered, so that it lets go of the keyboard (see
# the quit round): the popover then closes and opens again on the icon, without a code.
prompt=$(promptWindow)
xdotool windowunmap --sync "$prompt"
if popoverVisible; then
  xdotool mousemove "$((iconX - 4))" "$((iconY - 6))" click 1
  waitFor eval '! popoverVisible' || fail "reset: a click on the icon did not close the popover while the prompt was open"
fi
xdotool mousemove "$iconX" "$iconY" click 1
waitFor popoverVisible || fail "reset: a click on the icon did not open the popover while the prompt was open"
sleep 1
popoverShowsCode && fail "reset: the popover showed a code while the reset waited on the keyring"
cp "$work/screen.png" "$work/reset-waiting-for-keyring.png"
xdotool mousemove "$((iconX + 4))" "$((iconY + 6))" click 1
waitFor eval '! popoverVisible' || fail "reset: a second click on the icon did not close the popover while the prompt was open"
keyringLocked || fail "reset: the keyring was unlocked, so its prompt was answered before TERM"
asked=$(milliseconds)
kill -TERM "$hostPid"
gone() { ! kill -0 "$hostPid" 2>/dev/null; }
limit=10 waitFor gone || fail "reset: the program did not end within 10 s of TERM while the reset's prompt was open"
step "reset: ended $(($(milliseconds) - asked)) ms after TERM"
wait "$hostPid" && status=0 || status=$?
((status == 0)) || fail "reset: the program ended with status $status after TERM"
# Nothing was deleted or stored: one item, as last written, and the next start shows the identity
# stored before the reset. gnome-keyring (42) keeps an unlock prompt open after its caller has
# gone; back on the screen, it is answered as a user would, which unlocks the keyring; a start on a
# keyring still locked asks again, and that prompt is answered.
xdotool windowmap --sync "$prompt" 2>/dev/null || true
if promptWindow >/dev/null; then answerUnlock "after reset"; fi
"$host" >"$work/host-after-reset.log" 2>&1 &
hostPid=$!
pids+=($hostPid)
findIcon
promptOrCode() { promptWindow >/dev/null || { popoverVisible && popoverShowsCode; }; }
xdotool mousemove "$iconX" "$iconY" click 1
waitFor promptOrCode || fail "after reset: neither a prompt nor a code"
if promptWindow >/dev/null; then
  answerUnlock "after reset"
fi
# Another identity would be one the interrupted reset stored.
showsTheStoredIdentity "after reset" after-reset "with the keyring unlocked"
[[ $(identityItemModified) == "$firstModified" ]] || fail "after reset: the stored identity was written"
termEndsCleanly "after reset"
step "a reset cut short by SIGTERM stored nothing"

# --- a Wayland session with XWayland: X11 on purpose, no word about a Wayland plugin -------------
env -u QT_QPA_PLATFORM WAYLAND_DISPLAY=wayland-quorlin-test "$host" >"$work/host-wayland.log" 2>&1 &
hostPid=$!
pids+=($hostPid)
findIcon
termEndsCleanly "wayland"
if grep -qi "wayland" "$work/host-wayland.log"; then fail "wayland: $(cat "$work/host-wayland.log")"; fi
step "wayland session ran on X11 quietly"

echo "PASS"
