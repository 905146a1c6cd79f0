"""Structured-illumination (SILM) estimation: spots recorded in a series of frames, each frame
taken under one of several shifted sinusoidal excitation patterns.

A spot's frames are (n, frames, roisize, roisize) with pixel (x, y) of frame f at [s, f, y, x];
frame f of spot s uses pattern (start_patterns[s] + f) mod P of its P patterns. The emitter's
brightness in a frame is I * Q with Q = (1 + depth sin(phi)) * relint and
phi = (ry + y) ky + (rx + x) kx - phase, (rx, ry) = roipos[s] the frame coordinates of the ROI's
corner. Parameter vectors are (x, y, I, bg): x, y in ROI pixels, bg the background summed over one
cycle of P frames, per pixel.

Patterns are a structured array of MODULATION records or a float array whose last axis holds
(kx, ky, depth, phase, relint). `cuda=True` runs the per-spot work on the device (emulated on the
CPU in a host build).

Pattern analysis, to find the patterns before fitting (see pinpoint.silm_patterns): dft2d_points,
correlate_phase_and_freq, project_point_data, signal_correlation.
"""
from collections import namedtuple

import numpy as np

from . import _fits, _validate as check
from ._native import call
from .results import ESTIMATION_RESULT4
from .silm_patterns import (correlate_phase_and_freq, dft2d_points, project_point_data,
                            signal_correlation)

__all__ = ["MODULATION", "OnOffResult", "modulation", "compute_mle", "fisher_matrix",
           "background_matrix", "on_off_prob", "dft2d_points", "correlate_phase_and_freq",
           "project_point_data", "signal_correlation"]

MODULATION = np.dtype([("kx", np.float32), ("ky", np.float32), ("depth", np.float32),
                       ("phase", np.float32), ("relint", np.float32)])

# The library's SILM_ASW_Params record (24 bytes).
_PARAMS = np.dtype([("roisize", np.int32), ("numPatterns", np.int32), ("sigma", np.float32),
                    ("maxIterations", np.int32), ("levMarLambda", np.float32),
                    ("reserved", np.int32)])

OnOffResult = namedtuple("OnOffResult", ["ibg", "prob_on_off", "crlb_variance",
                                         "expected_intensities"])
OnOffResult.__doc__ = """Per spot and frame (arrays (n, frames, ...)):

ibg                   (I, bg) fitted to the frame at the spot's position
prob_on_off           Gaussian log-likelihoods of the fitted intensity when on and when off
crlb_variance         the intensity variances used for them (on, off)
expected_intensities  the intensity the frame's pattern predicts when the emitter is on
"""


def modulation(patterns, name="modulation"):
    """Patterns as a C-contiguous MODULATION array of the same leading shape.

    Accepts a MODULATION (or any record array with the fields kx, ky, depth, phase, relint) or a
    real array whose last axis has the five values in that order.
    """
    if patterns is None:
        raise TypeError(f"{name}: an array is required, not None")
    array = np.asarray(patterns)
    if array.dtype.names is not None:
        missing = [f for f in MODULATION.names if f not in array.dtype.names]
        if missing:
            raise ValueError(f"{name}: record fields {missing} are missing")
        out = np.empty(array.shape, MODULATION)
        for field in MODULATION.names:
            out[field] = array[field]
        return out
    if array.ndim == 0 or array.shape[-1] != 5:
        raise ValueError(f"{name}: expected records or a last axis of 5 values "
                         f"(kx, ky, depth, phase, relint), got shape {array.shape}")
    values = check.input_array(name, array, (None,) * array.ndim)
    return np.ascontiguousarray(values).view(MODULATION)[..., 0]


def _params(roisize, num_patterns, sigma, max_iterations=0, lev_mar_lambda=0.0):
    params = np.zeros(1, _PARAMS)
    params[0] = (roisize, num_patterns, sigma, max_iterations, lev_mar_lambda, 0)
    return params


def _frames(name, images):
    images = check.input_array(name, images, (None, None, None, None))
    if images.shape[2] != images.shape[3] or images.shape[2] == 0:
        raise ValueError(f"{name}: ROIs must be square and non-empty, got {images.shape[2:]}")
    return images, images.shape[0], images.shape[1], images.shape[2]


def _per_spot_patterns(patterns, n):
    """(n, P) patterns from (P,) shared ones or (n, P) per-spot ones."""
    patterns = modulation(patterns)
    if patterns.ndim == 1:
        patterns = np.ascontiguousarray(np.broadcast_to(patterns, (n,) + patterns.shape))
    if patterns.ndim != 2 or patterns.shape[0] != n:
        raise ValueError(f"modulation: expected (P,) or ({n}, P) patterns, got {patterns.shape}")
    if patterns.shape[1] == 0:
        raise ValueError("modulation: at least one pattern is required")
    return patterns


def _start_patterns(start_patterns, n):
    if start_patterns is None:
        return np.zeros(n, np.int32)
    starts = check.input_array("start_patterns", start_patterns, (None,), np.int32)
    check.same_count("start_patterns", starts, n)
    return starts


def _roipos(roipos, n):
    if roipos is None:
        return np.zeros((n, 2), np.int32)
    corners = check.input_array("roipos", roipos, (None, 2), np.int32)
    check.same_count("roipos", corners, n)
    return corners


