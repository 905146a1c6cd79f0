"""Drift of localization tables from long acquisitions.

`estimate` is the library's nearest-neighbour estimate between pairs of frames: each localization
of frame a, shifted by the current estimate, takes the nearest unmatched localization of frame b
strictly within `search_radius`, and the estimate becomes the mean displacement, `iterations`
times.

`correct` turns it into a drift correction: the frames are cut into segments of `segment_frames`
frames, the shift between consecutive segments is estimated, summed up into a drift curve at the
segments' mean frames, smoothed by local quadratic fits, interpolated to every frame and
subtracted. Corrected positions are in the coordinates of frame 0.
"""
import collections
import warnings

import numpy as np

from . import _validate as check
from ._native import call

__all__ = ["estimate", "correct", "DriftCorrection"]


def _frame_numbers(name, frames, count):
    frames = check.input_array(name, frames, (None,), np.int32)
    check.same_count(name, frames, count, "localizations")
    if frames.size and frames.min() < 0:
        raise ValueError(f"{name}: frame numbers must be >= 0")
    return frames


def estimate(points, frames, frame_pairs, search_radius, initial=None, iterations=10):
    """Shifts (k, 2) carrying frame a onto frame b for each (a, b) of frame_pairs (k, 2), and the
    matches of the last iteration (k,).

    points: (n, 2) x, y (further columns are ignored); frames: (n,) ascending frame numbers.
    initial: (k, 2) starting shifts (default 0).
    """
    points = check.input_array("points", points, (None, None))
    if points.shape[1] < 2:
        raise ValueError(f"points: expected at least 2 columns (x, y), got {points.shape[1]}")
    n = points.shape[0]
    frames = _frame_numbers("frames", frames, n)
    if n > 1 and np.any(np.diff(frames) < 0):
        raise ValueError("frames: frame numbers must be ascending")
    pairs = check.input_array("frame_pairs", frame_pairs, (None, 2), np.int32)
    k = pairs.shape[0]
    search_radius = check.real("search_radius", search_radius, positive=True)
    iterations = check.integer("iterations", iterations, minimum=1)
    drift = np.zeros((k, 2), np.float32)
    if initial is not None:
        drift[:] = check.input_array("initial", initial, (k, 2))
    counts = np.zeros(k, np.int32)
    if k:
        records = np.zeros((n, 3), np.float32)  # (x, y, unused)
        records[:, :2] = points[:, :2]
        call("NearestNeighborDriftEstimate", records.ctypes.data, frames.ctypes.data, n,
             search_radius, pairs.ctypes.data, k, drift.ctypes.data, counts.ctypes.data, None,
             None, iterations)
    return drift, counts


DriftCorrection = collections.namedtuple(
    "DriftCorrection", ["corrected", "drift", "segment_frames", "segment_drift", "match_counts"])
DriftCorrection.__doc__ = """Result of `correct`.

corrected: (n, 2) positions minus the drift of their frames; drift: (F + 1, 2) drift of every
frame 0 ... F (drift[0] = 0); segment_frames, segment_drift: the smoothed drift at each segment's
mean frame; match_counts: matches between consecutive segments."""


def _smooth(x, values, window):
    """Local quadratic fits over `window` neighbouring points (fewer at the ends, where the window
    is the first or last `window` points): noise goes down, curvature is kept."""
    window = min(window, len(values))
    if window < 4:
        return values.copy()
    out = np.empty_like(values)
    for i in range(len(values)):
        start = min(max(i - window // 2, 0), len(values) - window)
        span = slice(start, start + window)
        coefficients = np.polyfit(x[span] - x[i], values[span], 2)
        out[i] = coefficients[-1]
    return out


def _interpolate(x, xp, fp):
    """Piecewise-linear through (xp, fp), extended linearly beyond the first and last points."""
    if len(xp) == 1:
        return np.repeat(fp, len(x), axis=0)
    out = np.stack([np.interp(x, xp, fp[:, a]) for a in range(fp.shape[1])], axis=1)
    for end, (i, j) in (("low", (0, 1)), ("high", (-2, -1))):
        outside = x < xp[0] if end == "low" else x > xp[-1]
        slope = (fp[j] - fp[i]) / (xp[j] - xp[i])
        anchor = i if end == "low" else j
        out[outside] = fp[anchor] + (x[outside, None] - xp[anchor]) * slope
    return out


def correct(xy, frames, segment_frames=100, search_radius=1.0, iterations=10, smoothing=5,
            plot=None):
    """Estimates and removes the drift of localizations xy (n, 2) taken in `frames` (n,).

    segment_frames: frames per segment; search_radius: matching radius (units of xy), larger than
    the drift between consecutive segments; smoothing: segments per local quadratic fit of the
    drift curve (below 4: none);
    plot: path of a PNG of the drift curve (needs matplotlib; without it a warning says so).
    Returns a DriftCorrection.
    """
    xy = check.input_array("xy", xy, (None, 2))
    n = xy.shape[0]
    frames = _frame_numbers("frames", frames, n)
    segment_frames = check.integer("segment_frames", segment_frames, minimum=1)
    smoothing = check.integer("smoothing", smoothing, minimum=1)
    if n == 0:
        raise ValueError("xy: no localizations to correct")

    segments = frames // segment_frames
    # Grouped by segment, in a fixed random order within each: the matching serves the
    # localizations of a segment in order, and those left without a partner would otherwise all
    # come from the segment's last frames, biasing the shift.
    order = np.lexsort((np.random.default_rng(0).random(n), segments))
    count = int(segments.max()) + 1
    present = np.unique(segments)
    if len(present) != count:
        missing = sorted(set(range(count)) - set(present.tolist()))
        raise ValueError(f"frames: segments without localizations: {missing[:10]}; use longer "
                         f"segments")
    pairs = np.stack([np.arange(count - 1), np.arange(1, count)], axis=1)
    steps, matches = estimate(xy[order], segments[order], pairs, search_radius,
                              iterations=iterations)
    if np.any(matches == 0):
        warnings.warn(f"{int(np.sum(matches == 0))} segment pairs had no matches within "
                      f"search_radius; their drift is taken as 0", RuntimeWarning, stacklevel=2)

    centres = np.array([frames[segments == s].mean() for s in range(count)])
    curve = np.concatenate([np.zeros((1, 2)), np.cumsum(steps.astype(np.float64), axis=0)])
    curve = _smooth(centres, curve, smoothing)
    all_frames = np.arange(int(frames.max()) + 1, dtype=np.float64)
    drift = _interpolate(all_frames, centres, curve)
    shift = drift[0].copy()
    drift -= shift
    curve -= shift
    corrected = (xy - drift[frames]).astype(np.float32)
    if plot is not None:
        _plot(plot, all_frames, drift, centres, curve)
    return DriftCorrection(corrected, drift.astype(np.float32), centres,
                           curve.astype(np.float32), matches)


def _plot(path, frames, drift, centres, curve):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        warnings.warn("matplotlib is not installed: no drift plot written", RuntimeWarning,
                      stacklevel=3)
        return
    figure, axes = plt.subplots(figsize=(7, 4))
    for a, name in enumerate(("x", "y")):
        line, = axes.plot(frames, drift[:, a], label=f"drift {name}")
        axes.plot(centres, curve[:, a], "o", color=line.get_color(), markersize=3)
    axes.set_xlabel("frame")
    axes.set_ylabel("drift")
    axes.legend()
    figure.tight_layout()
    figure.savefig(path, format="png")
    plt.close(figure)
