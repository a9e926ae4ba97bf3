#!/usr/bin/env bash
# What quorlin-host says before it starts anything: its usage and version, a command line it does
# not take, a Wayland session without XWayland, and a Qt platform choice that names Wayland. Each
# answer comes with no display, no session bus and no keyring around it (a start would say there is
# no display, or ask the keyring), and the Wayland one without Qt's lines about its platform
# plugins.
#
# usage: HostCommandLineTest.sh <quorlin-host>
set -euo pipefail

host=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir -m 700 "$work/run"

# The program in an environment of nothing but these variables; its status in `status`, its
# standard output and error in $work/out and $work/err.
runHost() {
  local variables=()
  while (($#)) && [[ $1 == *=* ]]; do variables+=("$1"); shift; done
  status=0
  env -i PATH=/usr/bin:/bin HOME="$work" XDG_RUNTIME_DIR="$work/run" "${variables[@]}" \
    timeout 60 "$host" "$@" >"$work/out" 2>"$work/err" || status=$?
}
version=$(sed -n 's/^project(Quorlin VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../../CMakeLists.txt")

# --help and --version: on standard output, status 0, wherever they stand.
for arguments in "--help" "-h" "--bogus --help" "--version" "stray --version"; do
  # shellcheck disable=SC2086
  runHost $arguments
  ((status == 0)) || fail "$arguments: status $status: $(cat "$work/err")"
  [[ ! -s "$work/err" ]] || fail "$arguments: printed on standard error: $(cat "$work/err")"
  if [[ " $arguments " == *" --version "* ]]; then
    [[ $(cat "$work/out") == "quorlin-host $version" ]] || fail "$arguments: $(cat "$work/out")"
  else
    head -n1 "$work/out" | grep -qx "Usage: quorlin-host \[--help | --version\]" || fail "$arguments: $(cat "$work/out")"
    grep -q -- "--version  show the version" "$work/out" || fail "$arguments: the usage lacks --version"
  fi
done

# Anything else: named as what it is, with the usage after it, status 2.
while IFS='|' read -r arguments complaint; do
  # shellcheck disable=SC2086
  runHost $arguments
  ((status == 2)) || fail "$arguments: status $status"
  [[ $(head -n1 "$work/err") == "$complaint" ]] || fail "$arguments: $(cat "$work/err")"
  sed -n 2p "$work/err" | grep -q "^Usage: quorlin-host" || fail "$arguments: no usage after the complaint"
  [[ ! -s "$work/out" ]] || fail "$arguments: printed on standard output"
done <<'CASES'
--bogus|quorlin-host: unknown option "--bogus"
-v|quorlin-host: unknown option "-v"
stray|quorlin-host: unknown argument "stray"
-session|quorlin-host: unknown option "-session"
CASES

# Wayland without XWayland: one line that says what is missing, status 1, no abort.
for platform in "" "QT_QPA_PLATFORM=xcb"; do
  # shellcheck disable=SC2086
  runHost WAYLAND_DISPLAY=wayland-0 $platform
  ((status == 1)) || fail "Wayland without XWayland ${platform}: status $status: $(cat "$work/err")"
  [[ $(wc -l <"$work/err") -eq 1 ]] || fail "Wayland without XWayland ${platform}: not one line: $(cat "$work/err")"
  grep -q "^quorlin-host: this Wayland session offers no XWayland" "$work/err" || fail "$(cat "$work/err")"
  grep -q "X11 session" "$work/err" || fail "Wayland without XWayland: no way out named: $(cat "$work/err")"
done

# A Qt platform choice that names Wayland, as many Wayland desktops set for the whole session,
# counts as none (Qt would abort for want of its Wayland plugin): with DISPLAY the program goes to
# X11, here a display nobody serves, so it says it cannot open it; without DISPLAY it says what
# is missing. One line each, status 1. An explicit xcb stays the user's (the rows above).
while IFS='|' read -r variables answer; do
  # shellcheck disable=SC2086
  runHost $variables
  ((status == 1)) || fail "$variables: status $status: $(cat "$work/err")"
  [[ $(wc -l <"$work/err") -eq 1 ]] || fail "$variables: not one line: $(cat "$work/err")"
  [[ $(cat "$work/err") == "$answer"* ]] || fail "$variables: $(cat "$work/err")"
done <<'CASES'
QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=wayland-0|quorlin-host: this Wayland session offers no XWayland
QT_QPA_PLATFORM=wayland;xcb WAYLAND_DISPLAY=wayland-0|quorlin-host: this Wayland session offers no XWayland
QT_QPA_PLATFORM=xcb;wayland-egl WAYLAND_DISPLAY=wayland-0|quorlin-host: this Wayland session offers no XWayland
QT_QPA_PLATFORM=wayland|quorlin-host: no display found
QT_QPA_PLATFORM=wayland DISPLAY=:65533|quorlin-host: cannot open the display
QT_QPA_PLATFORM=wayland;xcb WAYLAND_DISPLAY=wayland-0 DISPLAY=:65533|quorlin-host: cannot open the display
QT_QPA_PLATFORM=wayland-egl DISPLAY=:65533|quorlin-host: cannot open the display
CASES
echo "PASS"
