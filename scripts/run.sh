#!/usr/bin/env bash
# Builds the tray application and starts it: quorlin-host lives in the desktop's tray (a click on
# its icon opens the window with the pairing QR code; Quit is in the icon's menu).
# Run scripts/install-deps.sh first (the README's run command does both).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quorlin-host
exec build/release/Sources/QuorlinHost/quorlin-host "$@"
