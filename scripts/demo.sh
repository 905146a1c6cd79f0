#!/usr/bin/env bash
# Builds pinpoint and its Python package, then runs the demo: simulated Poisson spots with known
# positions, fitted on the host and the device path, precision against the Cramer-Rao bound.
# Arguments go to examples/demo.py (--spots N, --roisize R, --seed S).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
echo "building pinpoint and its Python package into build-py/ ..."
python=$("$root/python/install.sh" | tail -n 1)
"$python" "$root/examples/demo.py" "$@"
