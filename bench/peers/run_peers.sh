#!/bin/sh
# pinpoint against its peers on this machine, in one run: 2D fits against Cpufit, the localization
# of a simulated movie against Picasso (warm in-process pipeline and its localize command), the
# device queue (emulated in a host build) against Picasso warm, and drift (RCC, AIM), linking and
# NeNA on 10^6 localizations against Picasso's, and 3D spline fits against Picasso's. Prints the
# figures and their ratios.
#
# Not part of CI: it needs the network once, to pip-install Picasso (picassosr) into its own venv.
#
#   bench/peers/run_peers.sh [BUILD_DIR]
#
# BUILD_DIR: a Release host build of pinpoint (default build/peers; configured and built here if it
# holds no library). Environment: PEERS_DATA (movie, tables, results; default /work/benchdata),
# PICASSO_VENV (default /work/venv-picasso), CPUFIT_SRC (the Cpufit sources to build; default
# ../shared/peers/cpufit beside the checkout), PINPOINT_PYTHON (a python with numpy and h5py for
# pinpoint's package; default build-py/venv/bin/python if present, else python3), PEERS_STEPS
# (default "fits localize post spline").
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
BUILD=$(cd "$REPO" && mkdir -p "${1:-build/peers}" && cd "${1:-build/peers}" && pwd)
DATA=${PEERS_DATA:-/work/benchdata}
VENV=${PICASSO_VENV:-/work/venv-picasso}
CPUFIT_SRC=${CPUFIT_SRC:-$REPO/../shared/peers/cpufit}
CPUFIT_BUILD=$DATA/build-cpufit
STEPS=${PEERS_STEPS:-fits localize post spline}
if [ -z "${PINPOINT_PYTHON:-}" ]; then
  if [ -x "$REPO/build-py/venv/bin/python" ]; then PINPOINT_PYTHON=$REPO/build-py/venv/bin/python
  else PINPOINT_PYTHON=python3; fi
fi
mkdir -p "$DATA"
RESULTS=$DATA/peers_results.jsonl
: > "$RESULTS"
log() { printf '%s\n' "$*" >&2; }

# --- pinpoint: a Release host build and its Python package with that library -------------------
if [ ! -f "$BUILD/src/libpinpoint.so" ] || [ ! -x "$BUILD/apps/pinpoint/pinpoint" ]; then
  cmake -S "$REPO" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPINPOINT_DEVICE=host >/dev/null
  cmake --build "$BUILD" -j"$(nproc)" --target pinpoint pinpoint_cli >/dev/null
fi
PINPOINT=$BUILD/apps/pinpoint/pinpoint
PYPKG=$DATA/py
mkdir -p "$PYPKG/pinpoint"
cp -r "$REPO/python/pinpoint/." "$PYPKG/pinpoint/"
mkdir -p "$PYPKG/pinpoint/lib"
cp "$BUILD/src/libpinpoint.so" "$PYPKG/pinpoint/lib/"
PP() { PYTHONPATH=$PYPKG "$PINPOINT_PYTHON" "$@"; }

# --- the peers: Cpufit built from its sources, Picasso in its own venv ---------------------------
if [ ! -f "$CPUFIT_BUILD/Cpufit/libCpufit.so" ]; then
  cmake -S "$CPUFIT_SRC" -B "$CPUFIT_BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$CPUFIT_BUILD" -j"$(nproc)" --target Cpufit >/dev/null
fi
if [ ! -x "$VENV/bin/python" ]; then
  python3 -m venv "$VENV"
  "$VENV/bin/pip" install -q picassosr
fi
# Picasso reads its settings from ~/.picasso/config.yaml; give it all cores (its default is a
# fraction of them) without touching the user's own configuration.
PHOME=$DATA/picasso_home
mkdir -p "$PHOME/.picasso"
echo "CPU utilization: 1.0" > "$PHOME/.picasso/config.yaml"
PICASSO() { HOME=$PHOME PYTHONPATH=$PYPKG "$VENV/bin/python" "$@"; }
PICASSO_VERSION=$("$VENV/bin/python" -c "import importlib.metadata as m; print(m.version('picassosr'))" 2>/dev/null)

