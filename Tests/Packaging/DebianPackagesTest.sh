#!/usr/bin/env bash
# The Debian packages CPack makes from the build: quorlin-host and quorlin-relay, each with its own
# files only, and depending on the package of every library its programs link (as this machine
# resolves them), of every Qt QML module the host's views import, and of Qt's X11 platform plugin.
# Builds the packages into a scratch folder and reads them with dpkg-deb; installs nothing.
#
# usage: DebianPackagesTest.sh <cpack> <build folder> <source folder>
set -euo pipefail

cpack=$1 build=$2 sources=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }

# The package of a file on this machine, by its path as given or resolved, under /usr or not (/lib
# is /usr/lib, and dpkg knows each file by the path its package names).
packageOf() {
  local path candidate found
  for path in "$1" "$(realpath "$1")"; do
    for candidate in "$path" "${path#/usr}" "/usr$path"; do
      found=$(dpkg-query -S "$candidate" 2>/dev/null || true)
      if [[ -n "$found" ]]; then
        echo "${found%%:*}"
        return 0
      fi
    done
  done
}
# Depends of a .deb, one package name a line.
depends() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed -E 's/^ +//; s/[ (].*//' | sort -u; }

check() {
  local name=$1
  shift
  local deb
  deb=$(find "$work" -maxdepth 2 -name "${name}_*.deb" | head -n1)
  [[ -n "$deb" ]] || fail "no package $name"
  [[ $(dpkg-deb -f "$deb" Package) == "$name" ]] || fail "$deb is not named $name"
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/$name.files"
  depends "$deb" >"$work/$name.depends"

  local expected=() unexpected=() file
  while (($#)); do
    case $1 in
      --has) expected+=("$2") ;;
      --lacks) unexpected+=("$2") ;;
    esac
    shift 2
  done
  for file in "${expected[@]}"; do
    grep -qx "$file" "$work/$name.files" || fail "$name lacks $file"
  done
  for file in "${unexpected[@]}"; do
    if grep -qx "$file" "$work/$name.files"; then fail "$name carries $file"; fi
  done

  # Every program in it: the packages of the libraries it links.
  mkdir -p "$work/$name"
  dpkg-deb -x "$deb" "$work/$name"
  local program library path package
  for program in "$work/$name"/usr/bin/*; do
    for library in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      path=$(ldd "$program" | awk -v l="$library" '$1 == l { print $3 }')
      [[ -n "$path" ]] || fail "$library, linked by ${program##*/}, is not found on this machine"
      package=$(packageOf "$path")
      [[ -n "$package" ]] || fail "$path comes from no Debian package"
      package=${package%:*}
      grep -qx "$package" "$work/$name.depends" ||
        fail "$name does not depend on $package, which has $library for ${program##*/}"
    done
  done
  echo "$name: $(paste -sd' ' "$work/$name.depends")"
}

check quorlin-relay \
  --has /usr/bin/quorlin-relay --has /usr/lib/systemd/system/quorlin-relay.service \
  --lacks /usr/bin/quorlin-host
check quorlin-host \
  --has /usr/bin/quorlin-host --has /usr/share/applications/dev.quorlin.host.desktop \
  --has /usr/share/icons/hicolor/scalable/apps/dev.quorlin.host.svg \
  --has /usr/share/metainfo/dev.quorlin.host.metainfo.xml \
  --lacks /usr/bin/quorlin-relay --lacks /usr/lib/systemd/system/quorlin-relay.service

# What the host loads without linking it: the QML modules of Qt its views import, and the X11
# platform plugin.
qt=$(dirname "$(realpath "$(ldd "$work/quorlin-host/usr/bin/quorlin-host" | awk '$1 ~ /^libQt6Core/ { print $3 }')")")/qt6
runtime=("$qt/plugins/platforms/libqxcb.so")
for module in $(grep -rhoE '^import Qt[A-Za-z.]+' --include='*.qml' "$sources" | awk '{print $2}' | sort -u); do
  runtime+=("$qt/qml/${module//.//}/qmldir")
done
for file in "${runtime[@]}"; do
  [[ -e "$file" ]] || fail "$file is not on this machine"
  package=$(packageOf "$file")
  [[ -n "$package" ]] || fail "$file comes from no Debian package"
  grep -qx "${package%:*}" "$work/quorlin-host.depends" || fail "quorlin-host does not depend on $package, which has $file"
done
echo "PASS"
