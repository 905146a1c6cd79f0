#!/usr/bin/env python3
"""PSF.mle against the C path it calls, from one thread to all cores.

Run through bench/run_python.sh (it installs the package from the working tree first). For every
thread count a fresh process, pinned to that many cores (oneTBB sizes its worker pool from the
affinity mask when it starts), fits batches of simulated spots three ways:

    C path        one call of PSF_ComputeMLEResults on arrays prepared beforehand: the library's rate
    PSF.mle       the binding's fit: argument checks, the result array, the same library call
    numpy bounds  PSF.mle as it was before the library computed the records: PSF_ComputeMLE, then
                  the Fisher matrices, their inversion in numpy, the expected images and the
                  log-likelihood in numpy

Spots as in the C++ fit benchmarks: I = 2000, bg = 10, sigma = 1.3 px, within a pixel of the ROI
centre (XYZIBg: z in [-0.2, 0.2]), at most 20 iterations, damping 0.1. The three ways are timed in
turn, round after round, and each figure is the median of the rounds.

usage: python_mle.py [--threads 1,2,4,8,15] [--spots 10000] [--rounds 5] [--seconds 0.3]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

SIGMA, INTENSITY, BACKGROUND = 1.3, 2000.0, 10.0
CALIBRATION = [1.3, -0.2, 0.5, 0.0, 1.3, 0.2, 0.5, 0.0]
MAX_ITERATIONS, LAMBDA = 20, 0.1


def simulate(pinpoint, psf, n, rng):
    centre = (psf.roisize - 1) / 2
    theta = np.empty((n, psf.theta_size), np.float32)
    theta[:, :2] = centre + rng.uniform(-1, 1, (n, 2))
    if psf.theta_size == 5:
        theta[:, 2] = rng.uniform(-0.2, 0.2, n)
    theta[:, -2:] = INTENSITY, BACKGROUND
    return rng.poisson(psf.expected_value(theta)).astype(np.float32)


def c_path(psf, samples):
    """The library's own rate: one call on arrays made beforehand."""
    from pinpoint._native import call
    from pinpoint.results import fit_result_dtype
    n = len(samples)
    results = np.zeros(n, fit_result_dtype(psf.theta_size))
    roipos = np.zeros((n, 2), np.int32)

    def run():
        with psf._handle.use() as p:
            call("PSF_ComputeMLEResults", p, n, samples.ctypes.data, None, roipos.ctypes.data,
                 None, MAX_ITERATIONS, LAMBDA, results.ctypes.data, None, 0)
    return run


def numpy_bounds(psf, samples):
    """The fit with the records assembled in numpy, as PSF.mle did before."""
    from pinpoint._native import call
    from pinpoint.results import crlb_from_fisher, result_dtype
    n = len(samples)

    def run():
        theta = np.zeros((n, psf.theta_size), np.float32)
        iterations = np.zeros(n, np.int32)
        roipos = np.zeros((n, 2), np.int32)
        with psf._handle.use() as p:
            call("PSF_ComputeMLE", p, n, samples.ctypes.data, None, roipos.ctypes.data, None,
                 theta.ctypes.data, iterations.ctypes.data, MAX_ITERATIONS, LAMBDA, None, 0)
        results = np.zeros(n, result_dtype(psf.theta_size))
        results["estimate"], results["iterations"] = theta, iterations
        results["crlb"] = crlb_from_fisher(psf.fisher_matrix(theta))
        m = np.maximum(psf.expected_value(theta).reshape(n, -1).astype(np.float64), 1e-8)
        results["log_likelihood"] = (samples.reshape(n, -1) * np.log(m) - m).sum(axis=1)
    return run


def rate(run, spots, seconds):
    run()  # warm: the worker pool, first-touch of the result arrays
    calls, start = 0, time.perf_counter()
    while True:
        run()
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return calls * spots / elapsed


def measure(threads, model, roisize, spots, rounds, seconds):
    """In a process pinned to `threads` cores: fits/s of the three ways, medians of the rounds."""
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:threads])
    import pinpoint  # after the pinning: the library's pool starts on first use
    rng = np.random.default_rng(7)
    make = {"XYIBg": lambda: pinpoint.gauss_xyibg(roisize, SIGMA),
            "XYZIBg": lambda: pinpoint.gauss_xyzibg(roisize, CALIBRATION)}[model]
    with make() as psf:
        samples = simulate(pinpoint, psf, spots, rng)
        ways = {"c": c_path(psf, samples),
                "mle": lambda: psf.mle(samples, max_iterations=MAX_ITERATIONS,
                                       lev_mar_lambda=LAMBDA),
                "numpy": numpy_bounds(psf, samples)}
        figures = {name: [] for name in ways}
        for _ in range(rounds):
            for name, run in ways.items():
                figures[name].append(rate(run, spots, seconds))
    return {name: statistics.median(values) for name, values in figures.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", default=f"1,2,4,8,{len(os.sched_getaffinity(0))}")
    parser.add_argument("--spots", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=0.3)
    parser.add_argument("--cases", default="XYIBg:7,XYIBg:11,XYZIBg:9")
    parser.add_argument("--one", help=argparse.SUPPRESS)  # threads,model,roisize: child process
    args = parser.parse_args()
    if args.one:
        threads, model, roisize = args.one.split(",")
        print(json.dumps(measure(int(threads), model, int(roisize), args.spots, args.rounds,
                                 args.seconds)))
        return
    print(f"load average before: {os.getloadavg()[0]:.1f} (1 min), {os.cpu_count()} cores")
    print("| PSF | roisize | threads | C path fits/s | PSF.mle fits/s | PSF.mle / C path "
          "| numpy bounds fits/s |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
    for case in args.cases.split(","):
        model, roisize = case.split(":")
        for threads in map(int, args.threads.split(",")):
            child = subprocess.run(
                [sys.executable, __file__, "--one", f"{threads},{model},{roisize}", "--spots",
                 str(args.spots), "--rounds", str(args.rounds), "--seconds", str(args.seconds)],
                check=True, capture_output=True, text=True)
            r = json.loads(child.stdout)
            print(f"| {model} | {roisize} | {threads} | {r['c']:,.0f} | {r['mle']:,.0f} | "
                  f"{100 * r['mle'] / r['c']:.0f} % | {r['numpy']:,.0f} |", flush=True)
    print(f"load average after: {os.getloadavg()[0]:.1f} (1 min)")


if __name__ == "__main__":
    main()
