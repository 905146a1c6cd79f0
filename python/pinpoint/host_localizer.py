"""The localization queue's pipeline on CPU threads: pinpoint.HostLocalizer.

    detector = pinpoint.detect.SpotDetectorConfig(3, 9, 5, roisize=7, min_intensity=20)
    with pinpoint.HostLocalizer(width, height, sigma=1.3, roisize=7, detector=detector) as host:
        for chunk in chunks_of_frames:          # (frames, height, width) arrays
            locs = host.localize(chunk, first_frame=n)
            n += len(chunk)

Per frame the same steps as pinpoint.Queue (camera correction, spot detection, ROI extraction,
maximum-likelihood fits with the queue's settings), computed by the library on the worker pool,
frames in parallel; the table of a chunk is the table the queue gives for those frames. It needs
no device, so it also serves a cuda build on a machine without a GPU.
"""
import ctypes

import numpy as np

from . import _validate as check
from ._handles import Handle, HandleOwner
from ._native import call
from .detect import SpotDetectorConfig
from .psf import Gauss3DCalibration
from .queues import localization_dtype, records_table
from .results import result_dtype

__all__ = ["HostLocalizer"]


class HostLocalizer(HandleOwner):
    """The host form of a Gaussian localization queue (see the module documentation). sigma (2D)
    or calibration (3D), roisize, max_spots_per_frame, detector and camera_maps as pinpoint.Queue."""

    def __init__(self, width, height, *, detector, sigma=None, calibration=None, roisize=7,
                 max_spots_per_frame=1000, camera_maps=None):
        if not isinstance(detector, SpotDetectorConfig):
            raise TypeError(f"detector: expected a pinpoint.detect.SpotDetectorConfig, got "
                            f"{type(detector).__name__}")
        if (sigma is None) == (calibration is None):
            raise ValueError("sigma or calibration: give exactly one (2D width or 3D calibration)")
        self.width = check.integer("width", width, minimum=1)
        self.height = check.integer("height", height, minimum=1)
        roisize = check.integer("roisize", roisize, minimum=3)
        self.max_spots_per_frame = check.integer("max_spots_per_frame", max_spots_per_frame,
                                                 minimum=1)
        self.three_d = calibration is not None
        self.dtype = localization_dtype(self.three_d)
        self._record = result_dtype(5 if self.three_d else 4)
        if self.three_d:
            calibration = Gauss3DCalibration.checked(calibration)
            pointer = call("HostLocalizer_Create3D", self.width, self.height,
                           ctypes.byref(calibration), roisize, self.max_spots_per_frame,
                           ctypes.byref(detector))
        else:
            pointer = call("HostLocalizer_Create2D", self.width, self.height,
                           check.real("sigma", sigma, positive=True), roisize,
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
        frames = check.input_array("frames", frames, (None, self.height, self.width))
        first_frame = check.integer("first_frame", first_frame, minimum=0)
        count = len(frames)
        records = np.zeros(count * self.max_spots_per_frame, self._record)
        numbers = np.zeros(len(records), np.int32)
        with self._handle.use() as h:
            found = call("HostLocalizer_LocalizeFrames", h, frames.ctypes.data, count, first_frame,
                         records.ctypes.data, records.nbytes, numbers.ctypes.data)
        return records_table(numbers[:found], records[:found], self.three_d)

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return (f"HostLocalizer({self.width} x {self.height}, {'3D' if self.three_d else '2D'}, "
                f"{state})")
