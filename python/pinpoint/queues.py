"""Localization queues: frames pushed one by one through the library's movie localizer on the
device's localization queue, every fit returned, with bounded memory.

    detector = pinpoint.detect.SpotDetectorConfig(3, 9, 5, roisize=7, min_intensity=20)
    with pinpoint.Queue(width, height, sigma=1.3, roisize=7, detector=detector) as queue:
        for frame in movie:             # 2-D frames of real numbers, in order
            queue.push(frame)           # waits while the queue is full
        queue.flush()
        locs = queue.results()          # structured array, see localization_dtype

A Queue is the library's localizer (Localizer_* of localizer.h) with the device queue and every
fit kept (keepAll: the status column tells how each ended), the given detector and ROI size (the
ROI size is also the detector's border), and the detector's min_intensity as the threshold (0:
none). The localizer resolves its settings from the first 20 frames (with patterns: at least a
window), so the rows of a frame come out once that many are pushed, or after flush().

With `calibration` (a Gauss3DCalibration or its 8 values) instead of `sigma` the queue fits the
astigmatic 3D model and the table gains z and crlb_z. With `camera_maps=(offset, gain, variance)`
(each (height, width): counts, counts per photon, counts^2) every frame is first corrected to
(value - offset) / gain + variance / gain^2; without them the frames are fitted as they are, so
they should then be in photons.

With `patterns` (MODULATION records or a (P, 5) array of kx, ky, depth, phase, relint, see
pinpoint.silm) the queue fits structured illumination: the k-th frame pushed is lit by
patterns[k mod P] (as in the command-line tool's patterns file), frame n closes the window of
frame_window frames n - W + 1 ... n, spots are detected in the window's average and fitted across
its frames. Spots dimmer than min_frame_intensity in any frame of the window are left out;
max_iterations bounds the fit (0: 50). relint may have any scale: the library scales it to add up
to 1 over a cycle, so photons is the emitter's intensity over one cycle of patterns; bg is per
pixel and frame. The first W - 1 frames give no localizations.

Frame numbers: push() numbers frames from 0 in push order, or as given (rising, gaps allowed); the
table's frame column holds these numbers. The queue is thread-safe: one lock guards every library
call and the frame bookkeeping, so threads may push while another takes results().

flush() localizes the frames pushed so far; more may be pushed after it.
"""
import collections
import threading
import time

import numpy as np

from . import _validate as check
from ._handles import HandleOwner
from ._localizer import (DEVICE_QUEUE, MODEL_GAUSS2D, MODEL_GAUSS3D, MODEL_SILM, Localizer,
                         check_frame_localizer, frame_pixels, settings_for)
from .detect import SpotDetectorConfig
from .localization_table import localization_dtype, rows_as_table
from .psf import Gauss3DCalibration
from .silm import modulation as _modulation

__all__ = ["Queue", "localization_dtype"]

# The library reads a threshold of 0 as "from the noise"; a detector's min_intensity of 0 (every
# maximum above 0) is the smallest positive float, which the spot test (> threshold) sees alike.
_NO_THRESHOLD = float(np.nextafter(np.float32(0), np.float32(1)))
# How long push() waits between tries while the queue is full.
_FULL_WAIT = 0.0005


