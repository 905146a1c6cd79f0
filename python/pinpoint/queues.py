"""Localization queues: whole movies through camera calibration, spot detection, ROI extraction and
maximum-likelihood fits, frame by frame, with bounded memory.

    detector = pinpoint.detect.SpotDetectorConfig(3, 9, 5, roisize=7, min_intensity=20)
    with pinpoint.Queue(width, height, sigma=1.3, roisize=7, detector=detector) as queue:
        for frame in movie:             # 2-D uint8, uint16 or float32 frames, in order
            queue.push(frame)           # waits while the queue is full
        queue.flush()
        locs = queue.results()          # structured array, see localization_dtype

With `calibration` (a Gauss3DCalibration or its 8 values) instead of `sigma` the queue fits the
astigmatic 3D model and the table gains z and crlb_z. With `camera_maps=(offset, gain, variance)`
(each (height, width): counts, counts per photon, counts^2) every frame is first corrected to
(value - offset) / gain + variance / gain^2; without them the frames are fitted as they are, so
they should then be in photons.

With `patterns` (MODULATION records or a (P, 5) array, see pinpoint.silm) the queue is the
structured-illumination queue: frame n closes the window of frame_window frames n - W + 1 ... n,
spots are detected in the window's average and fitted across its frames; window frame f (0 the
oldest) is fitted with patterns[(n mod P + f) mod P]. Spots dimmer than min_frame_intensity in any
frame of the window are left out; max_iterations bounds the fit. photons is the intensity of one
cycle of patterns, bg the background summed over one cycle; log_likelihood is 0. The first W - 1
frames give no localizations. Frames must be in photons (no camera_maps).

The queue runs its own threads; push() returns once the frame is copied. Frames in memory stay
within num_streams + frame_window + max_queue_length: push() waits while the queue length reaches
max_queue_length or the frames held reach that budget.
"""
import ctypes
import time

import numpy as np

from . import _validate as check
from ._handles import Handle, HandleOwner
from ._native import call
from .detect import SpotDetectorConfig
from .psf import Gauss3DCalibration
from .results import result_dtype
from .silm import modulation as _modulation

__all__ = ["Queue", "localization_dtype"]


class _SilmParams(ctypes.Structure):
    _fields_ = [("roisize", ctypes.c_int32), ("numPatterns", ctypes.c_int32),
                ("sigma", ctypes.c_float), ("maxIterations", ctypes.c_int32),
                ("levMarLambda", ctypes.c_float), ("reserved", ctypes.c_int32)]


class _QueueConfig(ctypes.Structure):
    _fields_ = [("imageWidth", ctypes.c_int32), ("imageHeight", ctypes.c_int32),
                ("maxQueueLength", ctypes.c_int32), ("frameWindow", ctypes.c_int32),
                ("numStreams", ctypes.c_int32)]


def localization_dtype(three_d):
    """The table Queue.results() returns. Positions in pixels of the frame (pixel (column c, row r)
    centred at x = c, y = r), z in the calibration's unit, photons and bg (photons per pixel) in
    the units of the corrected frame; crlb_* are the Cramer-Rao bounds of each. roi_x, roi_y: the
    corner of the fitted ROI in the frame; score: the detector's value of the spot."""
    axes = ["x", "y", "z"] if three_d else ["x", "y"]
    fields = [("frame", np.int32)] + [(a, np.float32) for a in axes]
    fields += [("photons", np.float32), ("bg", np.float32)]
    fields += [(f"crlb_{a}", np.float32) for a in axes + ["photons", "bg"]]
    fields += [("iterations", np.int32), ("log_likelihood", np.float32), ("score", np.float32),
               ("roi_x", np.int32), ("roi_y", np.int32)]
    return np.dtype(fields)


