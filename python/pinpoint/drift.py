"""Drift of localization tables from long acquisitions.

`estimate` is the library's nearest-neighbour estimate between pairs of frames: each localization
of frame a, shifted by the current estimate, takes the nearest unmatched localization of frame b
strictly within `search_radius`, and the estimate becomes the mean displacement, `iterations`
times.

`correct` (the library's Drift_Correct) turns it into a drift correction: the frames are cut into
segments of `segment_frames` frames, the shift between consecutive segments is estimated, summed up
into a drift curve at the segments' mean frames, smoothed by local quadratic fits, interpolated to
every frame and subtracted. Corrected positions are in the coordinates of frame 0.

`undrift` corrects a localization table (pinpoint.localization_dtype) by the library's
Drift_Estimate, as `pinpoint drift` does: redundant cross-correlation ("rcc"), adaptive intersection
maximisation ("aim", the default), fiducials ("fiducials", picked or found) or the nearest-neighbour
estimate above ("nn"). It returns the corrected table (a copy) and the drift of every frame.
"""
import collections
import ctypes
import warnings

import numpy as np

from . import _validate as check
from ._native import call
from .postprocess import _table

__all__ = ["estimate", "correct", "DriftCorrection", "undrift", "TableDrift", "METHODS"]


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


# Drift_Estimate's methods (DriftMethod), by the names `pinpoint drift --method` takes.
METHODS = {"rcc": 0, "aim": 1, "fiducials": 2, "nn": 3}


class _DriftSettings(ctypes.Structure):
    _fields_ = [("method", ctypes.c_int32), ("segmentFrames", ctypes.c_int32),
                ("pixelSize", ctypes.c_float), ("maxDrift", ctypes.c_float),
                ("maxResidual", ctypes.c_float), ("searchWindow", ctypes.c_float),
                ("radius", ctypes.c_float), ("minFrameFraction", ctypes.c_float),
                ("smoothingFrames", ctypes.c_int32), ("iterations", ctypes.c_int32),
                ("smoothingSegments", ctypes.c_int32)]


class _DriftSummary(ctypes.Structure):
    _fields_ = [("segments", ctypes.c_int32), ("pairs", ctypes.c_int32),
                ("pairsDropped", ctypes.c_int32), ("fiducials", ctypes.c_int32)]


TableDrift = collections.namedtuple("TableDrift", ["locs", "drift", "segments", "pairs",
                                                   "pairs_dropped", "fiducials"])
TableDrift.__doc__ = """Result of `undrift`.

locs: the corrected table (x, y and, for fiducials on a 3D table, z minus the drift of each row's
frame: the coordinates of frame 0); drift: (frames, 2) dx, dy per frame in pixels, or (frames, 3)
with dz when z was corrected; segments (rcc, aim, nn), pairs and pairs_dropped (rcc), fiducials
(fiducials): what the estimate used."""

# Keyword: (settings field, kind): floats are lengths in pixels unless said otherwise.
_OPTIONS = {
    "radius": ("radius", "length"), "histogram_pixel": ("pixelSize", "length"),
    "max_drift": ("maxDrift", "length"), "max_residual": ("maxResidual", "nonnegative"),
    "search_window": ("searchWindow", "length"), "min_frame_fraction": ("minFrameFraction", "fraction"),
    "smoothing_frames": ("smoothingFrames", "count"), "iterations": ("iterations", "count"),
    "smoothing": ("smoothingSegments", "count"),
}


def undrift(locs, method="aim", segment_frames=0, *, picked=None, num_frames=None, **options):
    """Estimates the drift of a localization table and removes it; returns a TableDrift.

    method: "rcc", "aim", "fiducials" or "nn". segment_frames: frames per segment (rcc, aim, nn;
    0: a tenth of the frames). picked: (k, 2) x, y of fiducials (fiducial method; None: found
    automatically). num_frames: frames of the drift curve (default: the last frame + 1).
    Further settings, in pixels, each defaulting to the method's own (Drift_DefaultSettings):
    radius (aim: coincidence radius; fiducials: spot radius; nn: search radius), histogram_pixel
    and max_drift and max_residual (rcc), search_window (aim), min_frame_fraction and
    smoothing_frames (fiducials), iterations and smoothing (nn). z is corrected only by
    fiducials, on a 3D table.
    """
    locs = _table("locs", locs)
    if not isinstance(method, str) or method not in METHODS:
        raise ValueError(f"method: one of {', '.join(METHODS)}, got {method!r}")
    unknown = sorted(set(options) - set(_OPTIONS))
    if unknown:
        raise TypeError(f"undrift: unknown setting {unknown[0]!r} (one of {', '.join(_OPTIONS)})")
    n = len(locs)
    if n == 0:
        raise ValueError("locs: the table has no localizations")
    settings = _DriftSettings()
    call("Drift_DefaultSettings", METHODS[method], ctypes.byref(settings))
    settings.segmentFrames = check.integer("segment_frames", segment_frames, minimum=0)
    for name, value in options.items():
        if value is None:
            continue
        field, kind = _OPTIONS[name]
        if kind == "count":
            value = check.integer(name, value, minimum=0)
        elif kind == "fraction":
            value = check.real(name, value, positive=True)
            if value > 1:
                raise ValueError(f"{name}: must be in (0, 1], got {value}")
        else:
            value = check.real(name, value, positive=kind == "length", minimum=0)
        setattr(settings, field, value)

    frames = _frame_numbers("locs['frame']", locs["frame"], n)
    last = int(frames.max())
    num_frames = last + 1 if num_frames is None else check.integer("num_frames", num_frames,
                                                                  minimum=last + 1)
    with_z = method == "fiducials" and "z" in locs.dtype.names
    x = np.ascontiguousarray(locs["x"], dtype=np.float32)
    y = np.ascontiguousarray(locs["y"], dtype=np.float32)
    z = np.ascontiguousarray(locs["z"], dtype=np.float32) if with_z else None
    xy_picked, count_picked = None, 0
    if picked is not None:
        xy_picked = check.input_array("picked", picked, (None, 2))
        count_picked = xy_picked.shape[0]
    stride = 3 if with_z else 2
    drift = np.zeros((num_frames, stride), np.float32)
    summary = _DriftSummary()
    call("Drift_Estimate", x.ctypes.data, y.ctypes.data, check.pointer(z), frames.ctypes.data, n,
         ctypes.byref(settings), check.pointer(xy_picked), count_picked, num_frames,
         drift.ctypes.data, ctypes.byref(summary))
    corrected = locs.copy()
    corrected["x"] = x - drift[frames, 0]
    corrected["y"] = y - drift[frames, 1]
    if with_z:
        corrected["z"] = z - drift[frames, 2]
    return TableDrift(corrected, drift, summary.segments, summary.pairs, summary.pairsDropped,
                      summary.fiducials)
