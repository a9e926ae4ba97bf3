#!/usr/bin/env bash
# Renders the popover in several states (empty, busy with a failure in the banner, each relay
# setting, a pairing code too large to draw, no keyring for the network key, the keyring still
# asked, the reset confirmation, the connection details)
# against a fake engine, in the dark and the light appearance, to PNG files in
# build/popover-screens/ (not committed), for a person to look at.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build/popover-screens}
cmake --preset ci >/dev/null
cmake --build --preset ci --target popover-screens
build/ci/Tests/QuorlinHost/Popover/popover-screens "$out"
