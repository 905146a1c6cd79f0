"""pinpoint: single-molecule localization microscopy.

Fits point-spread-function models to small camera ROIs by Poisson maximum likelihood and reports
each emitter's parameters with their Cramer-Rao lower bounds, on CPU threads or on the device.
This package binds libpinpoint's C interface (shipped inside it) with ctypes; numpy arrays go in
and come out.

    import numpy as np, pinpoint
    with pinpoint.gauss_xyibg(roisize=9, sigma=1.3) as psf:
        rois = psf.expected_value([[4, 4, 2000, 10]])           # (1, 9, 9)
        fits = psf.mle(np.random.poisson(rois))                   # structured array
        fits["estimate"], fits["crlb"]

    pinpoint.gauss2d.compute_mle(rois, sigma=1.3)               # batch fit without a PSF object

    movie, truth = pinpoint.simulate(100, 64, 64, emitters=40)  # blinking emitters, camera noise
    pinpoint.evaluate(locs, truth, radius=2.0)                  # recall, Jaccard, RMSE vs CRLB
    pinpoint.fft.fft(signals)                                   # batched FFTs, as numpy.fft
    pinpoint.drift.correct(xy, frames, segment_frames=200)      # drift correction of a table
    pinpoint.undrift(locs, method="rcc").locs                   # ... of a table, rcc/aim/fiducials/nn
    pinpoint.link(locs), pinpoint.filter(locs, where="photons > 500")
    pinpoint.nena(locs).precision, pinpoint.frc(locs).resolution  # pixels

Failures reported by the library raise pinpoint.Error; bad arguments raise TypeError or
ValueError naming the argument before anything reaches the library. Library messages go to the
"pinpoint" logger (see pinpoint.diagnostics).
"""
from ._errors import Error
from ._validate import MAX_ITERATIONS  # the largest max_iterations a fit accepts
from ._native import library_path
from . import detect, diagnostics, drift, fft, gauss2d, io, silm
from .diagnostics import (debug_print, find_index_in_split_string, set_debug_image_callback,
                          set_debug_print_callback, show_debug_image)
from .psf import (PSF, Gauss3DAxisCalibration, Gauss3DCalibration, gauss_xyi, gauss_xyibg,
                  gauss_xyzibg)
from .psf import MIN_FITTED_SIGMA, gauss_xyibgsigma
from .results import ESTIMATION_RESULT4, ESTIMATION_RESULT5, crlb_from_fisher, result_dtype
from .results import FitStatus, fit_result_dtype
from .simulation import TRUTH_DTYPE, MovieSimulator, simulate
from .evaluation import LOCALIZATION_DTYPE, Report, evaluate
from .localization import Camera, DetectorConfig, localize
from . import distributed, movies
from .movies import LocalizationTable, open_movie
from .localization_table import localization_dtype
from .queues import Queue
from .host_localizer import HostLocalizer
from .render import render
from . import postprocess
from .postprocess import filter, frc, link, nena
from .drift import undrift
from . import calibration, pupil_simulation
from .calibration import calibrate
from .pupil_simulation import simulate_beads

__all__ = [
    "Error", "library_path", "detect", "diagnostics", "drift", "fft", "gauss2d", "io", "silm",
    "debug_print",
    "find_index_in_split_string", "set_debug_image_callback", "set_debug_print_callback",
    "show_debug_image", "PSF", "Gauss3DAxisCalibration", "Gauss3DCalibration", "gauss_xyi",
    "gauss_xyibg", "gauss_xyzibg", "ESTIMATION_RESULT4", "ESTIMATION_RESULT5", "crlb_from_fisher",
    "result_dtype", "TRUTH_DTYPE", "MovieSimulator", "simulate", "LOCALIZATION_DTYPE", "Report",
    "evaluate", "Camera", "DetectorConfig", "localize", "distributed", "movies", "open_movie", "LocalizationTable", "gauss_xyibgsigma", "MIN_FITTED_SIGMA", "Queue", "localization_dtype",
    "HostLocalizer",
]
__all__ += ["FitStatus", "fit_result_dtype", "render"]
__all__ += ["postprocess", "link", "filter", "nena", "frc", "undrift"]
__all__ += ["calibration", "pupil_simulation", "calibrate", "simulate_beads"]
