#!/usr/bin/env python3
"""Picasso's localization of a movie in a warm process: identify, get_spots, gaussmle, as a script
that uses it would run them, timed after a warm-up on the first frames (numba's compilation and the
movie's pages in the cache are not counted).

Runs in the benchmark's own venv with Picasso installed (bench/peers/run_peers.sh makes it); only
Picasso's public functions are used. The net-gradient threshold is the one of a list that gives the
best Jaccard index on the first 100 frames (pinpoint.evaluate against the truth), so Picasso runs at
its best setting for this movie; box 7, camera baseline/sensitivity/gain from the command line,
gaussmle with its documented defaults for the localize path (eps 0.001, 100 iterations), free
sigma ("sigma", one width, the closest to pinpoint's symmetric model), on all threads
(gaussmle_async).

Prints one JSON line: frames/s, wall seconds, cores used ((user + sys) / wall of this process during
the timed run), and the evaluation against the truth. Writes the localizations (frame, x, y) as .npz.

usage: picasso_localize.py MOVIE TRUTH_CSV --baseline 100 --sensitivity 1 --gain 1 [--gradient G]
       [--out locs.npz]
"""
import argparse
import json
import time
import warnings

import numpy as np

warnings.filterwarnings("ignore")

from picasso import gaussmle, io, localize  # noqa: E402

import pinpoint  # noqa: E402  (the evaluation only, outside the timed run)
from measure import cpu_seconds  # noqa: E402

BOX, EPS, MAX_IT, METHOD = 7, 1e-3, 100, "sigma"


def run(movie, camera, gradient, frame_bounds=None):
    ids = localize.identify(movie, gradient, BOX, frame_bounds=frame_bounds, threaded=True,
                            return_info=False)
    spots = localize.get_spots(movie, ids, BOX, camera)
    current, thetas, crlbs, lls, its = gaussmle.gaussmle_async(spots, EPS, MAX_IT, method=METHOD)
    while current[0] < len(spots):
        time.sleep(0.001)
    locs = gaussmle.locs_from_fits(ids, thetas, crlbs, lls, its, BOX)
    return locs


def table(locs):
    t = np.zeros(len(locs), [("frame", np.int32), ("x", np.float32), ("y", np.float32)])
    t["frame"], t["x"], t["y"] = locs["frame"], locs["x"], locs["y"]
    return t


def truth_table(path):
    d = np.genfromtxt(path, delimiter=",", names=True)
    t = np.zeros(len(d), [("frame", np.int32), ("x", np.float32), ("y", np.float32),
                          ("z", np.float32), ("photons", np.float32)])
    for f in t.dtype.names:
        t[f] = d[f]
    return t


def evaluation(locs, truth, frames=None):
    t = table(locs)
    tr = truth if frames is None else truth[truth["frame"] < frames]
    r = pinpoint.evaluate(t, tr, radius=1.5)
    m = r.loc_match >= 0
    dx = float(np.mean(t["x"][m] - tr["x"][r.loc_match[m]])) if m.any() else float("nan")
    dy = float(np.mean(t["y"][m] - tr["y"][r.loc_match[m]])) if m.any() else float("nan")
    return {"localizations": int(r.num_localizations), "jaccard": float(r.jaccard),
            "recall": float(r.recall), "precision": float(r.precision),
            "rmse_lateral_px": float(r.rmse_lateral), "mean_dx_px": dx, "mean_dy_px": dy}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("movie")
    ap.add_argument("truth")
    ap.add_argument("--baseline", type=float, default=0)
    ap.add_argument("--sensitivity", type=float, default=1)
    ap.add_argument("--gain", type=float, default=1)
    ap.add_argument("--gradient", type=float, default=0, help="0: the best of a list on 100 frames")
    ap.add_argument("--out", default="")
    a = ap.parse_args()
    camera = {"Baseline": a.baseline, "Sensitivity": a.sensitivity, "Gain": a.gain, "QE": 1,
              "Pixelsize": 100}
    movie, _ = io.load_movie(a.movie)
    n_frames = len(movie)
    truth = truth_table(a.truth)

    # warm-up (compilation), and the threshold on the first 100 frames
    best = None
    for g in ([a.gradient] if a.gradient else [100, 150, 200, 300, 500, 750, 1000, 2000, 5000]):
        locs = run(movie, camera, g, frame_bounds=(0, 99))
        j = evaluation(locs, truth, frames=100)["jaccard"]
        if best is None or j > best[1]:
            best = (g, j)
    gradient = best[0]

    c0, t0 = cpu_seconds(), time.perf_counter()
    locs = run(movie, camera, gradient)
    wall = time.perf_counter() - t0
    cpu = cpu_seconds() - c0
    out = {"tool": "picasso warm (identify + get_spots + gaussmle_async)", "frames": n_frames,
           "gradient": gradient, "wall_s": wall, "frames_per_s": n_frames / wall,
           "cores_used": cpu / wall}
    out.update(evaluation(locs, truth))
    if a.out:
        np.savez(a.out, **{k: table(locs)[k] for k in ("frame", "x", "y")})
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
