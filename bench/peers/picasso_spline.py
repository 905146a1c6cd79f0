#!/usr/bin/env python3
"""Spline fits in Picasso: its calibration of a simulated bead z-stack, and its fits of spots.

    calibrate DIR   simulates a bead z-stack (astigmatic pixel-integrated Gaussian beads, 21 planes
                    50 nm apart from -500 to +500 nm, 20 000 photons on 20 per pixel, baseline 100)
                    as DIR/beads.tif and calibrates it with picasso.spline.calibrate_spline (box 13,
                    the 3D model) into DIR/picasso_spline_calib.hdf5, the file both tools then use
    fit DIR         fits DIR/spots.npz (spline_spots.py) with
                    picasso.localize.fit_spots_spline(mle=True) on the CPU, timed after a warm-up
                    (numba compilation not counted), with the calibration file the spots were
                    drawn from (--calibration to name another: pinpoint's or Picasso's); one JSON
                    line

Runs in the benchmark's venv with Picasso installed; only its public functions are used.
"""
import argparse
import json
import os
import statistics
import sys
import time
import warnings

import numpy as np
from scipy.special import erf

warnings.filterwarnings("ignore")

from picasso import io, localize, spline  # noqa: E402
from measure import cpu_seconds  # noqa: E402


def bead_movie(path):
    rng = np.random.default_rng(11)
    size, beads = 128, 16
    pos = np.array([(20 + 28 * (i % 4) + rng.uniform(-0.5, 0.5),
                     20 + 28 * (i // 4) + rng.uniform(-0.5, 0.5)) for i in range(beads)])
    c = np.arange(size)
    frames = []
    for z in np.arange(-0.5, 0.5001, 0.05):
        sx = 1.3 * np.sqrt(1 + ((z + 0.2) / 0.4) ** 2)
        sy = 1.3 * np.sqrt(1 + ((z - 0.2) / 0.4) ** 2)
        img = np.full((size, size), 20.0)
        for x, y in pos:
            ex = 0.5 * (erf((c - x + 0.5) / (np.sqrt(2) * sx)) - erf((c - x - 0.5) / (np.sqrt(2) * sx)))
            ey = 0.5 * (erf((c - y + 0.5) / (np.sqrt(2) * sy)) - erf((c - y - 0.5) / (np.sqrt(2) * sy)))
            img += 20000 * np.outer(ey, ex)
        frames.append(rng.poisson(img) + 100)
    import tifffile
    tifffile.imwrite(path, np.array(frames, np.uint16))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["calibrate", "fit"])
    ap.add_argument("dir")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--calibration", help="fit: the spline file (default: the spots' own)")
    a = ap.parse_args()
    camera = {"Baseline": 100, "Sensitivity": 1, "Gain": 1, "QE": 1, "Pixelsize": 100}
    calib = os.path.join(a.dir, "picasso_spline_calib.hdf5")
    if a.what == "calibrate":
        movie_path = os.path.join(a.dir, "beads.tif")
        bead_movie(movie_path)
        movie, info = io.load_movie(movie_path)
        cal = spline.calibrate_spline(movie, info, camera, 13, 2000, 50, magnification_factor=1.0)
        io.save_spline_calibration(calib, cal)
        print(json.dumps({k: v for k, v in cal.items() if k != "coefficients"}, default=str),
              file=sys.stderr)
        return
    d = np.load(os.path.join(a.dir, "spots.npz"))
    calib = a.calibration or (str(d["calibration"]) if "calibration" in d else calib)
    cal = io.load_spline_calibration(calib)
    import os as _os
    threads = len(_os.sched_getaffinity(0))
    spots, theta, crlb = d["spots"], d["theta"], d["crlb"]
    n = len(spots)
    localize.fit_spots_spline(spots[:200], cal, mle=True, use_gpu=False)
    rates = []
    c0, t0 = cpu_seconds(), time.perf_counter()
    for _ in range(a.rounds):
        t = time.perf_counter()
        est = localize.fit_spots_spline(spots, cal, mle=True, use_gpu=False)
        rates.append(n / (time.perf_counter() - t))
    cores = (cpu_seconds() - c0) / (time.perf_counter() - t0)
    # Its 3D parameters are (amplitude, x shift, y shift, z shift, offset) in its own units and
    # origins: each is compared with the truth after an affine fit est = a + b truth, so the
    # figure is the scatter in the truth's units (px, um) whatever the tool's origin and scale.
    ratio, scale, offset = {}, {}, {}
    for i, k in ((1, "x"), (2, "y"), (3, "z")):
        t = theta[:, "xyz".index(k)].astype(np.float64)
        e = est[:, i].astype(np.float64)
        ok = np.isfinite(e)
        b, a0 = np.polyfit(t[ok], e[ok], 1)
        resid = (e[ok] - a0 - b * t[ok]) / b
        ratio[k] = float(np.std(resid) / np.sqrt(np.mean(crlb[ok, "xyz".index(k)] ** 2)))
        scale[k] = float(b)
        offset[k] = float(a0)
    print(json.dumps({"tool": "picasso fit_spots_spline(mle=True)", "spots": n, "calibration": calib,
                      "threads": threads, "fits_per_s": statistics.median(rates), "cores_used": cores,
                      "std_over_crlb": ratio, "affine_scale": scale,
                      "affine_offset": offset}), flush=True)


if __name__ == "__main__":
    main()
