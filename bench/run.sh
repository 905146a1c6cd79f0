#!/usr/bin/env bash
# Builds the benchmarks (the `bench` preset: build/bench) and runs them; the raw figures go to
# build/bench/fit.json and the tables of bench/README.md are printed from them.
# Every case runs 3 times and the tables show the medians (the machine may be shared). Extra
# arguments go to the benchmark program (e.g. --benchmark_filter=Gauss2D).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
pinpoint_install_deps
cmake --preset bench -S "$root" > /dev/null
cmake --build "$root/build/bench" -j "${PINPOINT_JOBS:-$(nproc)}" --target pinpoint_bench_fit
"$root/build/bench/bench/pinpoint_bench_fit" --benchmark_out="$root/build/bench/fit.json" \
  --benchmark_out_format=json \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@"
python3 "$root/bench/summarize.py" "$root/build/bench/fit.json"
