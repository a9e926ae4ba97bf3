#!/usr/bin/env bash
# Builds and runs the whole-path benchmark: this system, ssh -tt and websocketd side by side on
# this machine, every scenario interleaved across the three. It measures the build the Debian
# packages are made from: the release preset, optimised (-O2) and hardened as scripts/package.sh
# configures it (scripts/configure-release.sh). The Markdown result goes to standard
# output (and to the file given with --out); progress to standard error.
#
#   scripts/bench.sh [--out FILE] [--quick] [WholePathBench options...]
#
# --quick runs small sizes (a minute or so) to check the set-up. Any other option goes to the
# benchmark: --scenarios S1,S2,... --repetitions N --flood-mib N --keystrokes N
# --session-starts N --idle-seconds N --exit-runs N --exit-bytes N --many-sessions N.
# Needs: sshd and ssh (openssh-server, openssh-client), websocketd, script (util-linux).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out=""
args=()
while (($#)); do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    --quick) args+=(--repetitions 1 --flood-mib 8 --keystrokes 200 --session-starts 3 --idle-seconds 5
                    --exit-runs 5 --many-sessions 20); shift ;;
    *) args+=("$1"); shift ;;
  esac
done

for tool in sshd ssh websocketd script; do
  command -v "$tool" >/dev/null || [[ -x "/usr/sbin/$tool" ]] || {
    echo "bench: $tool is missing; run scripts/install-deps.sh" >&2; exit 1; }
done

cd "$root"
scripts/configure-release.sh >&2
cmake --build --preset release -j "${BENCH_BUILD_JOBS:-3}" --target WholePathBench QuorlinBenchHost >&2

bench="$root/build/release/Benchmarks/WholePath/WholePathBench"
if [[ -n "$out" ]]; then
  "$bench" "${args[@]}" | tee "$out"
else
  "$bench" "${args[@]}"
fi
