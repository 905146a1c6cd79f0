#!/usr/bin/env python3
"""Accuracy of the drift methods on a simulated drifting DNA-PAINT table of the size a typical
acquisition has: 1 000 binding sites over a 40 x 40 pixel field (100 nm pixels), 20 000 frames,
each site seen in a frame with probability 0.0075 (about 150 000 localizations), 5 nm (0.05 px)
precision per axis, under a smooth drift of 64 nm along x and 50 nm along y (the curves of
tests/analysis/DriftSimulation.h).

For each method and segment length, pinpoint.undrift estimates the drift; the error left is
(estimated - true drift) with its mean removed (a constant offset moves the whole table and blurs
nothing), averaged over blocks of 500 frames, then the RMS over the blocks of both axes
(sqrt(mean(ex^2 + ey^2))) in nm; the RMS over single frames is printed beside it.

usage: PYTHONPATH=python bench/drift_accuracy.py [--seed 7] [--frames 20000] [--sites 1000]
"""
import argparse
import time

import numpy as np

import pinpoint

PIXEL_NM = 100.0


def simulate(sites, frames, probability, precision, seed):
    rng = np.random.default_rng(seed)
    field = 40.0
    sx, sy = rng.uniform(2, field - 2, sites), rng.uniform(2, field - 2, sites)
    t = np.arange(frames)
    dx = 0.32 * (1 - np.cos(np.pi * t / frames))
    dy = 0.25 * np.sin(1.5 * np.pi * t / frames)
    on = rng.random((frames, sites)) < probability
    frame, site = np.nonzero(on)
    n = len(frame)
    locs = np.zeros(n, pinpoint.localization_dtype(False))
    locs["frame"] = frame
    locs["x"] = sx[site] + dx[frame] + rng.normal(0, precision, n)
    locs["y"] = sy[site] + dy[frame] + rng.normal(0, precision, n)
    locs["crlb_x"] = locs["crlb_y"] = precision
    locs["photons"] = 2000
    return locs, np.stack([dx - dx[0], dy - dy[0]], axis=1)


def errors_nm(drift, truth, block=500):
    error = drift[:, :2] - truth
    error -= error.mean(axis=0)
    frames = len(error) // block * block
    means = error[:frames].reshape(-1, block, 2).mean(axis=1)
    return (np.sqrt(np.mean(np.sum(means ** 2, axis=1))) * PIXEL_NM,
            np.sqrt(np.mean(np.sum(error ** 2, axis=1))) * PIXEL_NM)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--frames", type=int, default=20000)
    ap.add_argument("--sites", type=int, default=1000)
    ap.add_argument("--probability", type=float, default=0.0075)
    a = ap.parse_args()
    locs, truth = simulate(a.sites, a.frames, a.probability, 0.05, a.seed)
    print(f"{len(locs)} localizations, {a.sites} sites, {a.frames} frames; "
          f"drift {np.ptp(truth[:, 0]) * PIXEL_NM:.1f} nm x, {np.ptp(truth[:, 1]) * PIXEL_NM:.1f} nm y")
    print(f"{'method':8} {'segment':>8} {'500-frame means':>16} {'single frames':>14} {'seconds':>8}")
    for method, segment in [("rcc", 0), ("rcc", 1000), ("rcc", 500), ("aim", 0), ("aim", 1000),
                            ("aim", 500), ("nn", 0), ("nn", 1000)]:
        start = time.perf_counter()
        result = pinpoint.undrift(locs, method=method, segment_frames=segment)
        seconds = time.perf_counter() - start
        blocks, frames = errors_nm(result.drift, truth)
        label = segment if segment else f"{a.frames // 10} (0)"
        print(f"{method:8} {label:>8} {blocks:13.2f} nm {frames:11.2f} nm {seconds:8.2f}")


if __name__ == "__main__":
    main()
