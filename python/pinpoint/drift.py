"""Drift of localization tables from long acquisitions.

`estimate` is the library's nearest-neighbour estimate between pairs of frames: each localization
of frame a, shifted by the current estimate, takes the nearest unmatched localization of frame b
strictly within `search_radius`, and the estimate becomes the mean displacement, `iterations`
times.

`correct` (the library's Drift_Correct) turns it into a drift correction: the frames are cut into
segments of `segment_frames` frames, the shift between consecutive segments is estimated, summed up
into a drift curve at the segments' mean frames, smoothed by local quadratic fits, interpolated to
every frame and subtracted. Corrected positions are in the coordinates of frame 0.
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


_SETTINGS = np.dtype([("segmentFrames", np.int32), ("searchRadius", np.float32),
                      ("iterations", np.int32), ("smoothing", np.int32)])


def correct(xy, frames, segment_frames=100, search_radius=1.0, iterations=10, smoothing=5,
            plot=None):
    """Estimates and removes the drift of localizations xy (n, 2) taken in `frames` (n,).

    segment_frames: frames per segment; search_radius: matching radius (units of xy), larger than
    the drift between consecutive segments; smoothing: segments per local quadratic fit of the
    drift curve (below 4: none); plot: path of a PNG of the drift curve (needs matplotlib; without
    it a warning says so). Returns a DriftCorrection.
    """
    xy = check.input_array("xy", xy, (None, 2))
    n = xy.shape[0]
    frames = _frame_numbers("frames", frames, n)
    settings = np.zeros(1, _SETTINGS)
    settings["segmentFrames"] = check.integer("segment_frames", segment_frames, minimum=1)
    settings["searchRadius"] = check.real("search_radius", search_radius, positive=True)
    settings["iterations"] = check.integer("iterations", iterations, minimum=1)
    settings["smoothing"] = check.integer("smoothing", smoothing, minimum=1)
    if n == 0:
        raise ValueError("xy: no localizations to correct")

    last = int(frames.max())
    segments = last // int(settings["segmentFrames"][0]) + 1
    corrected = np.zeros((n, 2), np.float32)
    drift = np.zeros((last + 1, 2), np.float32)
    segment_drift = np.zeros((segments, 3), np.float32)
    matches = np.zeros(segments - 1, np.int32)
    call("Drift_Correct", xy.ctypes.data, frames.ctypes.data, n, settings.ctypes.data,
         corrected.ctypes.data, drift.ctypes.data, segment_drift.ctypes.data, matches.ctypes.data)
    if np.any(matches == 0):
        warnings.warn(f"{int(np.sum(matches == 0))} segment pairs had no matches within "
                      f"search_radius; their drift is taken as 0", RuntimeWarning, stacklevel=2)
    if plot is not None:
        _plot(plot, drift, segment_drift)
    return DriftCorrection(corrected, drift, segment_drift[:, 0], segment_drift[:, 1:], matches)


def _plot(path, drift, segment_drift):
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
        line, = axes.plot(np.arange(len(drift)), drift[:, a], label=f"drift {name}")
        axes.plot(segment_drift[:, 0], segment_drift[:, 1 + a], "o", color=line.get_color(),
                  markersize=3)
    axes.set_xlabel("frame")
    axes.set_ylabel("drift")
    axes.legend()
    figure.tight_layout()
    figure.savefig(path, format="png")
    plt.close(figure)
