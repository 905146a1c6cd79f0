#!/usr/bin/env bash
# Builds pinpoint and its Python package, then runs the demo: a simulated movie localized through
# the queue and evaluated against its ground truth (recall, Jaccard, RMSE against the CRLB, frames/s).
# Arguments go to examples/demo.py (--frames N, --size S, --density D, --seed S).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
echo "building pinpoint and its Python package into build-py/ ..."
python=$("$root/python/install.sh" | tail -n 1)
"$python" "$root/examples/demo.py" "$@"
