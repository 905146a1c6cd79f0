"""Spot detection on one frame, to try a detector configuration before running a movie.

The detector smooths the frame with two box filters (window sizes uniform_filter1_size and
uniform_filter2_size), subtracts the second smoothing from the first, and reports the pixels that
equal the maximum of their max_filter_size window in that difference image, lie far enough from
the border to carry a roisize x roisize ROI, and whose difference value lies strictly between
min_intensity and max_intensity. Spots come in raster order (by row, then column); every pixel of a
plateau is a spot.

    import pinpoint
    config = pinpoint.detect.SpotDetectorConfig(3, 9, 5, roisize=7, min_intensity=20)
    spots = pinpoint.detect.process_frame(frame, config)
    spots.corners, spots.scores, spots.rois

measure_sigma measures a movie's PSF width from its brightest spots, for runs without a given
width.
"""
import ctypes
from typing import NamedTuple

import numpy as np

from . import _validate as check
from ._native import call

__all__ = ["SpotDetectorConfig", "Spots", "process_frame", "SigmaMeasurement", "measure_sigma"]


class SpotDetectorConfig(ctypes.Structure):
    """The detector's six parameters, in the library's record layout."""
    _fields_ = [("uniform_filter1_size", ctypes.c_int32), ("uniform_filter2_size", ctypes.c_int32),
                ("max_filter_size", ctypes.c_int32), ("roisize", ctypes.c_int32),
                ("min_intensity", ctypes.c_float), ("max_intensity", ctypes.c_float)]

    def __init__(self, uniform_filter1_size, uniform_filter2_size, max_filter_size, roisize,
                 min_intensity=0.0, max_intensity=float(np.finfo(np.float32).max)):
        sizes = [check.integer(name, value, minimum=1) for name, value in (
            ("uniform_filter1_size", uniform_filter1_size),
            ("uniform_filter2_size", uniform_filter2_size), ("max_filter_size", max_filter_size),
            ("roisize", roisize))]
        low = check.real("min_intensity", min_intensity)
        high = check.real("max_intensity", max_intensity)
        super().__init__(*sizes, low, high)

    def __repr__(self):
        return (f"SpotDetectorConfig(uniform_filter1_size={self.uniform_filter1_size}, "
                f"uniform_filter2_size={self.uniform_filter2_size}, "
                f"max_filter_size={self.max_filter_size}, roisize={self.roisize}, "
                f"min_intensity={self.min_intensity}, max_intensity={self.max_intensity})")


class Spots(NamedTuple):
    """Detected spots: corners (n, 2) int32 x, y of each ROI's top-left pixel in the frame; scores
    (n,) the difference values; rois (n, roisize, roisize) the frame's pixels from each corner."""
    corners: np.ndarray
    scores: np.ndarray
    rois: np.ndarray


def process_frame(frame, config, max_spots=10000):
    """Detects the spots of frame (height, width) and returns the first max_spots of them."""
    if not isinstance(config, SpotDetectorConfig):
        raise TypeError(f"config: expected a SpotDetectorConfig, got {type(config).__name__}")
    frame = check.input_array("frame", frame, (None, None))
    height, width = frame.shape
    if width == 0 or height == 0:
        raise ValueError(f"frame: must have at least one pixel, got shape {frame.shape}")
    max_spots = check.integer("max_spots", max_spots, minimum=0)
    roisize = config.roisize
    check.check_count("rois", max_spots * roisize * roisize)
    scores = np.zeros(max_spots, np.float32)
    corners = np.zeros((max_spots, 2), np.int32)
    rois = np.zeros((max_spots, roisize, roisize), np.float32)
    n = call("SpotDetector_ProcessFrame", frame.ctypes.data, width, height, max_spots,
             scores.ctypes.data, corners.ctypes.data, rois.ctypes.data, ctypes.byref(config))
    return Spots(corners[:n].copy(), scores[:n].copy(), rois[:n].copy())


class SigmaMeasurement(NamedTuple):
    """sigma: the median fitted width (pixels); fits: the number of converged fits behind it."""
    sigma: float
    fits: int


def measure_sigma(frames, config, max_spots=200):
    """The PSF width of a movie from its brightest spots.

    frames (n, height, width) in photons (offset subtracted, divided by the gain). The spots of
    every frame are detected with config; the max_spots with the highest detector scores are
    fitted with the free-width Gaussian (x, y, I, bg, sigma), and the median width of the fits
    that converged is returned with their number. config.roisize must be at least 7 and should
    hold about 2.5 sigma on each side of the centre pixel. No spot found or no converged fit
    raises pinpoint.Error.
    """
    if not isinstance(config, SpotDetectorConfig):
        raise TypeError(f"config: expected a SpotDetectorConfig, got {type(config).__name__}")
    frames = check.input_array("frames", frames, (None, None, None))
    num_frames, height, width = frames.shape
    if num_frames == 0 or width == 0 or height == 0:
        raise ValueError(f"frames: need at least one frame of one pixel, got shape {frames.shape}")
    max_spots = check.integer("max_spots", max_spots, minimum=1)
    sigma = ctypes.c_float()
    fits = call("Localize_MeasureSigma", frames.ctypes.data, num_frames, width, height,
                ctypes.byref(config), max_spots, ctypes.byref(sigma))
    return SigmaMeasurement(float(sigma.value), fits)
