#!/usr/bin/env bash
# The main job from Python: builds pinpoint and its Python package, simulates an sCMOS movie,
# localizes it through the queue and evaluates it against its truth (recall, Jaccard, RMSE against
# the Cramer-Rao bound, frames/s). Arguments go to examples/demo.py (--frames N, --size S,
# --density D, --seed S).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
echo "building pinpoint and its Python package into build-py/ ..."
python=$("$root/python/install.sh" | tail -n 1)
"$python" "$root/examples/demo.py" "$@"
