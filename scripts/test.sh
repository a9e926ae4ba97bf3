#!/usr/bin/env bash
# Builds and runs every test: the whole suite in an optimised build, the core tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer (the same clang build also makes the libFuzzer
# targets), and each fuzz target for a short bounded time.
# Run scripts/install-deps.sh first (the README's test command does both).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${QUORLIN_FUZZ_SECONDS:-30}

step() { printf '\n== %s\n' "$*"; }

# The suite runs in an optimised build without debug info: debug info costs a third of the
# compile time of the Asio and Beast sources and no test reads it.
step "optimised build"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"

step "whole suite"
ctest --preset ci -j "$jobs" --timeout 300

step "sanitizer build (core tests and fuzz targets)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan-core -j "$jobs" --timeout 300

step "fuzz targets (${fuzz_seconds} s each)"
for corpus in Fuzz/corpus/*/; do
  name=$(basename "$corpus")
  target=build/asan/Fuzz/$name
  [[ -x "$target" ]] || { echo "missing fuzz target $name"; exit 1; }
  work=$(mktemp -d)
  cp -r "$corpus". "$work"/
  echo "-- $name"
  log=$work.log
  if ! "$target" "$work" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -max_len=1048576 \
      -print_final_stats=1 >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "fuzz target $name failed"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$log" || tail -n 2 "$log"
  rm -rf "$work" "$log"
done

step "all tests passed"