def compute_mle(images, patterns, sigma, start_patterns=None, roipos=None, initial=None,
                max_iterations=30, lev_mar_lambda=0.1, cuda=False, trace_length=0):
    """Fits (x, y, I, bg) to every spot's frames by Poisson maximum likelihood, with bounds.

    patterns: (P,) shared by all spots or (n, P). Without `initial` (n, 4) the start is a Gaussian
    fit of the spot's summed frames, its intensity divided by the frames' excitation sum there
    (so any relint convention works). Returns ESTIMATION_RESULT4 records (pinpoint.results;
    `log_likelihood` and `score` are 0). With trace_length > 0 returns (results, traces), traces
    (n, trace_length, 4) holding the vector at the start of each iteration, NaN past the last one a
    fit started.
    """
    images, n, frames, roisize = _frames("images", images)
    patterns = _per_spot_patterns(patterns, n)
    sigma = check.real("sigma", sigma, positive=True)
    starts = _start_patterns(start_patterns, n)
    corners = _roipos(roipos, n)
    max_iterations, lev_mar_lambda, trace_length = _fits.options(max_iterations, lev_mar_lambda,
                                                                 trace_length)
    cuda = check.flag("cuda", cuda)
    initial = _fits.initial_vectors(initial, n, 4)
    traces = _fits.trace_buffer("traces", n, trace_length, 4)

    params = _params(roisize, patterns.shape[1], sigma, max_iterations, lev_mar_lambda)
    results = np.zeros(n, ESTIMATION_RESULT4)
    if n:
        call("SILM_ASW_ComputeMLE", images.ctypes.data, patterns.ctypes.data, results.ctypes.data,
             n, frames, starts.ctypes.data, params.ctypes.data, check.pointer(initial),
             corners.ctypes.data, int(cuda), _fits.trace_pointer(traces), trace_length)
    return _fits.results_and_trace(results, traces, max_iterations)


def fisher_matrix(theta, patterns, num_frames, sigma, roisize, start_patterns=None,
                  expected_images=False):
    """Fisher matrices (n, 4, 4) of the frame series at theta (n, 4), the ROI at the frame origin.

    With expected_images=True returns (fisher, expected frames (n, num_frames, roisize, roisize)).
    """
    theta = check.input_array("theta", theta, (None, 4))
    n = theta.shape[0]
    patterns = _per_spot_patterns(patterns, n)
    num_frames = check.integer("num_frames", num_frames, minimum=0)
    sigma = check.real("sigma", sigma, positive=True)
    roisize = check.integer("roisize", roisize, minimum=1)
    starts = _start_patterns(start_patterns, n)
    check.check_count("expected_images", n * num_frames * roisize * roisize)
    params = _params(roisize, patterns.shape[1], sigma)
    fisher = np.zeros((n, 4, 4), np.float32)
    expected = (np.zeros((n, num_frames, roisize, roisize), np.float32) if expected_images
                else None)
    if n:
        call("SILM_ASW_ComputeFisherMatrix", check.pointer(expected), fisher.ctypes.data,
             patterns.ctypes.data, theta.ctypes.data, n, num_frames, starts.ctypes.data,
             params.ctypes.data)
    return (fisher, expected) if expected_images else fisher


def background_matrix(phases, width, height, sigma, k, depth):
    """(P, height, width) images of the modulated background under each of P = len(phases)
    patterns: (1 + depth g (2/k) sin(k/2) sin(u k - phase)) / P with g = exp(-k^2 sigma^2 / 2) and
    u the column for the first half of the patterns, the row for the rest (k = 0: the limit)."""
    phases = check.input_array("phases", phases, (None,))
    if phases.shape[0] == 0:
        raise ValueError("phases: at least one pattern is required")
    width = check.integer("width", width, minimum=0)
    height = check.integer("height", height, minimum=0)
    sigma = check.real("sigma", sigma)
    k = check.real("k", k)
    depth = check.real("depth", depth)
    check.check_count("background", phases.shape[0] * width * height)
    dst = np.zeros((phases.shape[0], height, width), np.float32)
    if dst.size:
        call("SILM_ASW_ComputeBackgroundMatrix", dst.ctypes.data, phases.shape[0], width, height,
             sigma, k, depth, phases.ctypes.data)
    return dst


def on_off_prob(images, patterns, gauss_fits, sigma, start_patterns=None, roipos=None,
                cuda=False):
    """Per frame: how well the fitted intensity fits an emitter that is on (brightness as the
    pattern predicts from gauss_fits (n, 4) = x, y, I, bg of the spot's Gaussian fit, I and bg
    over all its frames) or off. patterns: (P,) shared by all spots; start patterns must lie in
    [0, P). Returns an OnOffResult. The host path also logs each frame's fit.
    """
    images, n, frames, roisize = _frames("images", images)
    patterns = modulation(patterns)
    if patterns.ndim != 1 or patterns.shape[0] == 0:
        raise ValueError(f"modulation: expected (P,) patterns, got {patterns.shape}")
    gauss_fits = check.input_array("gauss_fits", gauss_fits, (None, 4))
    check.same_count("gauss_fits", gauss_fits, n)
    sigma = check.real("sigma", sigma, positive=True)
    starts = _start_patterns(start_patterns, n)
    corners = _roipos(roipos, n)
    cuda = check.flag("cuda", cuda)
    params = _params(roisize, patterns.shape[0], sigma)
    out = OnOffResult(np.zeros((n, frames, 2), np.float32), np.zeros((n, frames, 2), np.float32),
                      np.zeros((n, frames, 2), np.float32), np.zeros((n, frames), np.float32))
    if n and frames:
        call("SILM_ASW_ComputeOnOffProb", images.ctypes.data, patterns.ctypes.data,
             gauss_fits.ctypes.data, out.ibg.ctypes.data, out.prob_on_off.ctypes.data,
             out.crlb_variance.ctypes.data, out.expected_intensities.ctypes.data,
             params.ctypes.data, frames, n, starts.ctypes.data, corners.ctypes.data, cuda)
    return out
