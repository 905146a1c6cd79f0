#!/usr/bin/env bash
# Builds pinpoint and runs its demo on a built-in example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
pinpoint_install_deps
cmake --preset host -S "$root" > /dev/null
cmake --build "$root/build/host" -j "${PINPOINT_JOBS:-$(nproc)}" --target pinpoint_demo_c
"$root/build/host/examples/pinpoint_demo_c"
