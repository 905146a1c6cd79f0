#!/usr/bin/env bash
# The main job on a built-in example: builds pinpoint and its command-line tool, simulates a movie
# of blinking emitters with a known truth, localizes it (on the CPU), evaluates the
# localizations against the truth and renders a super-resolution image.
#
# Files go to build/demo/ (or $PINPOINT_DEMO_DIR). The same job from Python is examples/demo.py
# (scripts/demo_python.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
pinpoint_install_deps

echo "building pinpoint and its command-line tool into build/host/ ..."
cmake --preset host -S "$root" > /dev/null
cmake --build "$root/build/host" -j "${PINPOINT_JOBS:-$(nproc)}" --target pinpoint_cli > /dev/null
pinpoint="$root/build/host/apps/pinpoint/pinpoint"
out=${PINPOINT_DEMO_DIR:-$root/build/demo}
mkdir -p "$out"

# A 256 x 256 camera (100 nm pixels) with offset 100 counts, 2 counts per photon and 1.5 counts of
# read noise; 0.1 active emitters per square micrometre, none closer than 8 pixels.
camera=(--offset 100 --gain 2 --readnoise 1.5)
echo
"$pinpoint" simulate -o "$out/movie.tif" --truth "$out/truth.csv" --width 256 --height 256 \
  --frames 1000 --density 0.1 --photons 2000 --background 10 --min-separation 8 --seed 1 "${camera[@]}"
# No --sigma: the PSF width is measured from the movie.
"$pinpoint" localize "$out/movie.tif" -o "$out/locs.hdf5" "${camera[@]}"
echo
"$pinpoint" evaluate "$out/locs.hdf5" "$out/truth.csv" --radius 1
echo
"$pinpoint" render "$out/locs.hdf5" -o "$out/render.png" --zoom 8
echo "image: $out/render.png"
