#!/usr/bin/env python3
"""2D Gaussian fits: pinpoint against Cpufit on the same simulated spots, same process, same cores.

Spots: roisize 7, integrated symmetric Gaussian, sigma 1.3 px, I = 2000 photons, bg = 10 per pixel,
positions uniform within a pixel of the ROI centre, Poisson noise, fixed seed. Both fitters run
Poisson maximum likelihood, at most 20 iterations.

    fixed sigma  pinpoint Gauss2D_ComputeMLE (x, y, I, bg; its records carry the CRLB) and the XYIBg
                 PSF (PSF_ComputeMLEResults) against Cpufit's GAUSS_2D with the width held at 1.3
    free sigma   pinpoint's XYIBgSigma PSF (PSF_ComputeMLEResults) against Cpufit's GAUSS_2D with all
                 five parameters free

Cpufit runs one fit after another in a call, so on several cores the batch is split into chunks fitted
by as many Python threads (ctypes releases the GIL during the call). Cpufit's start (centroid, border
mean, peak minus border, width 1.3) is computed before the clock starts; pinpoint computes its own
start inside the timed call. Cpufit's tolerance is 1e-4 (its documented default).

The cases are timed in turn, round after round (--rounds, at least 0.5 s each); each rate is the
median of its rounds. Cores used: CPU time of the process / wall time over a case's rounds.

Accuracy: std of x over the spots divided by the CRLB of x at the true parameters (pinpoint's Fisher
matrix of the pixel-integrated model the spots were drawn from), for both fitters.

usage: fits.py --cpufit /path/libCpufit.so [--threads N] [--spots 100000] [--rounds 5]
Threads: the process is expected to run pinned (taskset) to N cores; oneTBB sizes its pool from that.
Prints one JSON line per case.
"""
import argparse
import ctypes
import json
import os
import statistics
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import pinpoint
from pinpoint import psf as ppsf
from pinpoint._native import call
from pinpoint.results import ESTIMATION_RESULT4, fit_result_dtype
from measure import cpu_seconds

ROI, SIGMA, INTENSITY, BACKGROUND = 7, 1.3, 2000.0, 10.0
MAX_IT, LAMBDA, TOLERANCE = 20, 0.1, 1e-4
GAUSS_2D, MLE = 1, 1


def simulate(n, seed=1):
    rng = np.random.default_rng(seed)
    c = (ROI - 1) / 2
    theta = np.empty((n, 4), np.float32)
    theta[:, :2] = c + rng.uniform(-1, 1, (n, 2))
    theta[:, 2:] = INTENSITY, BACKGROUND
    with ppsf.gauss_xyibg(ROI, SIGMA) as p:
        ev = p.expected_value(theta)
        crlb = p.crlb(np.array([[c, c, INTENSITY, BACKGROUND]], np.float32))[0]
    with ppsf.gauss_xyibgsigma(ROI, SIGMA) as p:
        t5 = np.array([[c, c, INTENSITY, BACKGROUND, SIGMA]], np.float32)
        crlb5 = p.crlb(t5)[0]
    samples = rng.poisson(ev).astype(np.float32)
    return theta, samples, crlb, crlb5


def timed_round(run, min_seconds=0.5):
    """Fits per second of `run` (which returns the fits it did) called for at least min_seconds."""
    count, t0 = 0, time.perf_counter()
    while True:
        count += run()
        dt = time.perf_counter() - t0
        if dt >= min_seconds:
            return count / dt


