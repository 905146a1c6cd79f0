"""The library's movie localizer (the Localizer_* exports of localizer.h) and the frames it takes.

pinpoint.localize and pinpoint.Queue are built on Localizer: settings in, frames pushed, rows of
the one table layout (pinpoint.localization_table) out. Every rule of the job - how the settings
are resolved from the first frames, which fits are kept, the camera correction, the device queue's
back-pressure - is the library's; this module only fills its records and moves arrays.
"""
import ctypes

import numpy as np

from . import _validate as check
from ._errors import Error
from ._handles import Handle, HandleOwner
from ._native import call
from .detect import SpotDetectorConfig
from .localization_table import ROW_DTYPE
from .psf import Gauss3DCalibration

__all__ = ["MODEL_GAUSS2D", "MODEL_GAUSS3D", "MODEL_SILM", "MODEL_SPLINE", "DEVICE_CPU", "DEVICE_QUEUE",
           "LocalizerSettings", "LocalizationRow", "LocalizerSummary", "LocalizationSettings",
           "Localizer", "frame_pixels", "settings_for"]

# LocalizerModel, LocalizerDevice and FramePixelType of the library.
MODEL_GAUSS2D, MODEL_GAUSS3D, MODEL_SILM = 0, 1, 2
MODEL_SPLINE = 4
DEVICE_CPU, DEVICE_QUEUE = 0, 1
_PIXEL_TYPES = {np.dtype(np.uint8): 0, np.dtype(np.uint16): 1, np.dtype(np.float32): 2}
# Rows moved out of the library per call.
_ROW_BATCH = 4096

_i32, _i64, _f32, _p = ctypes.c_int32, ctypes.c_int64, ctypes.c_float, ctypes.c_void_p


class LocalizerSettings(ctypes.Structure):
    _fields_ = [("width", _i32), ("height", _i32), ("model", _i32), ("sigma", _f32),
                ("calibration", Gauss3DCalibration), ("roisize", _i32), ("threshold", _f32),
                ("detector", _p), ("maxSpotsPerFrame", _i32), ("device", _i32),
                ("numStreams", _i32), ("offset", _f32), ("gain", _f32), ("readNoise", _f32),
                ("offsetMap", _p), ("gainMap", _p), ("varianceMap", _p), ("patterns", _p),
                ("numPatterns", _i32), ("frameWindow", _i32), ("minFrameIntensity", _f32),
                ("maxIterations", _i32), ("keepAll", _i32), ("maxQueueLength", _i32),
                ("spline", _p)]


class SplineCalibrationRecord(ctypes.Structure):
    """spline.h's SplineCalibration."""
    _fields_ = [("coefficients", _p), ("nx", _i32), ("ny", _i32), ("nz", _i32),
                ("zStart", _f32), ("zStep", _f32), ("samplesPerPixel", _i32)]


class LocalizationRow(ctypes.Structure):
    _fields_ = [("frame", _i32), ("x", _f32), ("y", _f32), ("z", _f32), ("photons", _f32),
                ("bg", _f32), ("crlbX", _f32), ("crlbY", _f32), ("crlbZ", _f32),
                ("crlbPhotons", _f32), ("crlbBg", _f32), ("sigmaX", _f32), ("sigmaY", _f32),
                ("logLikelihood", _f32), ("iterations", _i32), ("score", _f32),
                ("status", _i32), ("roiX", _i32), ("roiY", _i32)]


class LocalizationSettings(ctypes.Structure):
    _fields_ = [("detector", SpotDetectorConfig), ("sigma", _f32), ("sigmaSource", _i32),
                ("sigmaFits", _i32), ("sigmaFrames", _i32)]


class LocalizerSummary(ctypes.Structure):
    _fields_ = [("settings", LocalizationSettings), ("resolved", _i32),
                ("thresholdFrames", _i32), ("maxSpotsPerFrame", _i32), ("frameWindow", _i32),
                ("framesPushed", _i64), ("framesDone", _i64), ("rowsKept", _i64),
                ("fitsDropped", _i64), ("spotsDropped", _i64), ("framesAbandoned", _i64)]


def check_frame_localizer(width, height, detector, sigma, calibration):
    """The checked (width, height) of a per-frame localizer, after checking it was given a
    detector and exactly one of sigma (2D) and calibration (3D)."""
    if not isinstance(detector, SpotDetectorConfig):
        raise TypeError(f"detector: expected a pinpoint.detect.SpotDetectorConfig, got "
                        f"{type(detector).__name__}")
    if (sigma is None) == (calibration is None):
        raise ValueError("sigma or calibration: give exactly one (2D width or 3D calibration)")
    return check.integer("width", width, minimum=1), check.integer("height", height, minimum=1)


