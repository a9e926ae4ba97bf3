#!/usr/bin/env bash
# What the relay package's maintainer scripts ask of a running systemd, step by step: run in a
# mount namespace of DebianPackagesTest.sh's own, where a /run/systemd/system on a fresh tmpfs
# makes the scripts take systemd as running, with stand-ins for systemctl, deb-systemd-invoke and
# deb-systemd-helper that note each call (and answer as on a first installation).
#
# usage: unshare --mount MaintainerScriptCalls.sh <the package's control folder> <scratch file>
set -euo pipefail

control=$1 calls=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
unit=quorlin-relay.service

mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system
standIns=$(dirname "$calls")/stand-ins
mkdir -p "$standIns"
for tool in systemctl deb-systemd-invoke deb-systemd-helper; do
  cat >"$standIns/$tool" <<TOOL
#!/bin/sh
echo "$tool \$*" >>"$calls"
# Neither installed before nor enabled.
case "\$1" in debian-installed | --quiet) exit 1 ;; esac
TOOL
  chmod +x "$standIns/$tool"
done

# Runs a script with the rest as its arguments; checks that the calls it made, joined by ";", are $1.
expect() {
  local wanted=$1 got
  shift
  : >"$calls"
  PATH="$standIns:$PATH" DPKG_ROOT="" "$control/$1" "${@:2}" || fail "$* ended with status $?"
  got=$(sed 's/ *$//' "$calls" | paste -sd';')
  [[ "$got" == "$wanted" ]] || fail "$*: asked \"$got\", not \"$wanted\""
}

installs="deb-systemd-helper debian-installed $unit;deb-systemd-helper update-state $unit"
expect "$installs;systemctl --system daemon-reload" postinst configure ""
expect "$installs;systemctl --system daemon-reload;deb-systemd-invoke try-restart $unit" postinst configure 1.0.0
expect "deb-systemd-invoke stop $unit" prerm remove
expect "" prerm upgrade 1.0.1
expect "systemctl --system daemon-reload" postrm remove
expect "deb-systemd-helper purge $unit;deb-systemd-helper unmask $unit" postrm purge
expect "" postrm upgrade 1.0.1
echo "quorlin-relay: installing reloads systemd and enables nothing; removing stops the relay and reloads systemd"