def records_table(frames, records, three_d):
    """The table (localization_dtype) of fit records (result_dtype(4) or (5)) and their frame
    numbers (one number for all of them, or one per record)."""
    table = np.zeros(len(records), localization_dtype(three_d))
    table["frame"] = frames
    table["roi_x"] = records["roi_position"][:, 0]
    table["roi_y"] = records["roi_position"][:, 1]
    names = ["x", "y", "z", "photons", "bg"] if three_d else ["x", "y", "photons", "bg"]
    for k, name in enumerate(names):
        table[name] = records["estimate"][:, k]
        table[f"crlb_{name}"] = records["crlb"][:, k]
    table["x"] += table["roi_x"]
    table["y"] += table["roi_y"]
    for name in ("iterations", "log_likelihood", "score"):
        table[name] = records[name]
    return table


_PUSH = {np.dtype(np.uint8): "IPQ_PushFrameU8", np.dtype(np.uint16): "IPQ_PushFrameU16",
         np.dtype(np.float32): "IPQ_PushFrameF32"}


class _Factory:
    """A spot-detector factory, held only while a queue is created."""

    def __init__(self, config):
        self.pointer = call("SpotDetector_Configure", ctypes.byref(config))

    def __enter__(self):
        return self.pointer

    def __exit__(self, *exc_info):
        call("SpotDetector_DestroyFactory", self.pointer)


