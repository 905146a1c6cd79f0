#!/usr/bin/env bash
# Builds the Python package from the working tree, installs it into its own virtual environment
# (build-py/venv) and runs its tests. scripts/test.sh runs this after the C++ tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

echo "=== python package ==="
python=$("$root/python/install.sh" | tail -n 1)

echo "=== python tests ==="
cd "$root"
"$python" -m pytest -q -p no:cacheprovider python/tests
