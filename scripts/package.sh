#!/usr/bin/env bash
# Builds the Debian packages quorlin-host and quorlin-relay from the release preset, into
# build/release/packages. Run scripts/install-deps.sh first (the build's packages and the fonts).
# Install them with: sudo apt install ./build/release/packages/quorlin-host_*.deb (or quorlin-relay).
set -euo pipefail
cd "$(dirname "$0")/.."

# Built as Debian builds its packages: hardened with the flags dpkg-buildflags gives for all of
# Debian's hardening features (fortified libc calls, stack protector, format checks, read-only
# relocations bound at start).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake --preset release \
  -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build --preset release -j "$(nproc)" --target quorlin-host quorlin-relay quorlin-relay-manual
rm -f build/release/packages/*.deb
cpack --config build/release/CPackConfig.cmake -B build/release/packages
ls -1 build/release/packages/*.deb
