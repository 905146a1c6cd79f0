"""Batch functions for the symmetric 2D Gaussian PSF, without a PSF object.

Parameter vectors are (x, y, I, bg): x along columns and y along rows in pixels of the ROI, I in
photons, bg in photons per pixel. ROIs are (n, roisize, roisize) with pixel (x, y) at [s, y, x].
`cuda=True` runs the per-spot work on the device (emulated on the CPU in a host build). An empty
batch returns empty results without calling the library.
"""
import numpy as np

from . import _fits, _validate as check
from ._native import call
from .results import ESTIMATION_RESULT4, fit_result_dtype

__all__ = ["compute_mle", "fisher_matrix", "draw", "estimate_intensity_bg", "intensity_bg_crlb"]


def _rois(name, images):
    images = check.input_array(name, images, (None, None, None))
    if images.shape[1] != images.shape[2] or images.shape[1] == 0:
        raise ValueError(f"{name}: ROIs must be square and non-empty, got {images.shape[1:]}")
    return images, images.shape[0], images.shape[1]


def compute_mle(images, sigma, initial=None, max_iterations=30, lev_mar_lambda=0.1, cuda=False,
                trace_length=0):
    """Fits (x, y, I, bg) to every ROI by Poisson maximum likelihood, with Cramer-Rao bounds.

    Without `initial` (n, 4) the fit starts from the centroid, 0.9 x the ROI sum and a tenth of the
    mean pixel value. Returns a structured array of fit_result_dtype(4) records (see
    pinpoint.results): the ESTIMATION_RESULT4 fields, `log_likelihood` and `score` left at 0 by the
    library here, and `status` (a FitStatus: converged, singular, iteration limit, held at a
    coordinate limit, non-finite), classified by the library as for PSF.mle. With
    trace_length > 0 returns (results, traces), traces (n, trace_length, 4) holding the vector at
    the start of each iteration; rows past the last iteration a fit started are NaN.
    """
    images, n, roisize = _rois("images", images)
    sigma = check.real("sigma", sigma, positive=True)
    max_iterations, lev_mar_lambda, trace_length = _fits.options(max_iterations, lev_mar_lambda,
                                                                 trace_length)
    cuda = check.flag("cuda", cuda)
    initial = _fits.initial_vectors(initial, n, 4)
    traces = _fits.trace_buffer("traces", n, trace_length, 4)

    records = np.zeros(n, ESTIMATION_RESULT4)
    status = np.zeros(n, np.int32)
    if n:
        call("Gauss2D_ComputeMLEStatus", images.ctypes.data, records.ctypes.data,
             status.ctypes.data, n, check.pointer(initial), sigma, roisize, max_iterations,
             lev_mar_lambda, cuda, _fits.trace_pointer(traces), trace_length)
    results = np.zeros(n, fit_result_dtype(4))
    for name in ESTIMATION_RESULT4.names:
        results[name] = records[name]
    results["status"] = status
    return _fits.results_and_trace(results, traces, max_iterations)


def fisher_matrix(theta, sigma, roisize, expected_images=False):
    """Fisher matrices (n, 4, 4) at theta (n, 4); with expected_images=True returns
    (fisher, expected images (n, roisize, roisize))."""
    theta = check.input_array("theta", theta, (None, 4))
    n = theta.shape[0]
    sigma = check.real("sigma", sigma, positive=True)
    roisize = check.integer("roisize", roisize, minimum=1)
    check.check_count("expected_images", n * roisize * roisize)
    fisher = np.zeros((n, 4, 4), np.float32)
    expected = np.zeros((n, roisize, roisize), np.float32) if expected_images else None
    if n:
        call("Gauss2D_ComputeFisherMatrix", check.pointer(expected), fisher.ctypes.data,
             theta.ctypes.data, n, sigma, roisize)
    return (fisher, expected) if expected_images else fisher


def draw(image, spots, add_sigma=0.0):
    """Adds Gaussian spots to `image` in place and returns it.

    image: float64, C-contiguous (height, width). spots: (n, 5) rows of x, y, sigma_x, sigma_y,
    intensity. Each spot is evaluated at pixel centres out to about 3 + add_sigma widths.
    """
    image = check.output_array("image", image, (None, None), np.float64)
    spots = check.input_array("spots", spots, (None, 5))
    add_sigma = check.real("add_sigma", add_sigma)
    height, width = image.shape
    if spots.shape[0] and image.size:
        call("Gauss2D_Draw", image.ctypes.data, width, height, spots.ctypes.data, spots.shape[0],
             add_sigma)
    return image


def estimate_intensity_bg(images, positions, sigma, max_iterations=30, cuda=False):
    """Fits only intensity and background of every ROI, the spot held at positions (n, 2) = x, y.

    Returns (ibg (n, 2) = I, bg; crlb (n, 2)).
    """
    images, n, roisize = _rois("images", images)
    positions = check.input_array("positions", positions, (None, 2))
    check.same_count("positions", positions, n)
    sigma = check.real("sigma", sigma, positive=True)
    max_iterations = check.iterations("max_iterations", max_iterations)
    cuda = check.flag("cuda", cuda)
    ibg = np.zeros((n, 2), np.float32)
    crlb = np.zeros((n, 2), np.float32)
    if n:
        call("Gauss2D_EstimateIntensityBg", images.ctypes.data, ibg.ctypes.data, crlb.ctypes.data,
             n, positions.ctypes.data, sigma, roisize, max_iterations, cuda)
    return ibg, crlb


def intensity_bg_crlb(theta, sigma, roisize, cuda=False):
    """Cramer-Rao bounds (n, 2) of intensity and background at theta (n, 4) = x, y, I, bg, with
    the position known."""
    theta = check.input_array("theta", theta, (None, 4))
    n = theta.shape[0]
    sigma = check.real("sigma", sigma, positive=True)
    roisize = check.integer("roisize", roisize, minimum=1)
    cuda = check.flag("cuda", cuda)
    check.check_count("theta", n * roisize * roisize)
    crlb = np.zeros((n, 2), np.float32)
    if n:
        call("Gauss2D_IntensityBg_CRLB", crlb.ctypes.data, n, theta.ctypes.data, sigma, roisize,
             cuda)
    return crlb
