# What the whole-program tests of the tray application share: a network namespace of their own, a
# private session bus with a keyring, a virtual display with a tray, and finding the tray icon.
# Sourced by those tests after `set -euo pipefail`; they keep the pids of what they start in
# `pids` and their scratch folder in `work`.

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "[$SECONDS s] $*"; }
# A stuck X client must not stall the test.
xdotool() { timeout 30 /usr/bin/xdotool "$@"; }

# Ends what the test started, the pids in `pids`: what has not ended 10 s after SIGTERM is killed.
# After a failure ($1, the test's status, is not 0) it first keeps the screen in $work/failure.png.
stopStarted() {
  local status=$1 pid
  if ((status != 0)) && [[ -n "${DISPLAY:-}" ]]; then
    timeout 30 import -window root "$work/failure.png" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  local deadline=$((SECONDS + 10))
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# Makes the scratch folder `work` and an empty `pids`, and has the test's end stop what it started
# (stopStarted), hand its status to the test's own `$1` (which shows what it kept, after a
# failure), remove `work` and exit with that status.
beginTest() {
  work=$(mktemp -d)
  pids=()
  atEnd=${1:-true}
  trap endTest EXIT
}
endTest() {
  local status=$?
  stopStarted $status
  "$atEnd" $status || true
  rm -rf "$work"
  exit $status
}

# The program under test never asks a router for a port mapping: its namespace has no router, and
# this says so to the program as well.
export QUORLIN_PORT_MAPPING=off

# Generous limits: a loaded 2-core machine may be slow to start Qt and the display.
limit=${limit:-60}

# Re-runs the calling script ($1, with the rest as its arguments) in a network namespace of its
# own with only a loopback interface, which gets the address $ADDRESS (the host advertises no
# loopback address, since a phone could not dial it). Exits 77 (skipped) where no namespace can be
# made. Call as: enterNetworkNamespace MARKER ADDRESS "$0" "$@".
enterNetworkNamespace() {
  local marker=$1 address=$2
  shift 2
  if [[ -z "${!marker:-}" ]]; then
    local flags
    for flags in "--user --map-root-user --net" "--net"; do
      # shellcheck disable=SC2086
      if unshare $flags true 2>/dev/null; then
        exec env "$marker=1" unshare $flags "$@"
      fi
    done
    echo "SKIP: this machine allows no network namespace (unshare), which the test needs"
    exit 77
  fi
  ip link set lo up
  ip addr add "$address/32" dev lo
}

# Polls `"$@"` every 0.2 s until it succeeds, for at most $limit seconds.
waitFor() {
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# A home, configuration and runtime folder under $work, and Qt on X11.
useScratchHome() {
  export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  unset WAYLAND_DISPLAY SESSION_MANAGER
  export QT_QPA_PLATFORM=xcb
}

hasOwner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    "string:$1" 2>/dev/null | grep -q "boolean true"
}

# A private session bus of the test's own; sets DBUS_SESSION_BUS_ADDRESS.
startBus() {
  dbus-daemon --session --nofork --nopidfile --print-address=1 >"$work/bus" 2>/dev/null &
  pids+=($!)
  waitFor test -s "$work/bus" || fail "dbus-daemon did not start"
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
  export DBUS_SESSION_BUS_ADDRESS
}

# A private session bus, and a keyring on it for the host's pairing identity.
startBusAndKeyring() {
  startBus
  printf 'desktop-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  pids+=($!)
  waitFor hasOwner org.freedesktop.secrets || fail "gnome-keyring did not start"
}

# A private session bus that starts services on demand (the keyring's prompter above all), and a
# keyring daemon on it that holds no keyring yet, as on a new account: the first item stored makes
# it ask, in a prompt window, for the new keyring's password. Start the display first: what the
# bus starts gets the display from it.
startBusAndNewKeyring() {
  startBus
  gnome-keyring-daemon --foreground --components=secrets >"$work/keyring.log" 2>&1 &
  pids+=($!)
  waitFor hasOwner org.freedesktop.secrets || fail "gnome-keyring did not start"
}

# The process that owns a name on the session bus (a service the bus started, which is not ours
# to find otherwise); fails when none does.
busNameOwnerPid() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetConnectionUnixProcessID "string:$1" 2>/dev/null | awk '/uint32/ {print $2}'
}

# The virtual display (its size: see startDisplayAndTray). Its number is claimed by a lock that
# lasts as long as this test's processes: Xvfb's own choice of a free number sees only this network
# namespace's sockets, so the servers of tests running side by side would all take :0 and
# overwrite each other's compiled keymap. The server does not reset when its last client leaves
# (-noreset): a client still connecting then, the tray while an xdotool check ends, would be
# turned away. Sets DISPLAY.
startDisplay() {
  local number claim xvfb
  for ((number = 100; number < 500; number++)); do
    claim=/tmp/.quorlin-test-display-$number
    [[ -e "$claim" ]] || : >"$claim" 2>/dev/null || continue
    exec {displayClaim}<"$claim"
    if ! flock -n "$displayClaim"; then
      exec {displayClaim}<&-
      continue
    fi
    : >"$work/display"
    Xvfb ":$number" -displayfd 3 -screen 0 1280x2200x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
    xvfb=$!
    started() { test -s "$work/display" || ! kill -0 "$xvfb" 2>/dev/null; }
    waitFor started || fail "Xvfb did not start"
    if test -s "$work/display"; then
      pids+=($xvfb)
      export DISPLAY=:$number
      return 0
    fi
    wait "$xvfb" 2>/dev/null || true
    # A number taken by a server outside these tests is passed over; any other end is a failure.
    grep -q -E "already active|listening sockets" "$work/xvfb.log" || fail "Xvfb did not start: $(tail -3 "$work/xvfb.log")"
    exec {displayClaim}<&-
  done
  fail "no free display number for Xvfb"
}

# The display, tall enough for the whole popover (the pairing code sits below its list sections),
# and the tray: a strip at the top right. Sets DISPLAY and trayerPid.
startDisplayAndTray() {
  startDisplay
  trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 32 \
    --SetDockType true --transparent false --expand false >"$work/trayer.log" 2>&1 &
  trayerPid=$!
  pids+=($trayerPid)
  waitFor xdotool search --class trayer >/dev/null || fail "trayer did not start: $(tail -3 "$work/trayer.log")"
}

# The icon: Qt's tray icon window, small and embedded into trayer's strip at the top.
iconWindow() {
  local id
  for id in $(xdotool search --onlyvisible --classname quorlin-host 2>/dev/null); do
    local geometry
    geometry=$(xdotool getwindowgeometry --shell "$id")
    eval "$geometry"
    if ((WIDTH <= 64 && HEIGHT <= 64 && Y < 40)); then echo "$id"; return 0; fi
  done
  return 1
}

# Writes what the QR code on the screen says, from a screenshot kept in $work/$1.png; fails when
# none can be read.
screenCode() {
  timeout 30 import -window root "$work/$1.png" 2>/dev/null &&
    timeout 30 zbarimg --nodbus --quiet --raw -Sbinary "$work/$1.png" 2>/dev/null
}

# Waits for the icon and sets iconX and iconY to its middle.
findIcon() {
  waitFor iconWindow >/dev/null || fail "the tray icon did not appear"
  eval "$(xdotool getwindowgeometry --shell "$(iconWindow)")"
  iconX=$((X + WIDTH / 2)) iconY=$((Y + HEIGHT / 2))
}
