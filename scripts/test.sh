#!/usr/bin/env bash
# Builds and runs every test: the whole suite in an optimised build, the core tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer (the same clang build also makes the libFuzzer
# targets), and each fuzz target for a short bounded time.
# Run scripts/install-deps.sh first (the README's test command does both).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# Tests run two per core, and at least eight at once: most of the suite's time is spent waiting
# (on child processes, sshd, relays, timers; its tests take about five times as long as the CPU
# time they use), so a small machine would otherwise sit idle behind a few slow tests.
test_jobs=$((jobs * 2 > 8 ? jobs * 2 : 8))
fuzz_seconds=${QUORLIN_FUZZ_SECONDS:-30}

# The whole run goes in a cpu cgroup of its own where this shell may make one: as root, with the
# cgroup v1 cpu controller, from its root group. In the root group the kernel's autogroup scheduling
# puts each new session in a group of its own, and on a busy machine a process that starts one (a
# pty's child, sshd's session for a login, a test's daemon) can stay runnable but unrun for
# minutes, longer than any test waits. Inside a cgroup there are no autogroups: every process of
# ours is scheduled alike, and the sanitizer build's low priority below holds against the suite.
cpu_root=/sys/fs/cgroup/cpu
cpu_group=
if [[ -w $cpu_root/cgroup.procs ]] && grep -qE '^[0-9]+:([^:]*,)?cpu(,[^:]*)?:/$' /proc/$$/cgroup &&
    mkdir "$cpu_root/quorlin-test-$$" 2>/dev/null; then
  cpu_group=$cpu_root/quorlin-test-$$
  if ! echo $$ 2>/dev/null >"$cpu_group/cgroup.procs"; then
    rmdir "$cpu_group"
    cpu_group=
  fi
fi

# Whatever of ours is still in the group at the end (this shell among them) goes back to the root
# group, so that the group can be removed.
leave_cpu_group() {
  local pid
  for _ in 1 2 3; do
    while read -r pid; do echo "$pid" >"$cpu_root/cgroup.procs" 2>/dev/null || true; done \
      <"$cpu_group/cgroup.procs"
    rmdir "$cpu_group" 2>/dev/null && return
  done
  echo "could not remove the cpu cgroup $cpu_group"
}

asan_build=
scratch=$(mktemp -d)
cleanup() {
  [[ -z "$asan_build" ]] || kill -- -"$asan_build" 2>/dev/null || true
  rm -rf "$scratch"
  [[ -z "$cpu_group" ]] || leave_cpu_group
}
trap cleanup EXIT

# Each step with the seconds since the script started and the CPU time its finished children have
# used so far (`times` runs in this shell: in a pipe it would see a subshell's).
step() {
  printf '\n== %s\n' "$*"
  times >"$scratch/times"
  awk -v wall=$SECONDS 'NR == 2 { print "(" wall " s so far; CPU so far: user " $1 ", system " $2 ")" }' "$scratch/times"
}

# Both builds compile through ccache when it is installed (see cmake/QuorlinBuildSpeed.cmake), so a
# machine that has built before, in any folder, reuses its objects.

# The suite runs in an optimised build without debug info: debug info costs a third of the
# compile time of the Asio and Beast sources and no test reads it.
step "optimised build"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"

# The sanitizer build compiles at low priority while the suite runs: much of the suite waits on
# child processes, sockets and timers, and the build fills that idle time. It runs in a process
# group of its own so that a failure of the suite stops it too; job control gives it one in this
# session. (A session of its own would put it, outside a cgroup, in an autogroup of its own, where
# its priority would only count against its own compilers.)
cmake --preset asan >/dev/null
asan_log=$scratch/asan-build.log
set -m
nice -n 15 cmake --build --preset asan -j "$jobs" >"$asan_log" 2>&1 &
asan_build=$!
set +m

step "whole suite (the sanitizer build compiling alongside)"
ctest --preset ci -j "$test_jobs" --timeout 300

step "sanitizer build (core tests and fuzz targets)"
# Nothing else of ours runs now: back to normal priority, where allowed (root; else it stays low).
renice -n 0 -g "$asan_build" >/dev/null 2>&1 || true
if ! wait "$asan_build"; then
  tail -n 100 "$asan_log"
  echo "the sanitizer build failed"
  exit 1
fi
tail -n 1 "$asan_log"

step "sanitizer suite (core tests)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan-core -j "$test_jobs" --timeout 300

# Each fuzz target runs for its own fuzz_seconds, as many at once as there are cores.
fuzz() {
  local corpus=$1 name target work log
  name=$(basename "$corpus")
  target=build/asan/Fuzz/$name
  [[ -x "$target" ]] || { echo "missing fuzz target $name"; return 1; }
  work=$(mktemp -d)
  log=$work.log
  cp -r "$corpus". "$work"/
  if ! "$target" "$work" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -max_len=1048576 \
      -print_final_stats=1 >"$log" 2>&1; then
    printf -- '-- %s\n%s\nfuzz target %s failed\n' "$name" "$(tail -n 80 "$log")" "$name"
    return 1
  fi
  # One write, so that the lines of targets finishing together stay apart.
  printf -- '-- %s\n%s\n' "$name" "$(grep -E '^stat::number_of_executed_units|^Done' "$log" || tail -n 2 "$log")"
  rm -rf "$work" "$log"
}
export -f fuzz
export fuzz_seconds

step "fuzz targets (${fuzz_seconds} s each, ${jobs} at once)"
printf '%s\n' Fuzz/corpus/*/ | xargs -P "$jobs" -I{} bash -c 'fuzz "$1"' _ {} ||
  { echo "a fuzz target failed"; exit 1; }

step "all tests passed"
