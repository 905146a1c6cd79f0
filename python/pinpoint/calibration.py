"""3D calibrations from a bead z-stack, over the library's BeadCalibration (calibrate.h).

    result = pinpoint.calibrate(stack, z_step=50, offset=100)   # stack (frames, height, width)
    result.calibration      # Gauss3DCalibration: the astigmatic Gaussian's width curves (z in um)
    result.spline           # pinpoint.io.SplineCalibration (save with pinpoint.io.save_spline)
    result.widths           # per frame: z (um), sigma_x, sigma_y, their deviations, fits
    result.beads            # every candidate: x, y, z offset (um), photons, use
    result.beads_used, result.residuals

z_step and z_start are in nm (z_start: the first frame's z; default the stack centred on 0), as
the command-line tool takes them; the calibrations hold z in um, the library's unit. The camera:
photons = (counts - offset) / gain. A stack without a usable bead, a z step that disagrees with
the stack or non-finite pixels raise pinpoint.Error with the library's message.
"""
import ctypes
import math
from dataclasses import dataclass

import numpy as np

from . import _validate as check
from ._native import call
from ._spline_file import SplineCalibration
from .psf import Gauss3DCalibration

__all__ = ["calibrate", "CalibrationResult", "WIDTHS_DTYPE", "BEADS_DTYPE", "BEAD_USE"]

WIDTHS_DTYPE = np.dtype([("z", np.float32), ("sigma_x", np.float32), ("sigma_y", np.float32),
                         ("sd_x", np.float32), ("sd_y", np.float32), ("fits", np.float32)])
BEADS_DTYPE = np.dtype([("x", np.float32), ("y", np.float32), ("z_offset", np.float32),
                        ("photons", np.float32), ("use", np.float32)])
BEAD_USE = ("used", "border", "overlap", "dim")


class _Settings(ctypes.Structure):
    _fields_ = [("zStep", ctypes.c_float), ("zStart", ctypes.c_float),
                ("roisize", ctypes.c_int32), ("samplesPerPixel", ctypes.c_int32),
                ("offset", ctypes.c_float), ("gain", ctypes.c_float),
                ("dimFraction", ctypes.c_float), ("minBeadPhotons", ctypes.c_float)]


class _Summary(ctypes.Structure):
    _fields_ = [("numFrames", ctypes.c_int32), ("candidates", ctypes.c_int32),
                ("beadsUsed", ctypes.c_int32), ("rejectedBorder", ctypes.c_int32),
                ("rejectedOverlap", ctypes.c_int32), ("rejectedDim", ctypes.c_int32),
                ("zStart", ctypes.c_float), ("zStep", ctypes.c_float),
                ("gauss3D", Gauss3DCalibration), ("widthResidual", ctypes.c_float),
                ("gaussResidual", ctypes.c_float), ("splineResidual", ctypes.c_float),
                ("splineNx", ctypes.c_int32), ("splineNy", ctypes.c_int32),
                ("splineNz", ctypes.c_int32), ("samplesPerPixel", ctypes.c_int32),
                ("splineZStart", ctypes.c_float), ("splineZStep", ctypes.c_float)]


@dataclass
class CalibrationResult:
    calibration: Gauss3DCalibration
    spline: SplineCalibration
    spline_samples: np.ndarray  # (nz + 1, ny + 1, nx + 1) averaged, registered stack
    widths: np.ndarray          # WIDTHS_DTYPE per frame
    beads: np.ndarray           # BEADS_DTYPE per candidate (use: index into BEAD_USE)
    beads_used: int
    rejected: dict              # {"border": n, "overlap": n, "dim": n}
    residuals: dict             # {"widths": px, "gauss": relative, "spline": relative}
    z_start: float              # um, of the stack's first frame
    z_step: float               # um


def calibrate(stack, z_step, *, z_start=None, roi=13, upsampling=2, offset=0.0, gain=1.0,
              dim_fraction=0.5, min_photons=200.0, pixel_size=100.0):
    """Calibrates from `stack` (frames, height, width) of camera counts; see the module's doc.
    roi: pixels a side of the beads' ROIs and the spline (odd); upsampling: spline samples per
    camera pixel; pixel_size: nm, recorded in the spline."""
    pixels = check.input_array("stack", stack, (None, None, None))
    frames, height, width = pixels.shape
    settings = _Settings()
    call("BeadCalibration_DefaultSettings", ctypes.byref(settings))
    settings.zStep = check.real("z_step", z_step, positive=True) / 1000
    settings.zStart = math.nan if z_start is None else check.real("z_start", z_start) / 1000
    settings.roisize = check.integer("roi", roi)
    settings.samplesPerPixel = check.integer("upsampling", upsampling)
    settings.offset = check.real("offset", offset)
    settings.gain = check.real("gain", gain, positive=True)
    settings.dimFraction = check.real("dim_fraction", dim_fraction, minimum=0.0)
    settings.minBeadPhotons = check.real("min_photons", min_photons, minimum=0.0)
    pixel_size = check.real("pixel_size", pixel_size, positive=True)
    handle = call("BeadCalibration_Compute", pixels.ctypes.data, width, height, frames,
                  ctypes.byref(settings))
    try:
        s = _Summary()
        call("BeadCalibration_GetSummary", handle, ctypes.byref(s))
        widths = np.empty(s.numFrames, WIDTHS_DTYPE)
        call("BeadCalibration_GetWidths", handle, widths.ctypes.data)
        nx, ny, nz = s.splineNx, s.splineNy, s.splineNz
        samples = np.empty((nz + 1, ny + 1, nx + 1), np.float32)
        call("BeadCalibration_GetSplineSamples", handle, samples.ctypes.data)
        coefficients = np.empty((nz, ny, nx, 64), np.float32)
        call("BeadCalibration_GetSplineCoefficients", handle, coefficients.ctypes.data)
        count = call("BeadCalibration_GetBeads", handle, None, 0)
        beads = np.empty(count, BEADS_DTYPE)
        call("BeadCalibration_GetBeads", handle, beads.ctypes.data, count)
    finally:
        call("BeadCalibration_Destroy", handle)
    spline = SplineCalibration(coefficients, z_start=s.splineZStart, z_step=s.splineZStep,
                               samples_per_pixel=s.samplesPerPixel, pixel_size=pixel_size)
    return CalibrationResult(
        calibration=s.gauss3D, spline=spline, spline_samples=samples, widths=widths, beads=beads,
        beads_used=s.beadsUsed,
        rejected={"border": s.rejectedBorder, "overlap": s.rejectedOverlap, "dim": s.rejectedDim},
        residuals={"widths": s.widthResidual, "gauss": s.gaussResidual, "spline": s.splineResidual},
        z_start=s.zStart, z_step=s.zStep)
