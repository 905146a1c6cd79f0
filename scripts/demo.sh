#!/usr/bin/env bash
# The main job on a built-in example: builds pinpoint and its command-line tool, simulates a movie
# of a structured sample (grids of blinking sites 20 nm apart) with a known truth, localizes it (on
# the CPU), evaluates the localizations against the truth and renders a super-resolution image in
# which the sites are resolved.
#
# Files go to build/demo/ (or $PINPOINT_DEMO_DIR). The same job from Python is examples/demo.py
# (scripts/demo_python.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
pinpoint_install_deps

echo "building pinpoint and its command-line tool into build/host/ (a few minutes the first time) ..."
cmake --preset host -S "$root" > /dev/null
pinpoint_build_with_progress "$root/build/host" -j "${PINPOINT_JOBS:-$(nproc)}" --target pinpoint_cli
pinpoint="$root/build/host/apps/pinpoint/pinpoint"
out=${PINPOINT_DEMO_DIR:-$root/build/demo}
mkdir -p "$out"

# A 40 x 40 camera (100 nm pixels) with offset 100 counts, 2 counts per photon and 1.5 counts of
# read noise, looking at a structured sample: grids of 4 x 3 binding sites 20 nm apart, 800 nm
# from one grid to the next, far below the PSF's width (sigma 130 nm). The sites blink as
# DNA-PAINT probes do: rarely on (0.2 % of the frames), for 3 frames on average.
camera=(--offset 100 --gain 2 --readnoise 1.5)
echo
"$pinpoint" simulate -o "$out/movie.tif" --truth "$out/truth.csv" --width 40 --height 40 \
  --frames 10000 --structure grid --site-spacing 20 --structure-spacing 800 --duty-cycle 0.002 \
  --on-frames 3 --photons 5000 --background 10 --seed 1 "${camera[@]}"
# The PSF width the movie was simulated with: so few sites are on in its first frames that the
# width could not be measured from them (the localizer would say so and guess 1.5 px).
"$pinpoint" localize "$out/movie.tif" -o "$out/locs.hdf5" --sigma 1.3 "${camera[@]}"
echo
"$pinpoint" evaluate "$out/locs.hdf5" "$out/truth.csv" --radius 1
echo
# 3.125 nm output pixels: each grid's 12 sites show as separate spots, 20 nm apart.
"$pinpoint" render "$out/locs.hdf5" -o "$out/render.png" --zoom 32
echo "image: $out/render.png (the sites of every grid resolved; a camera pixel is 100 nm)"
