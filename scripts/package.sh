#!/usr/bin/env bash
# Builds the Debian packages quorlin-host and quorlin-relay from the release preset, into
# build/release/packages. Run scripts/install-deps.sh first.
# Install them with: sudo apt install ./build/release/packages/quorlin-host_*.deb (or quorlin-relay).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quorlin-host quorlin-relay
rm -f build/release/packages/*.deb
cpack --config build/release/CPackConfig.cmake -B build/release/packages
ls -1 build/release/packages/*.deb
