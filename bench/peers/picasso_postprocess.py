#!/usr/bin/env python3
"""Picasso's post-processing on the simulated DNA-PAINT table of dnapaint_table.py, in one warm
process: undrift (RCC), aim, link and nena, each timed (wall, and cores used = (user + sys) / wall),
each after a warm-up call on the first tenth of the table (numba compilation not counted), with the
accuracy each leaves:

    rcc, aim   RMS over the frames of (estimated - true drift), the mean difference removed (the
               tools anchor the curve differently), nm at 100 nm pixels
    link       binding events found against the truth's (at most one dark frame inside an event)
    nena       the precision found against the simulated 5 nm

Runs in the benchmark's venv with Picasso installed; only its public functions are used.

usage: picasso_postprocess.py TABLE.npz [--segment 2000] [--link-radius 0.25] [--max-dark 1]
Prints one JSON line per step.
"""
import argparse
import json
import warnings

import numpy as np
import pandas as pd

warnings.filterwarnings("ignore")

from picasso import aim, postprocess  # noqa: E402
from measure import timed, drift_error_nm  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("table")
    ap.add_argument("--segment", type=int, default=2000)
    ap.add_argument("--link-radius", type=float, default=0.25)
    ap.add_argument("--max-dark", type=int, default=1)
    a = ap.parse_args()
    d = np.load(a.table)
    n = len(d["frame"])
    frames = int(d["frames"])
    locs = pd.DataFrame({"frame": d["frame"].astype(np.uint32), "x": d["x"], "y": d["y"],
                         "photons": np.full(n, 2000, np.float32), "sx": np.full(n, 1.3, np.float32),
                         "sy": np.full(n, 1.3, np.float32), "bg": np.full(n, 10, np.float32),
                         "lpx": np.full(n, float(d["sigma"]), np.float32),
                         "lpy": np.full(n, float(d["sigma"]), np.float32)})
    info = [{"Width": int(d["width"]), "Height": int(d["height"]), "Frames": frames,
             "Pixelsize": 100.0}]
    small = locs[locs["frame"] < frames // 10].reset_index(drop=True)
    small_info = [dict(info[0], Frames=frames // 10)]
    tx, ty = d["drift_x"], d["drift_y"]

    def out(step, wall, cores, **acc):
        r = {"tool": "picasso", "step": step, "localizations": n, "wall_s": wall,
             "cores_used": cores}
        r.update(acc)
        print(json.dumps(r), flush=True)

    postprocess.undrift(small, small_info, a.segment // 10, display=False)
    (drift, _), wall, cores = timed(lambda: postprocess.undrift(locs, info, a.segment,
                                                                display=False))
    out("rcc", wall, cores, segment_frames=a.segment,
        drift_rms_error_nm=drift_error_nm(drift["x"], drift["y"], tx, ty))

    aim.aim(small, small_info, segmentation=a.segment // 10)
    (_, _, drift), wall, cores = timed(lambda: aim.aim(locs, info, segmentation=a.segment))
    out("aim", wall, cores, segment_frames=a.segment,
        drift_rms_error_nm=drift_error_nm(drift["x"], drift["y"], tx, ty))

    postprocess.link(small, small_info, r_max=a.link_radius, max_dark_time=a.max_dark)
    linked, wall, cores = timed(lambda: postprocess.link(locs, info, r_max=a.link_radius,
                                                         max_dark_time=a.max_dark))
    out("link", wall, cores, events=int(len(linked)), true_events=int(d["events_dark1"]),
        radius_px=a.link_radius, max_dark=a.max_dark)

    postprocess.nena(small, small_info)
    (_, s), wall, cores = timed(lambda: postprocess.nena(locs, info))
    out("nena", wall, cores, precision_nm=float(s) * 100, true_nm=float(d["sigma"]) * 100)


if __name__ == "__main__":
    main()
