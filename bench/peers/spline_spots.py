#!/usr/bin/env python3
"""Spline fits: a spline PSF file and spots drawn from it, and pinpoint's fits of them.

The calibration: either another tool's spline file (--calibration, e.g. Picasso's
picasso_spline_calib.hdf5 from picasso_spline.py calibrate), read by pinpoint.io.load_spline, or
pinpoint's own: a z-stack of a pixel-integrated astigmatic Gaussian (sigma_x, sigma_y from 1.0 to
2.2 px across z, foci at -0.2 and +0.2 um), 17 x 17 samples (one per camera pixel) x 21 planes
from -0.5 to 0.5 um, turned into tricubic coefficients by Spline_ComputeCoefficients and written by
pinpoint.io.save_spline as DIR/calibration.hdf5 (Picasso's layout). Spots: ROI 13, x and y within a
pixel of the centre, z uniform in [-0.4, 0.4] um, I 2000, bg 10, Poisson; the spline's own
expected images, so both fitters fit the model the spots were drawn from.

pinpoint's fit: the spline PSF (Spline_CreatePSF through ctypes, used through pinpoint.psf.PSF),
PSF_ComputeMLEResults with its three z starts, at most 30 iterations; timed round after round on
the cores the process may use (taskset it to one for the per-core rate).

usage: spline_spots.py make DIR [--spots 5000] [--calibration FILE]
                                                    spots.npz in DIR (and calibration.hdf5
                                                    without --calibration)
       spline_spots.py fit DIR [--rounds 3]          one JSON line: pinpoint's rate and std/CRLB
       spline_spots.py load FILE                     one JSON line: whether pinpoint.io.load_spline
                                                     reads FILE (another tool's spline file)
"""
import argparse
import ctypes
import json
import os
import statistics
import sys
import time

import numpy as np
from math import erf, sqrt

import pinpoint
from pinpoint._native import call
from pinpoint.psf import PSF
from pinpoint.results import fit_result_dtype
from measure import cpu_seconds

ROI, SAMPLES, PLANES, Z0, DZ = 13, 17, 21, -0.5, 0.05
I, BG = 2000.0, 10.0


class SplineCalibration(ctypes.Structure):
    _fields_ = [("coefficients", ctypes.c_void_p), ("nx", ctypes.c_int32), ("ny", ctypes.c_int32),
                ("nz", ctypes.c_int32), ("zStart", ctypes.c_float), ("zStep", ctypes.c_float),
                ("samplesPerPixel", ctypes.c_int32)]


def lib():
    # the package's own library file: the same loaded library, so its PSF handles are shared
    l = ctypes.CDLL(os.path.join(os.path.dirname(pinpoint.__file__), "lib", "libpinpoint.so"))
    l.Spline_ComputeCoefficients.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                             ctypes.c_int, ctypes.c_void_p]
    l.Spline_CreatePSF.argtypes = [ctypes.POINTER(SplineCalibration), ctypes.c_int, ctypes.c_bool]
    l.Spline_CreatePSF.restype = ctypes.c_void_p
    l.GetLastErrorMessage.restype = ctypes.c_char_p
    return l


def stack():
    verf = np.vectorize(erf)
    c = np.arange(SAMPLES) - SAMPLES // 2
    out = np.zeros((PLANES, SAMPLES, SAMPLES), np.float64)
    for k in range(PLANES):
        z = Z0 + k * DZ
        sx = 1.3 * np.sqrt(1 + ((z + 0.2) / 0.4) ** 2)
        sy = 1.3 * np.sqrt(1 + ((z - 0.2) / 0.4) ** 2)
        ex = 0.5 * (verf((c + 0.5) / (sqrt(2) * sx)) - verf((c - 0.5) / (sqrt(2) * sx)))
        ey = 0.5 * (verf((c + 0.5) / (sqrt(2) * sy)) - verf((c - 0.5) / (sqrt(2) * sy)))
        out[k] = np.outer(ey, ex)
    return out.astype(np.float32)


def spline_psf(l, coefficients, z_start=Z0, z_step=DZ, f=1):
    nz, ny, nx = coefficients.shape[:3]
    cal = SplineCalibration(coefficients.ctypes.data, nx, ny, nz, z_start, z_step, f)
    p = l.Spline_CreatePSF(ctypes.byref(cal), ROI, False)
    if not p:
        raise RuntimeError(l.GetLastErrorMessage().decode())
    return PSF(p, ROI, False, f"spline roisize={ROI}")


