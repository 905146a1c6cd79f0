#!/usr/bin/env python3
"""A simulated DNA-PAINT table for the post-processing comparison, with its truth.

Binding sites uniform over a 512 x 512 pixel field; each site has Poisson(84) binding events
starting uniformly over 20 000 frames, lasting a geometric number of frames (mean 3); every frame
of an event gives one localization at the site plus Gaussian noise of 0.05 px per axis (5 nm at
100 nm pixels) plus the stage drift of that frame (a smooth curve of about 2 px). About 10^6
localizations. Writes:

    OUT.hdf5    the table in pinpoint's format (pinpoint.io.save_locs), drifted
    OUT.npz     frame, x, y, photons, bg, lpx (the same table, for the other tool), and the truth:
                drift_x, drift_y per frame, the site and the event of every row, sigma, and
                events_dark1 (the events a link with at most one dark frame should find)

usage: dnapaint_table.py OUT [--sites 4000] [--frames 20000] [--seed 3]
"""
import argparse

import numpy as np

import pinpoint

WIDTH = HEIGHT = 512
SIGMA = 0.05        # px per axis
PHOTONS, BG = 2000.0, 10.0


def drift_curve(frames):
    t = np.arange(frames) / frames
    dx = 1.2 * np.sin(2 * np.pi * 0.8 * t) + 0.6 * t
    dy = 0.8 * (1 - np.cos(2 * np.pi * 0.5 * t)) - 0.3 * t
    return dx.astype(np.float64), dy.astype(np.float64)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--sites", type=int, default=4000)
    ap.add_argument("--frames", type=int, default=20000)
    ap.add_argument("--events", type=float, default=84.0)
    ap.add_argument("--seed", type=int, default=3)
    a = ap.parse_args()
    rng = np.random.default_rng(a.seed)
    sx = rng.uniform(10, WIDTH - 10, a.sites)
    sy = rng.uniform(10, HEIGHT - 10, a.sites)
    n_ev = rng.poisson(a.events, a.sites)
    site_of_event = np.repeat(np.arange(a.sites), n_ev)
    start = rng.integers(0, a.frames, len(site_of_event))
    length = rng.geometric(1 / 3.0, len(site_of_event))
    rows = np.repeat(np.arange(len(site_of_event)), length)
    offset = np.arange(len(rows)) - np.repeat(np.cumsum(length) - length, length)
    frame = start[rows] + offset
    keep = frame < a.frames
    rows, frame = rows[keep], frame[keep]
    site = site_of_event[rows]
    # one localization per site and frame (overlapping events of a site merge)
    key = site.astype(np.int64) * a.frames + frame
    key, first = np.unique(key, return_index=True)
    site, frame, rows = site[first], frame[first], rows[first]
    order = np.argsort(frame, kind="stable")
    site, frame, rows = site[order], frame[order], rows[order]
    n = len(frame)
    dx, dy = drift_curve(a.frames)
    x = sx[site] + rng.normal(0, SIGMA, n) + dx[frame]
    y = sy[site] + rng.normal(0, SIGMA, n) + dy[frame]

    table = np.zeros(n, pinpoint.io.LOCS_DTYPE)
    table["frame"], table["x"], table["y"] = frame, x, y
    table["photons"], table["bg"] = PHOTONS, BG
    table["crlb_x"] = table["crlb_y"] = SIGMA
    table["sigma_x"] = table["sigma_y"] = 1.3
    table["iterations"] = 8
    pinpoint.io.save_locs(a.out + ".hdf5", table, pixel_size=100.0,
                          movie_info={"Width": WIDTH, "Height": HEIGHT, "Frames": a.frames,
                                      "Pixelsize": 100.0})
    # binding events as a linker with max_dark = 1 sees them: a site's runs of frames with gaps of
    # at most one missing frame
    by_site = np.lexsort((frame, site))
    gap = np.diff(frame[by_site]) > 2
    new_site = np.diff(site[by_site]) != 0
    events_dark1 = 1 + int(np.count_nonzero(gap | new_site)) if n else 0
    np.savez(a.out + ".npz", events_dark1=events_dark1, frame=frame.astype(np.int32), x=x.astype(np.float32),
             y=y.astype(np.float32), site=site.astype(np.int32), event=rows.astype(np.int32),
             drift_x=dx, drift_y=dy, sigma=SIGMA, width=WIDTH, height=HEIGHT, frames=a.frames)
    print(f"{a.out}: {n} localizations, {a.sites} sites, {len(np.unique(rows))} binding events "
          f"({events_dark1} with at most 1 dark frame inside), {a.frames} frames")


if __name__ == "__main__":
    main()
