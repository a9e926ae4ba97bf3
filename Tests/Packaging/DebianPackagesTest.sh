#!/usr/bin/env bash
# The Debian packages CPack makes from the build: quorlin-host and quorlin-relay, each with its own
# files only, and depending on the package of every library its programs link (as this machine
# resolves them), of every Qt QML module the host's views import, and of Qt's X11 platform plugin.
# Each carries its copyright, changelog (dated by the build, not by a fixed text) and manual page,
# neither program keeps the compiler's .comment section, the host suggests the relay, and lintian
# (when it is installed) finds no error and no warning in either.
# The relay's maintainer scripts leave a service as Debian 12's systemd helpers do: not enabled on
# installation; on removal stopped, with systemd reloaded, and not masked; on purge no link or
# record left, even of an administrator's `systemctl enable`, nor an earlier package's mask. They run against a root folder of the test's own
# (DPKG_ROOT) with the real deb-systemd-helper and `systemctl --root`, and, for what they ask of a
# running systemd, in a mount namespace where a stand-in systemd notes what it is asked.
# systemd-analyze finds no fault with the relay's unit, and the unit does not start without each
# of its credential files, saying which (under a running systemd too, where there is one).
# Their version grows with each commit the tree is built from.
# Builds the packages into a scratch folder and reads them with dpkg-deb; installs nothing on
# this machine.
#
# usage: DebianPackagesTest.sh <cpack> <build folder> <source folder>
set -euo pipefail

cpack=$1 build=$2 sources=$3
cmake=$(dirname "$cpack")/cmake
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }

# The packages of files on this machine: fills `owner` (path to package) with one query, since
# each query reads dpkg's whole database. A file is asked for by its path as given and resolved,
# under /usr and not (/lib is /usr/lib; dpkg knows each file by the path its package names).
declare -A owner
candidates() {
  local resolved
  resolved=$(realpath "$1")
  printf '%s\n' "$1" "${1#/usr}" "/usr$1" "$resolved" "${resolved#/usr}" "/usr$resolved"
}
findOwners() {
  local line
  while IFS= read -r line; do
    [[ "$line" == *": /"* ]] && owner[${line#*: }]=${line%%:*}
  done < <(for file in "$@"; do candidates "$file"; done | sort -u | xargs dpkg-query -S 2>/dev/null || true)
}
packageOf() {
  local candidate
  for candidate in $(candidates "$1"); do
    if [[ -n "${owner[$candidate]:-}" ]]; then
      echo "${owner[$candidate]}"
      return 0
    fi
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
  local program library path package libraries
  for program in "$work/$name"/usr/bin/*; do
    # Each library it links, by the path this machine resolves it to.
    libraries=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort |
      join - <(ldd "$program" | awk '$2 == "=>" { print $1, $3 }' | sort))
    [[ $(wc -l <<<"$libraries") -eq $(readelf -d "$program" | grep -c '(NEEDED)') ]] ||
      fail "${program##*/} links a library that is not found on this machine"
    # shellcheck disable=SC2046
    findOwners $(awk '{print $2}' <<<"$libraries")
    while read -r library path; do
      package=$(packageOf "$path")
      [[ -n "$package" ]] || fail "$path comes from no Debian package"
      grep -qx "$package" "$work/$name.depends" ||
        fail "$name does not depend on $package, which has $library for ${program##*/}"
    done <<<"$libraries"
  done
  echo "$name: $(paste -sd' ' "$work/$name.depends")"
}

check quorlin-relay \
  --has /usr/bin/quorlin-relay --has /usr/lib/systemd/system/quorlin-relay.service \
  --has /usr/share/man/man1/quorlin-relay.1.gz --has /usr/share/doc/quorlin-relay/relay.md \
  --has /usr/share/doc/quorlin-relay/copyright --has /usr/share/doc/quorlin-relay/changelog.gz \
  --lacks /usr/bin/quorlin-host --lacks /usr/share/man/man1/quorlin-host.1.gz
check quorlin-host \
  --has /usr/bin/quorlin-host --has /usr/share/applications/dev.quorlin.host.desktop \
  --has /usr/share/icons/hicolor/scalable/apps/dev.quorlin.host.svg \
  --has /usr/share/metainfo/dev.quorlin.host.metainfo.xml --has /usr/share/man/man1/quorlin-host.1.gz \
  --has /usr/share/doc/quorlin-host/copyright --has /usr/share/doc/quorlin-host/changelog.gz \
  --lacks /usr/bin/quorlin-relay --lacks /usr/lib/systemd/system/quorlin-relay.service \
  --lacks /usr/share/man/man1/quorlin-relay.1.gz --lacks /usr/share/doc/quorlin-relay/relay.md

# The host points to the relay's documentation; the relay is its only suggestion.
[[ $(dpkg-deb -f "$(find "$work" -maxdepth 2 -name 'quorlin-host_*.deb')" Suggests) == quorlin-relay ]] ||
  fail "quorlin-host does not suggest quorlin-relay"
# Stripped as Debian strips: no .comment section.
for program in "$work"/quorlin-*/usr/bin/*; do
  if readelf -S "$program" | grep -q '\.comment'; then fail "${program##*/} keeps its .comment section"; fi