# --- the machine ---------------------------------------------------------------------------------
CPU_MODEL=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
# the instruction-set target the library's host kernels chose at run time (where it reports one)
TARGET=$(PP -c '
import ctypes, os, pinpoint
l = ctypes.CDLL(os.path.join(os.path.dirname(pinpoint.__file__), "lib", "libpinpoint.so"))
f = getattr(l, "GetHostTarget", None)
if f is None:
    print("not reported")
else:
    f.restype = ctypes.c_char_p
    print(f().decode())' 2>/dev/null || echo "not reported")
# the commit of the sources the build was made from (a COMMIT file beside an exported tree, else git)
SRC=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD/CMakeCache.txt" 2>/dev/null)
SRC=${SRC:-$REPO}
if [ -f "$SRC/COMMIT" ]; then COMMIT=$(cat "$SRC/COMMIT")
else COMMIT=$(git -C "$SRC" rev-parse --short HEAD 2>/dev/null || echo unknown); fi
printf '{"machine": {"nproc": %s, "cpu": "%s", "load_start": "%s", "date": "%s", "commit": "%s", "picasso": "%s", "target": "%s"}}\n' \
  "$(nproc)" "$CPU_MODEL" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(date -u '+%Y-%m-%d %H:%M UTC')" \
  "$COMMIT" "$PICASSO_VERSION" "$TARGET" >> "$RESULTS"

# idlest_cpu: the CPU with the most idle time over half a second (the one-core runs are pinned to
# it: on a shared machine some cores are busier than others)
idlest_cpu() {
  "$PINPOINT_PYTHON" -c '
import time
def idle():
    return {l.split()[0][3:]: int(l.split()[4]) for l in open("/proc/stat") if l.startswith("cpu") and l[3].isdigit()}
a = idle(); time.sleep(0.5); b = idle()
print(max(b, key=lambda c: b[c] - a[c]))'
}

# timed CMD...: wall, user and sys of a command as a JSON line with the given tool name
timed() {
  name=$1; shift
  /usr/bin/time -f "%e %U %S" -o "$DATA/time.txt" "$@" > "$DATA/last.log" 2>&1
  read -r wall user sys < "$DATA/time.txt"
  printf '{"tool": "%s", "wall_s": %s, "user_s": %s, "sys_s": %s}\n' "$name" "$wall" "$user" "$sys"
}

for step in $STEPS; do case $step in
fits)
  log "fits: all cores, then one"
  PP "$HERE/fits.py" --cpufit "$CPUFIT_BUILD/Cpufit/libCpufit.so" --threads "$(nproc)" \
     --spots 100000 --rounds 5 >> "$RESULTS"
  taskset -c "$(idlest_cpu)" env PYTHONPATH="$PYPKG" "$PINPOINT_PYTHON" "$HERE/fits.py" \
     --cpufit "$CPUFIT_BUILD/Cpufit/libCpufit.so" --threads 1 --spots 20000 --rounds 3 >> "$RESULTS"
  ;;
localize)
  MOVIE=$DATA/movie512.tif
  TRUTH=$DATA/movie512_truth.csv
  if [ ! -f "$MOVIE" ]; then
    log "simulate: 512 x 512 x 1000 frames, 50 emitters per frame"
    timed "pinpoint simulate" "$PINPOINT" simulate -o "$MOVIE" --truth "$TRUTH" --width 512 \
      --height 512 --frames 1000 --emitters 500 --duty-cycle 0.1 --offset 100 --gain 1 \
      --seed 7 >> "$RESULTS"
  fi
  log "pinpoint localize (3 runs)"
  for i in 1 2 3; do
    rm -f "$DATA/pp_locs.csv"
    line=$(timed "pinpoint localize" "$PINPOINT" localize "$MOVIE" --offset 100 --gain 1 \
           -o "$DATA/pp_locs.csv" -q)
    j=$("$PINPOINT" evaluate "$DATA/pp_locs.csv" "$TRUTH" | awk '/^jaccard/ {print $2}')
    echo "$line" | sed "s/}\$/, \"frames\": 1000, \"jaccard\": $j}/" >> "$RESULTS"
  done
  log "pinpoint.localize in Python: CPU path and the (emulated) device queue"
  PP "$HERE/pinpoint_localize.py" "$MOVIE" "$TRUTH" --offset 100 --gain 1 >> "$RESULTS"
  log "Picasso warm in-process pipeline"
  PICASSO "$HERE/picasso_localize.py" "$MOVIE" "$TRUTH" --baseline 100 --sensitivity 1 \
    --gain 1 --out "$DATA/picasso_warm.npz" 2>/dev/null | grep '^{' >> "$RESULTS"
  G=$(grep '"picasso warm' "$RESULTS" | sed 's/.*"gradient": \([0-9.]*\).*/\1/')
  log "Picasso localize command (gradient $G, no drift correction)"
  mkdir -p "$DATA/picasso_cli"
  ln -sf "$MOVIE" "$DATA/picasso_cli/movie512.tif"
  rm -f "$DATA/picasso_cli/movie512_locs.hdf5" "$DATA/picasso_cli/movie512_locs.yaml"
  line=$(cd "$DATA/picasso_cli" && export HOME="$PHOME" && timed "picasso localize command" \
         "$VENV/bin/python" -m picasso localize movie512.tif -b 7 -g "$G" -a mle -d 0 \
         -bl 100 -s 1 -ga 1 -qe 1 -px 100)
  j=$(PP "$HERE/pinpoint_localize.py" "$MOVIE" "$TRUTH" --ways "" \
      --evaluate "$DATA/picasso_cli/movie512_locs.hdf5" | sed 's/.*"jaccard": \([0-9.]*\).*/\1/')
  echo "$line" | sed "s/}\$/, \"frames\": 1000, \"jaccard\": $j}/" >> "$RESULTS"
  ;;