class Queue(HandleOwner):
    """A Gaussian localization queue of the library (see the module documentation)."""

    def __init__(self, width, height, *, detector, sigma=None, calibration=None, roisize=7,
                 max_spots_per_frame=1000, camera_maps=None, num_streams=3, max_queue_length=20,
                 frame_window=1, patterns=None, min_frame_intensity=0.0, max_iterations=50):
        if not isinstance(detector, SpotDetectorConfig):
            raise TypeError(f"detector: expected a pinpoint.detect.SpotDetectorConfig, got "
                            f"{type(detector).__name__}")
        if (sigma is None) == (calibration is None):
            raise ValueError("sigma or calibration: give exactly one (2D width or 3D calibration)")
        config = _QueueConfig(check.integer("width", width, minimum=1),
                              check.integer("height", height, minimum=1),
                              check.integer("max_queue_length", max_queue_length, minimum=1),
                              check.integer("frame_window", frame_window, minimum=1),
                              check.integer("num_streams", num_streams, minimum=1))
        roisize = check.integer("roisize", roisize, minimum=3)
        max_spots = check.integer("max_spots_per_frame", max_spots_per_frame, minimum=1)
        self.width, self.height = config.imageWidth, config.imageHeight
        self.three_d = calibration is not None
        self.dtype = localization_dtype(self.three_d)
        if patterns is not None and (self.three_d or camera_maps is not None):
            raise ValueError("patterns: the structured-illumination queue fits the 2D model on "
                             "frames in photons (no calibration, no camera_maps)")
        self._budget = config.numStreams + config.frameWindow + config.maxQueueLength
        self._max_queue_length = config.maxQueueLength
        transform = ctypes.c_void_p()
        transform_out = ctypes.byref(transform) if camera_maps is not None else None
        with _Factory(detector) as factory:
            if patterns is not None:
                table = _modulation(patterns, "patterns")
                if table.ndim != 1 or len(table) < 1:
                    raise ValueError(f"patterns: expected a list of patterns, got shape "
                                     f"{table.shape}")
                params = _SilmParams(roisize, len(table), check.real("sigma", sigma, positive=True),
                                     check.integer("max_iterations", max_iterations, minimum=0),
                                     0.1, 0)
                pointer = call("SILM_CreateImageQueue", ctypes.byref(params), ctypes.byref(config),
                               factory, max_spots,
                               check.real("min_frame_intensity", min_frame_intensity),
                               table.ctypes.data)
            elif self.three_d:
                calibration = Gauss3DCalibration.checked(calibration)
                pointer = call("Gauss3D_CreateImageQueue", ctypes.byref(config),
                               ctypes.byref(calibration), roisize, max_spots, factory,
                               transform_out)
            else:
                pointer = call("Gauss2D_CreateImageQueue", ctypes.byref(config),
                               check.real("sigma", sigma, positive=True), roisize, max_spots,
                               factory, transform_out)
        self._handle = Handle(self, pointer, "IPQ_Destroy", "Queue")
        self._transform = transform.value
        self._pending = []  # frame numbers pushed and not yet collected by results()
        self._next_frame = 0
        self._started = False
        if camera_maps is not None:
            self.set_camera_calibration(*camera_maps)

    def set_camera_calibration(self, offset, gain, variance):
        """Replaces the camera maps (each (height, width)) for the frames corrected from now on."""
        if not self._transform:
            raise ValueError("the queue was created without camera_maps, so it has no camera "
                             "calibration to set")
        maps = [check.input_array(name, value, (self.height, self.width))
                for name, value in (("offset", offset), ("gain", gain), ("variance", variance))]
        with self._handle.use():
            call("sCMOS_SetCameraCalibration", self._transform, *(m.ctypes.data for m in maps))

    def push(self, frame, frame_number=None):
        """Queues one frame (height, width); uint8, uint16 and float32 pass as they are, other real
        types as float32. Frame numbers count up from 0 unless given (they must rise). Waits while
        the queue is full. Returns the frame number."""
        frame = np.asarray(frame)
        if frame.dtype.kind not in "fiu":
            raise TypeError(f"frame: expected a real numeric array, got dtype {frame.dtype}")
        if frame.shape != (self.height, self.width):
            raise ValueError(f"frame: expected shape ({self.height}, {self.width}), got "
                             f"{frame.shape}")
        if frame.dtype not in _PUSH:
            frame = frame.astype(np.float32)
        frame = np.ascontiguousarray(frame)
        number = self._next_frame if frame_number is None else check.integer(
            "frame_number", frame_number, minimum=self._next_frame)
        with self._handle.use() as q:
            if not self._started:
                call("IPQ_Start", q)
                self._started = True
            while (call("IPQ_GetQueueLength", q, None) >= self._max_queue_length
                   or call("IPQ_GetFramesInMemory", q) >= self._budget):
                time.sleep(0.0005)
            call(_PUSH[frame.dtype], q, number, frame.ctypes.data)
        self._pending.append(number)
        self._next_frame = number + 1
        return number

    def flush(self):
        """Waits until every pushed frame has been processed."""
        with self._handle.use() as q:
            if self._started:
                call("IPQ_Flush", q)

    @property
    def queue_length(self):
        with self._handle.use() as q:
            return call("IPQ_GetQueueLength", q, None)

    @property
    def frames_in_memory(self):
        with self._handle.use() as q:
            return call("IPQ_GetFramesInMemory", q)

    @property
    def last_error(self):
        """The last failure on the queue's threads ("" when none): such a frame has no results."""
        with self._handle.use() as q:
            return call("IPQ_GetLastError", q).decode("utf-8", errors="replace")

    def results(self):
        """The localizations of every frame finished since the last call, as a table of
        localization_dtype, in frame order; their records leave the queue. Frames still in flight
        are collected by a later call (after flush(), none are)."""
        record_type = result_dtype(5 if self.three_d else 4)
        tables, still_pending = [], []
        with self._handle.use() as q:
            idle = bool(call("IPQ_IsIdle", q))
            for number in self._pending:
                count = call("IPQ_GetResultCount", q, number)
                if count < 0:
                    if not idle:
                        still_pending.append(number)
                    continue  # abandoned by a task, or skipped: no entry will come
                records = np.zeros(count, record_type)
                call("IPQ_GetResults", q, number, records.ctypes.data, records.nbytes)
                call("IPQ_DeleteResults", q, number, number)
                tables.append(self._table(number, records))
        self._pending = still_pending
        return np.concatenate(tables) if tables else np.zeros(0, self.dtype)

    def _table(self, number, records):
        return records_table(number, records, self.three_d)

    def __repr__(self):
        state = "closed" if self.closed else f"{len(self._pending)} frames pending"
        return (f"Queue({self.width} x {self.height}, {'3D' if self.three_d else '2D'}, "
                f"{state})")
