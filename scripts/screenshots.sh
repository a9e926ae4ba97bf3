#!/usr/bin/env bash
# Runs the real quorlin-host with its real engine on a virtual display, as the whole-program
# test of the popover does (a companion pairs, is approved, opens a session that is closed
# again), once in the dark and once in the light appearance, and keeps a screenshot of each
# state in build/screenshots/ (not committed) for a person to look at: <state>-<appearance>.png
# for the states pairing, pending, session, closed and details.
set -euo pipefail
cd "$(dirname "$0")/.."

out=$(realpath -m "${1:-build/screenshots}")
mkdir -p "$out"
cmake --preset ci >/dev/null
cmake --build --preset ci --target quorlin-host popover-session-client popover-probe
bin=build/ci
for appearance in dark light; do
  VESK_APPEARANCE=$appearance Tests/QuorlinHost/Popover/PopoverProgramTest.sh \
    "$bin/Sources/QuorlinHost/quorlin-host" \
    "$bin/Tests/QuorlinHost/Popover/popover-session-client" \
    "$bin/Tests/QuorlinHost/Popover/popover-probe" "$out"
done
echo "screenshots in $out"
