#!/usr/bin/env bash
# Builds the Debian packages quorlin-host and quorlin-relay from the release preset, into
# build/release/packages. Run scripts/install-deps.sh first (the build's packages and the fonts).
# Install them with: sudo apt install ./build/release/packages/quorlin-host_*.deb (or quorlin-relay).
# Their version names the commit checked out (cmake/QuorlinPackageVersion.cmake), so apt takes the
# packages of a later commit as an upgrade of those installed.
set -euo pipefail
cd "$(dirname "$0")/.."

# Optimised and hardened as Debian builds its packages (scripts/configure-release.sh).
scripts/configure-release.sh
cmake --build --preset release -j "${PACKAGE_BUILD_JOBS:-$(nproc)}" --target quorlin-host quorlin-relay quorlin-relay-manual
rm -f build/release/packages/*.deb
cpack --config build/release/CPackConfig.cmake -B build/release/packages
ls -1 build/release/packages/*.deb