done
# The changelog's date is the build's (SOURCE_DATE_EPOCH, else a commit's time), not a fixed one.
dated=$(zcat "$work/quorlin-relay/usr/share/doc/quorlin-relay/changelog.gz" | sed -n 's/^ -- .*>  //p')
seconds=$(date -d "$dated" +%s) || fail "the changelog's date does not read as a date: $dated"
if [[ -n "${SOURCE_DATE_EPOCH:-}" ]]; then
  [[ $seconds == "$SOURCE_DATE_EPOCH" ]] || fail "the changelog is dated $dated, not by SOURCE_DATE_EPOCH"
elif git -C "$sources" rev-parse >/dev/null 2>&1; then
  commitTimes=$(git -C "$sources" log --format=%ct)
  grep -qx "$seconds" <<<"$commitTimes" || fail "the changelog's date $dated is no commit's time"
fi

# --- the packages' version -------------------------------------------------------------------------
# Each commit's packages are newer than those of the commits before it, for dpkg (and so for apt,
# which otherwise keeps an earlier build of the same version): the project's version, then the
# commit's time in UTC and its hash. Outside git, the project's version alone.
project=$(realpath "$sources/..")
versionOf() {
  "$cmake" -DQUORLIN_SOURCE_DIR="$1" -DQUORLIN_COMMIT="$2" -DQUORLIN_BASE_VERSION="$base" \
    -P "$project/cmake/QuorlinPackageVersion.cmake"
}
newer() { dpkg --compare-versions "$1" gt "$2" || fail "${3:-$1} is not newer than ${4:-$2} for dpkg"; }
version=$(dpkg-deb -f "$(find "$work" -maxdepth 2 -name 'quorlin-relay_*.deb')" Version)
[[ $(dpkg-deb -f "$(find "$work" -maxdepth 2 -name 'quorlin-host_*.deb')" Version) == "$version" ]] ||
  fail "the two packages have different versions"
