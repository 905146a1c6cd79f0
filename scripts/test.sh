#!/usr/bin/env bash
# Builds pinpoint from nothing and runs every test.
#
#   scripts/test.sh          host build (device emulated on the CPU): all C++ tests, the exported-
#                            symbol check, and the Python package's tests
#   scripts/test.sh --all    additionally: the whole suite under AddressSanitizer + UBSan, the queue
#                            tests under ThreadSanitizer, the fit tests with the device threads'
#                            one-lane per-spot code, the benchmarks (built, not timed), and the
#                            cuda build when nvcc exists (its device tests skip without a GPU)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
pinpoint_install_deps

jobs=${PINPOINT_JOBS:-$(nproc)}
all=false
[[ ${1:-} == "--all" ]] && all=true

run_preset() {  # preset, build target ("all" for everything), extra ctest arguments...
  local preset=$1 target=$2; shift 2
  echo "=== $preset build ==="
  cmake --preset "$preset" -S "$root" > /dev/null
  cmake --build "$root/build/$preset" -j "$jobs" --target $target  # targets separated by spaces
  echo "=== $preset tests ==="
  (cd "$root/build/$preset" && ctest --output-on-failure --no-tests=error -j "$jobs" "$@")
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

run_preset host all
if [[ -x "$root/scripts/test_python.sh" ]]; then
  "$root/scripts/test_python.sh"
fi

if $all; then
  # Under the sanitizers the statistical accuracy tests (thousands of fits of pupil-function
  # spots, run in the host build above) only repeat code paths the other tests cover, at minutes
  # each.
  run_preset asan all -E "^(BeadCalibration\.(SplineFitsPupilSpotsAtTheBound|GaussianFitsOfPupilSpotsHaveTheExpectedZErrors)|SplineAccuracy\.ReachesTheBoundsWithoutZBiasOnPupilData)$"
  run_preset tsan test_queue -L queue
  run_preset one-lane "test_psf test_estimation" -L "psf|estimation"
  # The benchmarks build on the host build's library and objects (a bench preset build would
  # compile the whole library once more).
  echo "=== bench build ==="
  cmake -S "$root" -B "$root/build/host" -DPINPOINT_BUILD_BENCHMARKS=ON > /dev/null
  cmake --build "$root/build/host" -j "$jobs"
  nvcc_path=$(command -v nvcc || true)
  [[ -n $nvcc_path ]] || [[ ! -x /usr/local/cuda/bin/nvcc ]] || nvcc_path=/usr/local/cuda/bin/nvcc
  if [[ -n $nvcc_path ]]; then
    run_preset cuda all
  else
    echo "=== cuda build skipped: nvcc not found ==="
  fi
fi
echo "=== all tests passed ==="
