"""The Gaussian localization pipeline on CPU threads: pinpoint.HostLocalizer.

    detector = pinpoint.detect.SpotDetectorConfig(3, 9, 5, roisize=7, min_intensity=20)
    with pinpoint.HostLocalizer(width, height, sigma=1.3, roisize=7, detector=detector) as host:
        for chunk in chunks_of_frames:          # (frames, height, width) arrays
            locs = host.localize(chunk, first_frame=n)
            n += len(chunk)

A thin wrapper of the library's HostLocalizer_* exports, the pipeline the movie localizer runs on
the CPU: per frame camera correction, spot detection, ROI extraction and maximum-likelihood fits
(100 iterations), computed on the worker pool, frames in parallel. It needs no device, so it also
serves a cuda build on a machine without a GPU. Every fit is returned, in the one table
(pinpoint.localization_dtype): the export's records with the ROI corner added to the position
(x = roi_x + the fit's x), sigma_x and sigma_y the model's width (3D: the calibration's widths at
the fitted z), and status the FitStatus the library classifies from each record
(Localize_ClassifyResults): a fit that ended on a singular system cannot be told from its record
and reports as converged with infinite bounds (the movie localizer, pinpoint.Queue, reports it as
singular). pinpoint.localize and pinpoint.Queue run the library's localizer instead, which applies
its row rule as well.
"""
import ctypes

import numpy as np

from . import _validate as check
from ._handles import Handle, HandleOwner
from ._native import call
from .psf import Gauss3DCalibration
from ._localizer import check_frame_localizer, frame_pixels
from .localization_table import localization_dtype
from .results import result_dtype

__all__ = ["HostLocalizer"]

# The iterations the pipeline's fits take (a fit that took them all did not converge).
_MAX_ITERATIONS = 100


class HostLocalizer(HandleOwner):
    """The host form of a Gaussian localization queue (see the module documentation). sigma (2D)
    or calibration (3D), roisize, max_spots_per_frame, detector and camera_maps as pinpoint.Queue."""

    def __init__(self, width, height, *, detector, sigma=None, calibration=None, roisize=7,
                 max_spots_per_frame=1000, camera_maps=None):
        self.width, self.height = check_frame_localizer(width, height, detector, sigma,
                                                        calibration)
        roisize = check.integer("roisize", roisize, minimum=3)
        self.max_spots_per_frame = check.integer("max_spots_per_frame", max_spots_per_frame,
                                                 minimum=1)
        self.three_d = calibration is not None
        self.dtype = localization_dtype(self.three_d)
        self.roisize = roisize
        self._record = result_dtype(5 if self.three_d else 4)
        self._sigma, self._calibration = None, None
        if self.three_d:
            calibration = self._calibration = Gauss3DCalibration.checked(calibration)
            pointer = call("HostLocalizer_Create3D", self.width, self.height,
                           ctypes.byref(calibration), roisize, self.max_spots_per_frame,
                           ctypes.byref(detector))
        else:
            self._sigma = check.real("sigma", sigma, positive=True)
            pointer = call("HostLocalizer_Create2D", self.width, self.height, self._sigma, roisize,
                           self.max_spots_per_frame, ctypes.byref(detector))
        self._handle = Handle(self, pointer, "HostLocalizer_Destroy", "HostLocalizer")
        if camera_maps is not None:
            self.set_camera_calibration(*camera_maps)

    def set_camera_calibration(self, offset, gain, variance):
        """Camera maps (each (height, width): counts, counts per photon, counts^2) for the frames
        localized from now on: (value - offset) / gain + variance / gain^2."""
        maps = [check.input_array(name, value, (self.height, self.width))
                for name, value in (("offset", offset), ("gain", gain), ("variance", variance))]
        with self._handle.use() as h:
            call("HostLocalizer_SetCameraCalibration", h, *(m.ctypes.data for m in maps))

    def localize(self, frames, first_frame=0):
        """The table (localization_dtype) of frames, a (frames, height, width) array of real
        numbers, numbered from first_frame; in frame order, a frame's spots in raster order.
        Takes room for len(frames) x max_spots_per_frame records while it runs."""
        first_frame = check.integer("first_frame", first_frame, minimum=0)
        frames = np.asarray(frames)
        if frames.ndim != 3 or frames.shape[1:] != (self.height, self.width):
            raise ValueError(f"frames: expected shape (n, {self.height}, {self.width}), got "
                             f"{frames.shape}")
        pixels, _ = frame_pixels(frames, "frames", first_frame)
        frames = np.ascontiguousarray(pixels, np.float32)  # the export takes float pixels
        count = len(frames)
        records = np.zeros(count * self.max_spots_per_frame, self._record)
        numbers = np.zeros(len(records), np.int32)
        with self._handle.use() as h:
            found = call("HostLocalizer_LocalizeFrames", h, frames.ctypes.data, count, first_frame,
                         records.ctypes.data, records.nbytes, numbers.ctypes.data)
        return self._table(numbers[:found], records[:found])

    def _table(self, frames, records):
        table = np.zeros(len(records), self.dtype)
        table["frame"] = frames
        table["roi_x"], table["roi_y"] = records["roi_position"][:, 0], records["roi_position"][:, 1]
        names = ["x", "y", "z", "photons", "bg"] if self.three_d else ["x", "y", "photons", "bg"]
        for k, name in enumerate(names):
            table[name] = records["estimate"][:, k]
            table[f"crlb_{name}"] = records["crlb"][:, k]
        table["x"] += table["roi_x"]
        table["y"] += table["roi_y"]
        for name in ("iterations", "log_likelihood", "score"):
            table[name] = records[name]
        if self.three_d:
            table["sigma_x"], table["sigma_y"] = self._widths(table["z"])
        else:
            table["sigma_x"] = table["sigma_y"] = self._sigma
        status = np.zeros(len(records), np.int32)
        if len(records):
            call("Localize_ClassifyResults", records.ctypes.data, len(records),
                 records.dtype.itemsize, self.roisize, _MAX_ITERATIONS, status.ctypes.data)
        table["status"] = status
        return table

    def _widths(self, z):
        sx, sy = np.empty(len(z), np.float32), np.empty(len(z), np.float32)
        out_x, out_y = ctypes.c_float(), ctypes.c_float()
        for i, value in enumerate(z):
            call("Localize_Gauss3DWidths", ctypes.byref(self._calibration), float(value),
                 ctypes.byref(out_x), ctypes.byref(out_y))
            sx[i], sy[i] = out_x.value, out_y.value
        return sx, sy

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return (f"HostLocalizer({self.width} x {self.height}, {'3D' if self.three_d else '2D'}, "
                f"{state})")
