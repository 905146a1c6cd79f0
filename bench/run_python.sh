#!/usr/bin/env bash
# Installs the Python package from the working tree (build-py/venv, as scripts/test_python.sh does)
# and runs bench/python_mle.py: PSF.mle against the C path it calls, one thread to all cores.
# Extra arguments go to the script (e.g. --threads 1,15 --rounds 3).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=$("$root/python/install.sh" | tail -n 1)
"$python" "$root/bench/python_mle.py" "$@"