class Queue(HandleOwner):
    """A localization queue over the library's localizer (see the module documentation).
    push() waits while max_queue_length frames wait for the device or num_streams + frame_window +
    max_queue_length frames are held."""

    def __init__(self, width, height, *, detector, sigma=None, calibration=None, roisize=7,
                 max_spots_per_frame=1000, camera_maps=None, num_streams=3, max_queue_length=20,
                 frame_window=1, patterns=None, min_frame_intensity=0.0, max_iterations=50):
        self.width, self.height = check_frame_localizer(width, height, detector, sigma,
                                                        calibration)
        self.max_queue_length = check.integer("max_queue_length", max_queue_length, minimum=1)
        self.three_d = calibration is not None
        self.dtype = localization_dtype(self.three_d)
        detector = SpotDetectorConfig.from_buffer_copy(detector)
        detector.roisize = check.integer("roisize", roisize, minimum=1)
        options = dict(roisize=detector.roisize, detector=detector,
                       threshold=detector.min_intensity if detector.min_intensity > 0
                       else _NO_THRESHOLD,
                       max_spots=check.integer("max_spots_per_frame", max_spots_per_frame,
                                               minimum=1),
                       device=DEVICE_QUEUE,
                       streams=check.integer("num_streams", num_streams, minimum=1),
                       max_queue_length=self.max_queue_length, keep_all=True)
        frame_window = check.integer("frame_window", frame_window, minimum=1)
        if patterns is not None:
            if self.three_d:
                raise ValueError("patterns: the structured-illumination fit is 2D (no "
                                 "calibration)")
            table = _modulation(patterns, "patterns")
            if table.ndim != 1 or len(table) < 1:
                raise ValueError(f"patterns: expected a list of patterns, got shape "
                                 f"{table.shape}")
            options.update(model=MODEL_SILM, sigma=check.real("sigma", sigma, positive=True),
                           patterns=np.ascontiguousarray(table), frame_window=frame_window,
                           min_frame_intensity=check.real("min_frame_intensity",
                                                          min_frame_intensity),
                           max_iterations=check.integer("max_iterations", max_iterations,
                                                        minimum=0))
        elif self.three_d:
            options.update(model=MODEL_GAUSS3D, calibration=Gauss3DCalibration.checked(calibration))
        else:
            options.update(model=MODEL_GAUSS2D, sigma=check.real("sigma", sigma, positive=True))
        self._maps = None
        if camera_maps is not None:
            self._maps = self._checked_maps(*camera_maps)
        self._lock = threading.RLock()
        self._numbers = collections.deque()  # frame numbers of the pushes whose rows are not out
        self._first_pending = 0    # the push index of _numbers[0]
        self._next_frame = 0
        settings, _kept = settings_for(self.width, self.height, camera_maps=self._maps, **options)
        self._localizer = Localizer(settings, "Queue")

    @property
    def _handle(self):
        return self._localizer._handle

    def _take(self):
        """The rows ready now, with the frame numbers they were pushed as."""
        rows = self._localizer.take_rows()
        done = self._localizer.summary().framesDone
        numbers = np.fromiter(self._numbers, np.int64, len(self._numbers))
        rows["frame"] = numbers[rows["frame"] - self._first_pending]
        for _ in range(done - self._first_pending):
            self._numbers.popleft()
        self._first_pending = done
        return rows_as_table(rows, self.three_d)

    def _checked_maps(self, offset, gain, variance):
        return tuple(check.input_array(name, value, (self.height, self.width))
                     for name, value in (("offset", offset), ("gain", gain),
                                         ("variance", variance)))

    # -- the public interface -------------------------------------------------------------------

    def set_camera_calibration(self, offset, gain, variance):
        """Replaces the camera maps (each (height, width)) for the frames pushed from now on; the
        frames pushed before are finished with the maps they were pushed under."""
        if self._maps is None:
            raise ValueError("the queue was created without camera_maps, so it has no camera "
                             "calibration to set")
        maps = self._checked_maps(offset, gain, variance)
        with self._lock:
            self._localizer.set_camera_maps(*maps)
            self._maps = maps

    def push(self, frame, frame_number=None):
        """Queues one frame (height, width); uint8, uint16 and float32 pass as they are, other real
        types as float32 (values beyond its range are refused). Frame numbers count up from the
        last one unless given (they must rise). Waits while the queue is full. Returns the frame
        number."""
        array = np.asarray(frame)
        if array.dtype.kind not in "fiu":
            raise TypeError(f"frame: expected a real numeric array, got dtype {array.dtype}")
        if array.shape != (self.height, self.width):
            raise ValueError(f"frame: expected shape ({self.height}, {self.width}), got "
                             f"{array.shape}")
        if frame_number is not None:
            frame_number = check.integer("frame_number", frame_number, minimum=0)
        while True:
            with self._lock:
                number = self._next_frame if frame_number is None else frame_number
                if number < self._next_frame:
                    raise ValueError(f"frame_number: must be at least {self._next_frame} (frame "
                                     f"numbers rise), got {number}")
                pixels, pixel_type = frame_pixels(array[np.newaxis], "frame", number)
                if self._localizer.push(pixels, pixel_type, wait=False):
                    self._numbers.append(number)
                    self._next_frame = number + 1
                    return number
            time.sleep(_FULL_WAIT)  # full: let the queue work, and other threads in

    def flush(self):
        """Localizes every frame pushed so far; their rows are then all ready for results()."""
        with self._lock:
            self._localizer.flush()

    @property
    def frames_in_memory(self):
        """Frames pushed whose rows are not out yet (held by the localizer or in the queue)."""
        with self._lock:
            summary = self._localizer.summary()
            return summary.framesPushed - summary.framesDone

    @property
    def last_error(self):
        """The queue's last failure ("" when none): a frame it abandoned has no results."""
        with self._lock:
            return self._localizer.queue_error()

    def results(self):
        """The localizations of every frame finished since the last call, as a table of
        localization_dtype, in frame order. Frames still in flight are returned by a later call
        (after flush(), none are)."""
        with self._lock:
            return self._take()

    def close(self):
        """Releases the library's localizer now; further use raises ValueError."""
        with self._lock:
            self._localizer.close()

    @property
    def closed(self):
        return self._localizer.closed

    def __repr__(self):
        state = "closed" if self.closed else f"{len(self._numbers)} frames pending"
        return (f"Queue({self.width} x {self.height}, {'3D' if self.three_d else '2D'}, "
                f"{state})")
