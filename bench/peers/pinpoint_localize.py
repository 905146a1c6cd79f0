#!/usr/bin/env python3
"""pinpoint.localize on a movie held in memory: the CPU path (cuda=False) and the device's
localization queue (cuda=True; in a host build of the library the device is emulated on the CPU,
so this measures the queue's path, not a GPU). Camera offset and gain as given, sigma measured
from the movie as the tool does by default. Each way runs once to warm up on the first 100 frames,
then is timed on the whole movie. Cores used = (user + sys) / wall of this process over the run.

Also evaluates a table written by another tool (--picasso-hdf5, Picasso's locs file; or .npz with
frame, x, y) against the truth with the same evaluation, so every figure is paired the same way.

usage: pinpoint_localize.py MOVIE TRUTH_CSV --offset 100 --gain 1 [--ways cpu,queue]
       [--evaluate FILE ...]
Prints one JSON line per way.
"""
import argparse
import json
import time

import numpy as np

import pinpoint
from measure import cpu_seconds


def truth_table(path):
    d = np.genfromtxt(path, delimiter=",", names=True)
    t = np.zeros(len(d), [("frame", np.int32), ("x", np.float32), ("y", np.float32),
                          ("z", np.float32), ("photons", np.float32)])
    for f in t.dtype.names:
        t[f] = d[f]
    return t


def evaluation(frame, x, y, truth):
    t = np.zeros(len(frame), [("frame", np.int32), ("x", np.float32), ("y", np.float32)])
    t["frame"], t["x"], t["y"] = frame, x, y
    r = pinpoint.evaluate(t, truth, radius=1.5)
    m = r.loc_match >= 0
    return {"localizations": int(r.num_localizations), "jaccard": float(r.jaccard),
            "recall": float(r.recall), "precision": float(r.precision),
            "rmse_lateral_px": float(r.rmse_lateral),
            "mean_dx_px": float(np.mean(t["x"][m] - truth["x"][r.loc_match[m]])),
            "mean_dy_px": float(np.mean(t["y"][m] - truth["y"][r.loc_match[m]]))}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("movie")
    ap.add_argument("truth")
    ap.add_argument("--offset", type=float, default=0)
    ap.add_argument("--gain", type=float, default=1)
    ap.add_argument("--ways", default="cpu,queue")
    ap.add_argument("--evaluate", nargs="*", default=[])
    a = ap.parse_args()
    truth = truth_table(a.truth)
    for path in a.evaluate:
        if path.endswith(".npz"):
            d = np.load(path)
            frame, x, y = d["frame"], d["x"], d["y"]
        else:
            import h5py
            with h5py.File(path, "r") as f:
                d = f["locs"][...]
            frame, x, y = d["frame"], d["x"], d["y"]
        out = {"tool": "evaluate " + path}
        out.update(evaluation(frame, x, y, truth))
        print(json.dumps(out), flush=True)
    if not a.ways:
        return
    movie = np.ascontiguousarray(pinpoint.io.read_movie(a.movie))
    n = len(movie)
    camera = pinpoint.Camera(offset=a.offset, gain=a.gain)
    for way in a.ways.split(","):
        cuda = way == "queue"
        pinpoint.localize(movie[:100], camera=camera, cuda=cuda)
        c0, t0 = cpu_seconds(), time.perf_counter()
        locs = pinpoint.localize(movie, camera=camera, cuda=cuda)
        wall = time.perf_counter() - t0
        cpu = cpu_seconds() - c0
        out = {"tool": f"pinpoint.localize(cuda={cuda})" + (" emulated device queue" if cuda else ""),
               "frames": n, "wall_s": wall, "frames_per_s": n / wall, "cores_used": cpu / wall}
        out.update(evaluation(locs["frame"], locs["x"], locs["y"], truth))
        print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