post)
  TABLE=$DATA/paint1m
  [ -f "$TABLE.npz" ] || PP "$HERE/dnapaint_table.py" "$TABLE" >&2
  log "post-processing: pinpoint (library), then Picasso"
  PP "$HERE/pinpoint_postprocess.py" "$TABLE.npz" --library "$BUILD/src/libpinpoint.so" >> "$RESULTS"
  PICASSO "$HERE/picasso_postprocess.py" "$TABLE.npz" 2>/dev/null | grep '^{' >> "$RESULTS"
  log "post-processing: the pinpoint commands on the table file (reading and writing included)"
  timed "pinpoint drift --method rcc" "$PINPOINT" drift "$TABLE.hdf5" -o "$DATA/pp_rcc.hdf5" \
    --method rcc --segment 2000 >> "$RESULTS"
  timed "pinpoint drift --method aim" "$PINPOINT" drift "$TABLE.hdf5" -o "$DATA/pp_aim.hdf5" \
    --method aim --segment 2000 >> "$RESULTS"
  timed "pinpoint link" "$PINPOINT" link "$TABLE.hdf5" -o "$DATA/pp_link.hdf5" --radius 0.25 \
    --max-dark 1 >> "$RESULTS"
  timed "pinpoint precision" "$PINPOINT" precision "$TABLE.hdf5" >> "$RESULTS"
  ;;
spline)
  SP=$DATA/spline
  [ -f "$SP/spots.npz" ] || PP "$HERE/spline_spots.py" make "$SP" --spots 5000 >&2
  [ -f "$SP/picasso_spline_calib.hdf5" ] || PICASSO "$HERE/picasso_spline.py" calibrate "$SP" 2>/dev/null
  log "spline fits: pinpoint and Picasso, all cores and one"
  PP "$HERE/spline_spots.py" load "$SP/picasso_spline_calib.hdf5" >> "$RESULTS"
  # the two tools run in different venvs, so they alternate, three times each way (the summary
  # takes the medians)
  for i in 1 2 3; do
    PP "$HERE/spline_spots.py" fit "$SP" >> "$RESULTS"
    PICASSO "$HERE/picasso_spline.py" fit "$SP" 2>/dev/null | grep '^{' >> "$RESULTS"
    cpu=$(idlest_cpu)
    taskset -c "$cpu" env PYTHONPATH="$PYPKG" "$PINPOINT_PYTHON" "$HERE/spline_spots.py" fit "$SP" >> "$RESULTS"
    taskset -c "$cpu" env HOME="$PHOME" PYTHONPATH="$PYPKG" "$VENV/bin/python" \
      "$HERE/picasso_spline.py" fit "$SP" 2>/dev/null | grep '^{' >> "$RESULTS"
  done
  ;;
esac; done
printf '{"machine_end": {"load_end": "%s"}}\n' "$(cut -d' ' -f1-3 /proc/loadavg)" >> "$RESULTS"
"$PINPOINT_PYTHON" "$HERE/summarize_peers.py" "$RESULTS"