def make(d, n, calibration=None):
    l = lib()
    if calibration:
        spline = pinpoint.io.load_spline(calibration)
        coefficients = np.ascontiguousarray(spline.coefficients)
        z_start, z_step, f = spline.z_start, spline.z_step, spline.samples_per_pixel
    else:
        s = stack()
        coefficients = np.zeros((PLANES - 1, SAMPLES - 1, SAMPLES - 1, 64), np.float32)
        if not l.Spline_ComputeCoefficients(s.ctypes.data, SAMPLES, SAMPLES, PLANES,
                                            coefficients.ctypes.data):
            raise RuntimeError(l.GetLastErrorMessage().decode())
        calibration = os.path.join(d, "calibration.hdf5")
        pinpoint.io.save_spline(calibration, coefficients, z_start=Z0, z_step=DZ,
                                samples_per_pixel=1, pixel_size=100.0)
        z_start, z_step, f = Z0, DZ, 1
    psf = spline_psf(l, coefficients, z_start, z_step, f)
    rng = np.random.default_rng(5)
    theta = np.zeros((n, 5), np.float32)
    c = (ROI - 1) / 2
    theta[:, 0] = c + rng.uniform(-1, 1, n)
    theta[:, 1] = c + rng.uniform(-1, 1, n)
    theta[:, 2] = rng.uniform(-0.4, 0.4, n)
    theta[:, 3], theta[:, 4] = I, BG
    spots = rng.poisson(psf.expected_value(theta)).astype(np.float32)
    crlb = psf.crlb(theta)
    np.savez(os.path.join(d, "spots.npz"), spots=spots, theta=theta, crlb=crlb,
             coefficients=coefficients, z_grid=np.array([z_start, z_step]), f=f,
             calibration=os.path.abspath(calibration))
    print(f"{d}: {n} spots of {calibration}; theta format {psf.theta_format}", file=sys.stderr)


def fit(d, rounds):
    l = lib()
    data = np.load(os.path.join(d, "spots.npz"))
    spots, theta, crlb = data["spots"], data["theta"], data["crlb"]
    z_start, z_step = (data["z_grid"] if "z_grid" in data else (Z0, DZ))
    psf = spline_psf(l, np.ascontiguousarray(data["coefficients"]), float(z_start), float(z_step),
                     int(data["f"]) if "f" in data else 1)
    n = len(spots)
    res = np.zeros(n, fit_result_dtype(5))
    roipos = np.zeros((n, 3), np.int32)

    def run():
        with psf._handle.use() as h:
            call("PSF_ComputeMLEResults", h, n, spots.ctypes.data, None, roipos.ctypes.data, None,
                 30, 0.1, res.ctypes.data, None, 0)
    run()
    rates = []
    c0, t0 = cpu_seconds(), time.perf_counter()
    for _ in range(rounds):
        t = time.perf_counter()
        run()
        rates.append(n / (time.perf_counter() - t))
    cores = (cpu_seconds() - c0) / (time.perf_counter() - t0)
    est = res["estimate"]
    ratio = {k: float(np.std(est[:, i] - theta[:, i]) / np.sqrt(np.mean(crlb[:, i] ** 2)))
             for i, k in enumerate("xyz")}
    print(json.dumps({"tool": "pinpoint spline", "spots": n,
                      "calibration": str(data["calibration"]) if "calibration" in data else None, "threads": len(os.sched_getaffinity(0)),
                      "fits_per_s": statistics.median(rates), "cores_used": cores,
                      "iterations": float(np.mean(res["iterations"])),
                      "std_over_crlb": ratio,
                      "z_bias_nm": float(np.mean(est[:, 2] - theta[:, 2]) * 1000)}), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["make", "fit", "load"])
    ap.add_argument("dir")
    ap.add_argument("--spots", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--calibration", help="make: the spline file to draw the spots from")
    a = ap.parse_args()
    if a.what == "load":
        try:
            s = pinpoint.io.load_spline(a.dir)
            r = {"loads": True, "shape": list(s.shape)}
        except (ValueError, TypeError, OSError) as e:
            r = {"loads": False, "error": str(e)}
        print(json.dumps(dict({"tool": "pinpoint.io.load_spline", "file": a.dir}, **r)))
        return
    os.makedirs(a.dir, exist_ok=True)
    if a.what == "make":
        make(a.dir, a.spots, a.calibration)
    else:
        fit(a.dir, a.rounds)


if __name__ == "__main__":
    main()