class Cpufit:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        f = self.lib.cpufit
        f.restype = ctypes.c_int
        f.argtypes = [ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                      ctypes.c_void_p, ctypes.c_float, ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                      ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                      ctypes.c_void_p, ctypes.c_void_p]
        self.lib.cpufit_get_last_error.restype = ctypes.c_char_p

    @staticmethod
    def start(samples):
        n = len(samples)
        s = samples.reshape(n, ROI, ROI).astype(np.float64)
        border = np.concatenate([s[:, 0, :], s[:, -1, :], s[:, 1:-1, 0], s[:, 1:-1, -1]], axis=1)
        off = border.mean(axis=1)
        w = np.clip(s - off[:, None, None], 0, None)
        tot = w.sum(axis=(1, 2)) + 1e-9
        idx = np.arange(ROI)
        x = (w.sum(axis=1) * idx).sum(axis=1) / tot
        y = (w.sum(axis=2) * idx).sum(axis=1) / tot
        amp = s.reshape(n, -1).max(axis=1) - off
        p = np.stack([amp, x, y, np.full(n, SIGMA), off], axis=1).astype(np.float32)
        return np.ascontiguousarray(p)

    def fit(self, data, initial, mask, out, states, chi, its, lo, hi):
        lo, hi = int(lo), int(hi)
        n = hi - lo
        fs, ps = 4 * ROI * ROI, 4 * 5
        r = self.lib.cpufit(n, ROI * ROI, data.ctypes.data + lo * fs, None, GAUSS_2D,
                            initial.ctypes.data + lo * ps, TOLERANCE, MAX_IT, mask.ctypes.data, MLE,
                            0, None, out.ctypes.data + lo * ps, states.ctypes.data + lo * 4,
                            chi.ctypes.data + lo * 4, its.ctypes.data + lo * 4)
        if r != 0:
            raise RuntimeError(self.lib.cpufit_get_last_error().decode())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cpufit", required=True)
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--spots", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    threads = a.threads
    n = a.spots
    theta, samples, crlb, crlb5 = simulate(n)
    truth_x = theta[:, 0]

    def report(case, who, rate, xs, iters, crlb_x, extra=None):
        d = {"case": case, "fitter": who, "threads": threads, "spots": n,
             "fits_per_s": rate[0], "fits_per_s_min": rate[1], "fits_per_s_max": rate[2],
             "cores_used": rate[3],
             "iterations": float(np.mean(iters)),
             "x_bias": float(np.mean(xs - truth_x)),
             "x_std_over_crlb": float(np.std(xs - truth_x) / crlb_x)}
        if extra:
            d.update(extra)
        print(json.dumps(d), flush=True)

    # Every case is a (run, report) pair; the cases are timed in turn, round after round, so a
    # change of the machine's load during the run falls on all of them alike.
    cases = []

    # pinpoint, fixed sigma: the batch fit with CRLB
    records = np.zeros(n, ESTIMATION_RESULT4)

    def pp_fixed():
        call("Gauss2D_ComputeMLE", samples.ctypes.data, records.ctypes.data, n, None, SIGMA, ROI,
             MAX_IT, LAMBDA, False, None, 0)
        return n
    cases.append((pp_fixed, lambda rate: report(
        "fixed_sigma", "pinpoint Gauss2D_ComputeMLE", rate, records["estimate"][:, 0],
        records["iterations"], crlb[0])))

    psfs = []
    for factory, case, cr in ((ppsf.gauss_xyibg, "fixed_sigma", crlb),
                              (ppsf.gauss_xyibgsigma, "free_sigma", crlb5)):
        p = factory(ROI, SIGMA)
        psfs.append(p)
        res = np.zeros(n, fit_result_dtype(p.theta_size))
        roipos = np.zeros((n, 2), np.int32)

        def pp_psf(p=p, res=res, roipos=roipos):
            with p._handle.use() as h:
                call("PSF_ComputeMLEResults", h, n, samples.ctypes.data, None, roipos.ctypes.data,
                     None, MAX_IT, LAMBDA, res.ctypes.data, None, 0)
            return n

        def pp_report(rate, p=p, res=res, case=case, cr=cr):
            extra = {}
            if p.theta_size == 5:
                extra["sigma_mean"] = float(np.mean(res["estimate"][:, p.index("sigma")]))
            report(case, f"pinpoint PSF {'XYIBgSigma' if p.theta_size == 5 else 'XYIBg'}", rate,
                   res["estimate"][:, 0], res["iterations"], cr[0], extra)
        cases.append((pp_psf, pp_report))

    cf = Cpufit(a.cpufit)
    initial = Cpufit.start(samples)
    data = np.ascontiguousarray(samples.reshape(n, -1))
    chunks = max(1, threads * 4) if threads > 1 else 1
    bounds = np.linspace(0, n, chunks + 1).astype(int)
    pool = ThreadPoolExecutor(max_workers=threads) if threads > 1 else None
    for case, mask in (("fixed_sigma", [1, 1, 1, 0, 1]), ("free_sigma", [1, 1, 1, 1, 1])):
        mask = np.array(mask, np.int32)
        out = np.zeros((n, 5), np.float32)
        states = np.zeros(n, np.int32)
        chi = np.zeros(n, np.float32)
        its = np.zeros(n, np.int32)
        buffers = (mask, out, states, chi, its)

        def cpufit_run(b=buffers):
            if pool is None:
                cf.fit(data, initial, *b, 0, n)
            else:
                list(pool.map(lambda i: cf.fit(data, initial, *b, bounds[i], bounds[i + 1]),
                              range(chunks)))
            return n

        def cpufit_report(rate, b=buffers, case=case):
            mask, out, states, _, its = b
            cr = (crlb if mask[3] == 0 else crlb5)[0]
            ok = states == 0
            report(case, "Cpufit GAUSS_2D " + ("width fixed" if mask[3] == 0 else "5 free"), rate,
                   out[:, 1], its, cr,
                   {"converged": float(ok.mean()), "sigma_mean": float(out[:, 3].mean()),
                    "x_std_over_crlb_converged": float(np.std((out[:, 1] - truth_x)[ok]) / cr)})
        cases.append((cpufit_run, cpufit_report))

    rates = [[] for _ in cases]
    cpu = [0.0 for _ in cases]
    wall = [0.0 for _ in cases]
    for run, _ in cases:  # warm-up: first touch of the buffers, the pools' threads
        run()
    for _ in range(a.rounds):
        for i, (run, _) in enumerate(cases):
            c0, t0 = cpu_seconds(), time.perf_counter()
            rates[i].append(timed_round(run))
            cpu[i] += cpu_seconds() - c0
            wall[i] += time.perf_counter() - t0
    for i, (_, rep) in enumerate(cases):
        rep((statistics.median(rates[i]), min(rates[i]), max(rates[i]), cpu[i] / wall[i]))
    for p in psfs:
        p.close()


if __name__ == "__main__":
    main()
