#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: asks apt only for what is missing, and waits for the dpkg lock.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git clang-14 libclang-rt-14-dev
  # faster linkers: mold for the optimised build, lld for the sanitizer build
  mold lld-14
  # compiler cache: a machine that has built before reuses its objects
  ccache
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # time zones the date-formatting tests use
  tzdata
  # core libraries
  nlohmann-json3-dev libssl-dev libboost1.81-dev libboost-url1.81-dev libicu-dev
  # transport library (UPnP port mapping through miniupnpc)
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libminiupnpc-dev
  # keychain
  libsecret-1-dev libglib2.0-dev
  # desktop application: Qt 6 with Qt Quick, QR codes, shipped fonts
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools qt6-tools-dev qt6-l10n-tools qt6-qpa-plugins
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-window
  qml6-module-qtquick-layouts qml6-module-qtqml-workerscript qml6-module-qttest
  libqrencode-dev libxcb1-dev fonts-inter fonts-jetbrains-mono fontconfig curl ca-certificates
  # the desktop under test: virtual display, tray, clicks, QR decoding, screenshots
  xvfb xauth xdotool trayer x11-utils zbar-tools imagemagick util-linux
  # services the tests start on their own
  dbus dbus-bin dbus-daemon gnome-keyring openssh-client openssh-server procps openssl
  # the network-namespace NAT lab of the transport tests (run as root); the lab router's port
  # mapping service is the nftables build of miniupnpd alone: unlike the "miniupnpd" package it
  # brings no service that starts on install and asks no questions; the tests run their own
  iproute2 nftables miniupnpd-nftables
  # the Debian packages (their relay manual page is made by help2man) and the checks of the
  # installed tree and of the packages (systemctl and systemd-analyze read the relay's unit)
  dpkg-dev help2man file desktop-file-utils appstream lintian systemd
  # the whole-path benchmark: a WebSocket terminal to compare with, and the profiler
  websocketd linux-perf
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: everything is installed"
else
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi

  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi

# The design system's fonts: copied from the font packages above and the npm registry.
"$(dirname "$0")/fetch-fonts.sh"
