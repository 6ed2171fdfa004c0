#!/usr/bin/env bash
# Builds and runs the download benchmarks against nginx, curl and bsdtar on 127.0.0.1:
# the one large file, the loopback apply of a whole release, and the real-link runs behind
# the latency proxy.
# Usage: bench/run.sh                       (BUILD_DIR defaults to build)
#   APPLY_ARGS="small --reps 3" LINK_ARGS="--sets small --rtts 40" bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
for tool in nginx curl bsdtar openssl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "run.sh: $tool missing (scripts/deps installs it)"; exit 1; }
done
[ -d "$BUILD" ] || cmake -S . -B "$BUILD" -G Ninja
cmake --build "$BUILD" --target bench_apply_release bench_large_file bench_real_link bench_pass_runner bench_latency_proxy
# A higher priority for the whole run (the tools it starts inherit it) when allowed, since
# the machine is shared; both sides of every ratio get the same.
NICE=()
if nice -n -10 true 2>/dev/null; then NICE=(nice -n -10); fi
echo "load before: $(uptime)"
# shellcheck disable=SC2086
"${NICE[@]}" "$BUILD/bin/bench_large_file"
# shellcheck disable=SC2086
"${NICE[@]}" "$BUILD/bin/bench_apply_release" ${APPLY_ARGS:-}
# shellcheck disable=SC2086
"${NICE[@]}" "$BUILD/bin/bench_real_link" ${LINK_ARGS:-}
echo "load after: $(uptime)"
