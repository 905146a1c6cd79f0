#!/usr/bin/env bash
# Builds the pinpoint package from the working tree and installs it, with numpy, pytest, the
# build requirements and the optional dependencies (tifffile with imagecodecs, h5py, PyYAML, tqdm,
# Dask, hypothesis, and the movie readers nd2, pylibCZIrw (CZI; it writes them too, for the tests),
# bioio with its LIF and OME-Zarr plugins,
# zarr), into the virtual environment build-py/venv. Prints that environment's Python
# interpreter on its last line. Used by scripts/test_python.sh and scripts/demo.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
pinpoint_install_deps

venv="$root/build-py/venv"
[[ -x $venv/bin/python ]] || "$(pinpoint_python)" -m venv "$venv"
python="$venv/bin/python"
pip=("$python" -m pip --disable-pip-version-check -q)

"${pip[@]}" install numpy pytest scikit-build-core >&2
# The package's optional dependencies, so that the tests using them run rather than skip.
"${pip[@]}" install tifffile imagecodecs h5py pyyaml tqdm "dask[distributed]" hypothesis \
  nd2 pylibCZIrw bioio bioio-lif bioio-ome-zarr zarr >&2
# The build requirements are in the environment already, so the package builds against them and
# reuses its CMake build directory (build-py/<wheel tag>) from one run to the next.
echo "building the library into build-py/ (a few minutes the first time, seconds after) ..." >&2
CMAKE_BUILD_PARALLEL_LEVEL=${PINPOINT_JOBS:-$(nproc)} \
  "${pip[@]}" install --no-build-isolation --force-reinstall --no-deps "$root/python" >&2
echo "$python"