def frame_pixels(frames, name, first_number=0):
    """(C-contiguous pixels, FramePixelType) of a (frames, height, width) array of real numbers:
    uint8, uint16 and float32 as they are, other real types as float32. Float frames must be
    finite, and their values must fit float32: a ValueError names the first frame (numbered from
    first_number) that is not, before any frame reaches the library."""
    array = np.asarray(frames)
    if array.dtype.kind not in "fiu":
        raise TypeError(f"{name}: frames must be real numbers (uint8, uint16 or float32), got "
                        f"dtype {array.dtype}")
    native = array.dtype.newbyteorder("=")
    if native in _PIXEL_TYPES:
        pixels = np.ascontiguousarray(array, dtype=native)
    else:
        with np.errstate(over="ignore", invalid="ignore"):
            pixels = np.ascontiguousarray(array, dtype=np.float32)
    if pixels.dtype.kind == "f":
        finite = np.isfinite(pixels.reshape(len(pixels), -1)).all(axis=1)
        if not finite.all():
            k = int(np.argmin(finite))
            cause = ("has NaN or infinite pixels (frames must be finite)"
                     if not np.isfinite(array[k]).all() else
                     f"has values beyond the float32 range (magnitude "
                     f"{float(np.finfo(np.float32).max):.7g})")
            raise ValueError(f"{name}: frame {first_number + k} {cause}")
    return pixels, _PIXEL_TYPES[pixels.dtype]


def settings_for(width, height, *, model=MODEL_GAUSS2D, sigma=0.0, calibration=None, roisize=0,
                 threshold=0.0, detector=None, max_spots=0, device=DEVICE_CPU, streams=3,
                 camera=(0.0, 1.0, 0.0), camera_maps=None, patterns=None, frame_window=0,
                 min_frame_intensity=0.0, max_iterations=0, keep_all=False, max_queue_length=0,
                 spline=None):
    """(LocalizerSettings, the arrays it points to). camera: (offset, gain, read noise);
    camera_maps: (offset, gain, variance) float32 arrays of the frame's shape, or None; patterns:
    a silm.MODULATION array; spline: a pinpoint.io.SplineCalibration for MODEL_SPLINE."""
    s = LocalizerSettings()
    call("Localizer_DefaultSettings", ctypes.byref(s), width, height)
    s.model, s.sigma, s.roisize, s.threshold = model, sigma, roisize, threshold
    if calibration is not None:
        s.calibration = calibration
    kept = []
    if detector is not None:
        detector = SpotDetectorConfig.from_buffer_copy(detector)
        kept.append(detector)
        s.detector = ctypes.addressof(detector)
    s.maxSpotsPerFrame, s.device, s.numStreams = max_spots, device, streams
    s.offset, s.gain, s.readNoise = camera
    if camera_maps is not None:
        maps = [np.ascontiguousarray(m, np.float32) for m in camera_maps]
        kept += maps
        s.offsetMap, s.gainMap, s.varianceMap = (m.ctypes.data for m in maps)
    if patterns is not None:
        kept.append(patterns)
        s.patterns, s.numPatterns = patterns.ctypes.data, len(patterns)
    s.frameWindow, s.minFrameIntensity = frame_window, min_frame_intensity
    s.maxIterations, s.keepAll = max_iterations, int(keep_all)
    s.maxQueueLength = max_queue_length
    if spline is not None:
        coefficients = np.ascontiguousarray(spline.coefficients, np.float32)
        nz, ny, nx = coefficients.shape[:3]
        record = SplineCalibrationRecord(coefficients.ctypes.data, nx, ny, nz, spline.z_start,
                                         spline.z_step, spline.samples_per_pixel)
        kept += [coefficients, record]
        s.spline = ctypes.addressof(record)
    return s, kept


class Localizer(HandleOwner):
    """One library localizer. Settings the library refuses raise ValueError with its message
    (which names the field)."""

    def __init__(self, settings, kind="Localizer"):
        try:
            pointer = call("Localizer_Create", ctypes.byref(settings))
        except Error as e:
            raise ValueError(e.message) from None
        self._handle = Handle(self, pointer, "Localizer_Destroy", kind)

    def push(self, pixels, pixel_type, wait=True):
        """Pushes (frames, height, width) pixels of pixel_type; returns the frames taken (with
        wait=False those that fit now, maybe 0)."""
        with self._handle.use() as h:
            return call("Localizer_PushFrames", h, pixels.ctypes.data, pixel_type, len(pixels),
                        int(wait))

    def flush(self):
        """Localizes every frame pushed so far; more may be pushed afterwards."""
        with self._handle.use() as h:
            call("Localizer_Flush", h)

    def set_camera_maps(self, offset, gain, variance):
        """(height, width) float32 maps for the frames pushed from now on (the library flushes the
        frames before)."""
        maps = [np.ascontiguousarray(m, np.float32) for m in (offset, gain, variance)]
        with self._handle.use() as h:
            try:
                call("Localizer_SetCameraMaps", h, *(m.ctypes.data for m in maps))
            except Error as e:
                raise ValueError(e.message) from None

    def take_rows(self):
        """Every row ready now, in frame order (ROW_DTYPE)."""
        parts = []
        with self._handle.use() as h:
            while True:
                rows = np.empty(_ROW_BATCH, ROW_DTYPE)
                n = call("Localizer_TakeRows", h, rows.ctypes.data, _ROW_BATCH)
                parts.append(rows[:n])
                if n < _ROW_BATCH:
                    break
        return parts[0] if len(parts) == 1 else np.concatenate(parts)

    def summary(self):
        summary = LocalizerSummary()
        with self._handle.use() as h:
            call("Localizer_GetSummary", h, ctypes.byref(summary))
        return summary

    def queue_error(self):
        with self._handle.use() as h:
            return call("Localizer_GetQueueError", h).decode("utf-8", errors="replace")

    def note(self):
        with self._handle.use() as h:
            return call("Localizer_GetNote", h).decode("utf-8", errors="replace")