base=${version%%+*}
[[ $base =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "the packages' version $version does not start with the project's"
[[ $(zcat "$work/quorlin-relay/usr/share/doc/quorlin-relay/changelog.gz" | sed -n 1p) == "quorlin ($version) "* ]] ||
  fail "the changelog's entry is not for $version"

# Commits of a scratch repository, made at times the test chooses, read on a machine whose clock
# is 14 hours ahead of UTC.
history=$work/history
git init -q "$history"
commitAt() {
  GIT_COMMITTER_DATE=$1 GIT_AUTHOR_DATE=${2:-$1} git -C "$history" -c user.name=Test -c user.email=test@example.org \
    commit -q --allow-empty -m "at $1"
  git -C "$history" rev-parse HEAD | cut -c1-12
}
first=$(commitAt 2024-03-01T23:59:59+14:00)
second=$(commitAt 2024-03-02T00:00:00+14:00)
# Rebased: written before the others, committed after them.
rebased=$(commitAt 2024-03-02T00:00:30+14:00 2024-02-01T00:00:00+00:00)
mkdir -p "$history/unpacked" "$work/archive"
export TZ=Pacific/Kiritimati
firstVersion=$(versionOf "$history" HEAD~2)
[[ $firstVersion == "$base+git20240301095959.$first" ]] ||
  fail "a commit of 2024-03-01 09:59:59 UTC gives the version $firstVersion"
secondVersion=$(versionOf "$history" HEAD~1)
[[ $secondVersion == "$base+git20240301100000.$second" ]] ||
  fail "a commit of 2024-03-01 10:00:00 UTC gives the version $secondVersion"
newer "$secondVersion" "$firstVersion"
rebasedVersion=$(versionOf "$history" HEAD)
[[ $rebasedVersion == "$base+git20240301100030.$rebased" ]] ||
  fail "a commit written on 2024-02-01 and committed on 2024-03-01 10:00:30 UTC gives the version $rebasedVersion"
newer "$rebasedVersion" "$secondVersion"
newer "$firstVersion" "$base" "$firstVersion" "the version of a build outside git"
unset TZ
[[ $(versionOf "$work/archive" HEAD) == "$base" ]] || fail "a tree outside git does not have the version $base"
[[ $(versionOf "$history/unpacked" HEAD) == "$base" ]] ||
  fail "a tree unpacked inside another checkout takes that checkout's commit for its version"

# This tree: its packages carry the version of a commit of its own (the one the build was
# configured at), and that of its last commit is newer than that of the last one before it.
if [[ $(git -C "$project" rev-parse --show-toplevel 2>/dev/null) == "$project" ]]; then
  [[ $version =~ ^$base\+git[0-9]{14}\.([0-9a-f]{12})$ ]] || fail "the packages' version $version names no commit"
  [[ $(versionOf "$project" "${BASH_REMATCH[1]}") == "$version" ]] ||
    fail "the packages' version $version is not that of commit ${BASH_REMATCH[1]}"
  headTime=$(git -C "$project" log -1 --format=%ct HEAD)
  # The last commit made at an earlier second: several may share one.
  earlier=$(git -C "$project" log --format='%H %ct' HEAD | awk -v t="$headTime" '$2 < t && !found { print $1; found = 1 }')
  if [[ -n "$earlier" ]]; then
    newer "$(versionOf "$project" HEAD)" "$(versionOf "$project" "$earlier")" "this tree's version" \
      "that of its commit ${earlier:0:12}"
  else
    echo "this tree has no earlier commit (a shallow clone): its version is not compared with one"
  fi
else
  [[ $version == "$base" ]] || fail "a build outside git has the version $version"
fi
echo "the packages' version: $version, newer than that of an earlier commit"

# --- the relay's maintainer scripts ---------------------------------------------------------------
relayDeb=$(find "$work" -maxdepth 2 -name 'quorlin-relay_*.deb')
dpkg-deb -e "$relayDeb" "$work/relay-control"
for script in postinst prerm postrm; do
  [[ -x "$work/relay-control/$script" ]] || fail "quorlin-relay has no $script"
done
unit=quorlin-relay.service
# The package's files in a root of the test's own, installed, enabled by the administrator as
# docs/relay.md says, removed and purged, with the steps in dpkg's order.
root=$work/root
dpkg-deb -x "$relayDeb" "$root"
# As dpkg runs them: deb-systemd-helper refuses to run otherwise.
inRoot() { DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=quorlin-relay DPKG_MAINTSCRIPT_NAME=$1 "$work/relay-control/$1" "${@:2}"; }
links() { (cd "$root" && find etc var \( -type l -o -type f \) 2>/dev/null | sort); }
enabling="etc/systemd/system/multi-user.target.wants/$unit"
inRoot postinst configure ""
if links | grep -qx "$enabling"; then fail "installing the relay enabled it"; fi
systemctl --root="$root" enable "$unit" >/dev/null 2>&1 || fail "systemctl --root cannot enable the relay"
links | grep -qx "$enabling" || fail "systemctl enable made no link"
inRoot prerm remove
# dpkg removes the package's files between the two.
dpkg-deb -c "$relayDeb" | awk '$1 !~ /^d/ {print $6}' | (cd "$root" && xargs rm -f)
inRoot postrm remove
links | grep -qx "$enabling" || fail "removing the relay (not purging it) took the administrator's enabling away"
# A mask would send docs/relay.md's unit put in place by hand into /dev/null, and its enabling
# would fail.
masked() { [[ $(readlink "$root/etc/systemd/system/$unit") == /dev/null ]]; }
if masked; then fail "removing the relay masked its unit"; fi
inRoot postrm purge
[[ -z $(links) ]] || fail "purging the relay left: $(links | paste -sd' ')"
echo "quorlin-relay: enabled, removed and purged in a root of its own, nothing left"

# A machine where an earlier package masked the unit on removal: installing again, and purging,
# each take the mask away.
for cleaner in "postinst configure" "postrm purge"; do
  rm -rf "$root"
  dpkg-deb -x "$relayDeb" "$root"
  inRoot postinst configure ""
  inRoot prerm remove
  DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=quorlin-relay DPKG_MAINTSCRIPT_NAME=postrm deb-systemd-helper mask "$unit"
  masked || fail "deb-systemd-helper did not mask the unit, as the earlier package had it do"
  # shellcheck disable=SC2086
  inRoot $cleaner ""
  if masked; then fail "$cleaner left the earlier package's mask"; fi
done
echo "quorlin-relay: removed without a mask; an earlier package's mask is gone on installation and on purge"

# What the scripts ask of a running systemd, in a mount namespace where systemd seems to run.
namespace=""
for flags in "--mount" "--user --map-root-user --mount"; do
  # shellcheck disable=SC2086
  if unshare $flags true 2>/dev/null; then namespace=$flags; break; fi
done
if [[ -n "$namespace" ]]; then
  # shellcheck disable=SC2086
  unshare $namespace "$(dirname "$0")/MaintainerScriptCalls.sh" "$work/relay-control" "$work/calls" ||
    fail "the relay's maintainer scripts asked systemd for the wrong things"
else
  echo "no mount namespace here: what the maintainer scripts ask of a running systemd is not checked"
fi

# --- the relay's unit -----------------------------------------------------------------------------
# systemd reads it without a word, in a root that holds the package and the units it refers to.
unitRoot=$work/unit-root
dpkg-deb -x "$relayDeb" "$unitRoot"
cp -rn /lib/systemd/system/. "$unitRoot/usr/lib/systemd/system/"
packagedUnit=$unitRoot/usr/lib/systemd/system/$unit
verified=$(systemd-analyze verify --root="$unitRoot" --man=no "$unit" 2>&1) ||
  fail "systemd-analyze verify refuses the relay's unit: $verified"
[[ -z "$verified" ]] || fail "systemd-analyze verify finds fault with the relay's unit: $verified"
echo "quorlin-relay: systemd-analyze verify finds no fault with its unit"

# A start without one of the files it hands to the relay as credentials fails at once and names
# the file, rather than failing in the credentials' set-up with systemd's "Protocol error" alone,
# again and again. Checked with a copy of the unit whose files are the test's own, since systemd
# looks for them on this machine, not in the root.
credentials=$work/credentials
mkdir -p "$credentials"
mapfile -t credentialFiles < <(sed -n 's/^LoadCredential=[^:]*://p' "$packagedUnit")
((${#credentialFiles[@]} == 3)) || fail "the relay's unit loads ${#credentialFiles[@]} credentials, not 3"
for file in "${credentialFiles[@]}"; do
  [[ "$file" == /etc/quorlin-relay/* ]] || fail "the relay's unit loads $file, outside /etc/quorlin-relay"
done
sed -e "s|/etc/quorlin-relay/|$credentials/|g" -e "s|^ExecStart=quorlin-relay |ExecStart=$unitRoot/usr/bin/quorlin-relay |" \
  "$packagedUnit" >"$work/$unit"
cp "$work/$unit" "$packagedUnit"
asserts() { systemd-analyze condition --root="$unitRoot" --unit="$unit" 2>&1; }
for missing in "${credentialFiles[@]}"; do
  for file in "${credentialFiles[@]}"; do
    touch "$credentials/${file##*/}"
  done
  rm "$credentials/${missing##*/}"
  if said=$(asserts); then fail "the relay's unit starts without $missing"; fi
  grep -qF "AssertPathExists=$credentials/${missing##*/}" <<<"$said" ||
    fail "a start without $missing does not name it: $said"
done
touch "$credentials/${missing##*/}"
said=$(asserts) || fail "the relay's unit does not start with all its files: $said"
echo "quorlin-relay: its unit does not start without each of its credential files, and names it"

# The same under a running systemd, with the copy as a unit of its own name, for the start and the
# status an administrator sees, and no restart.
if [[ -d /run/systemd/system && $(id -u) -eq 0 ]]; then
  live=quorlin-relay-missing-files-$$.service
  removeLive() {
    rm -f "/run/systemd/system/$live"
    systemctl daemon-reload || true
    rm -rf "$work"
  }
  trap removeLive EXIT
  cp "$work/$unit" "/run/systemd/system/$live"
  systemctl daemon-reload
  rm "$credentials/token"
  if systemctl start "$live" 2>"$work/start.log"; then fail "systemd started the relay without its token"; fi
  status=$(SYSTEMD_COLORS=0 systemctl status --no-pager "$live" 2>&1 || true)
  grep -qF "AssertPathExists=$credentials/token" <<<"$status" ||
    fail "systemctl status does not name the missing token: $status"
  [[ $(systemctl show --property=NRestarts --value "$live") == 0 ]] ||
    fail "systemd restarts the relay that lacks its token"
  state=$(systemctl show --property=ActiveState --value "$live")
  [[ "$state" == inactive || "$state" == failed ]] || fail "the relay without its token is $state"
  removeLive
  trap 'rm -rf "$work"' EXIT
  echo "quorlin-relay: under systemd, a start without the token fails at once and its status names the file"
else
  echo "systemd is not running here (or not as root): a start of the unit without its files is not tried"
fi

# The host's copyright names the licence of each typeface compiled into it, with the licence's text.
copyright=$work/quorlin-host/usr/share/doc/quorlin-host/copyright
for family in Inter JetBrainsMono InstrumentSerif; do
  grep -q "^Files: build-deps/fonts/$family\*\$" "$copyright" || fail "the host's copyright does not name $family"
done
grep -q '^License: OFL-1.1$' "$copyright" && grep -q 'SIL OPEN FONT LICENSE Version 1.1' "$copyright" ||
  fail "the host's copyright lacks the text of the SIL Open Font License"

# Debian's own checker of packages: no error, no warning (informational notes are allowed).
if command -v lintian >/dev/null; then
  # shellcheck disable=SC2046
  lintian --fail-on error,warning --no-cfg $(find "$work" -maxdepth 2 -name 'quorlin-*.deb') ||
    fail "lintian finds errors or warnings"
  echo "lintian: no error, no warning"
else
  echo "lintian is not installed: the packages are not checked by it"
fi

# What the host loads without linking it: the QML modules of Qt its views import, and the X11
# platform plugin.
qt=$(dirname "$(realpath "$(ldd "$work/quorlin-host/usr/bin/quorlin-host" | awk '$1 ~ /^libQt6Core/ { print $3 }')")")/qt6
runtime=("$qt/plugins/platforms/libqxcb.so")
for module in $(grep -rhoE '^import Qt[A-Za-z.]+' --include='*.qml' "$sources" | awk '{print $2}' | sort -u); do
  runtime+=("$qt/qml/${module//.//}/qmldir")
done
findOwners "${runtime[@]}"
for file in "${runtime[@]}"; do
  [[ -e "$file" ]] || fail "$file is not on this machine"
  package=$(packageOf "$file")
  [[ -n "$package" ]] || fail "$file comes from no Debian package"
  grep -qx "$package" "$work/quorlin-host.depends" || fail "quorlin-host does not depend on $package, which has $file"
done
echo "PASS"
