#!/usr/bin/env bash
# Configures the release preset as Debian builds its packages: optimised (-O2) and hardened with the
# flags dpkg-buildflags gives for all of Debian's hardening features (fortified libc calls, stack
# protector, format checks, read-only relocations bound at start). scripts/package.sh makes the
# packages from this build and scripts/bench.sh measures it, so the figures are those of the
# programs users install.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake --preset release \
  -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
