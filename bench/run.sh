#!/usr/bin/env bash
# Builds and runs the download benchmarks against nginx, curl and bsdtar on 127.0.0.1.
# Usage: bench/run.sh [apply_release arguments...]   (BUILD_DIR defaults to build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build}
for tool in nginx curl bsdtar; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "run.sh: $tool missing (scripts/deps installs it)"; exit 1; }
done
[ -d "$BUILD" ] || cmake -S . -B "$BUILD" -G Ninja
cmake --build "$BUILD" --target bench_apply_release bench_large_file
# A higher priority for the whole run (the tools it starts inherit it) when allowed, since
# the machine is shared; both sides of every ratio get the same.
NICE=()
if nice -n -10 true 2>/dev/null; then NICE=(nice -n -10); fi
"${NICE[@]}" "$BUILD/bin/bench_large_file"
"${NICE[@]}" "$BUILD/bin/bench_apply_release" "$@"
