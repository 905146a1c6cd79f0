"""Whole movies localized: pinpoint.localize and the camera it corrects for.

    locs = pinpoint.localize(movie)                               # (frames, height, width) array
    locs = pinpoint.localize("movie.tif", sigma=1.3, progress=True)
    locs = pinpoint.localize(camera_frames(), sigma=1.3,           # any iterable of 2-D frames
                             camera=pinpoint.Camera(offset=100, gain=2.0, read_noise=1.6))

Every frame goes through the library's localization pipeline: camera correction, spot detection,
ROI extraction and Poisson maximum-likelihood fits. With cuda=False (the default) it runs on the
CPU (pinpoint.HostLocalizer): chunks of frames, each frame on its own core. With cuda=True it runs
on the device through the localization queue (pinpoint.Queue): frames are pushed with
back-pressure and collected as they finish. Both give the same table, and either way a movie of
any length, or an endless camera stream, localizes in bounded memory.

The table (pinpoint.io.locs_dtype) is in camera pixels: the centre of pixel movie[f, r, c] lies
at x = c, y = r, so pixel (c, r) covers [c - 0.5, c + 0.5) x [r - 0.5, r + 0.5); frame counts from
0 in the order the frames come. photons and bg (photons per pixel) are in photons after the camera
correction; crlb_* are the Cramer-Rao bounds, sigma_x and sigma_y the PSF width at the fit.

Defaults are the command-line tool's, from the same library call (Localize_ResolveSettings) on
the movie's first frames in photons per pixel ((counts - offset) / gain, per pixel with camera
maps): without sigma (and without a calibration) the width is measured from the brightest spots
of the first 20 frames, the detector filters and ROI size follow from sigma, and the detection
threshold from the first frame's noise. Only fits that converged are kept
(Localize_ClassifyResults; keep_all=True keeps every fit).
"""
import ctypes
import itertools
import os
import sys
import warnings

import numpy as np

from . import _validate as check
from . import io
from ._errors import Error
from ._native import call
from .detect import SpotDetectorConfig
from .host_localizer import HostLocalizer
from .psf import Gauss3DCalibration
from .queues import Queue
from .results import result_dtype

__all__ = ["Camera", "DetectorConfig", "localize", "default_detector", "suggest_threshold"]

# The queue's fits stop after this many iterations; a fit that took them all did not converge.
_QUEUE_MAX_ITERATIONS = 100
_FIT_CONVERGED = 0
# Finished frames are moved out of the queue after every this many pushes.
_COLLECT_EVERY = 16
# Frames the CPU pipeline takes per call: enough for every core to have frames, few enough that a
# chunk and its records stay small (a 512 x 512 chunk of 32 frames is 32 MiB of float32 pixels).
_HOST_CHUNK_FRAMES = max(8, min(64, 2 * (os.cpu_count() or 1)))
# The first frames a width not given is measured from (LOCALIZE_SIGMA_FRAMES of pinpoint.h).
_SIGMA_FRAMES = 20
# FramePixelType of the library; other real types go as float32, as the queue takes them.
_PIXEL_TYPES = {np.dtype(np.uint8): 0, np.dtype(np.uint16): 1, np.dtype(np.float32): 2}

DetectorConfig = SpotDetectorConfig


class Camera:
    """How camera counts relate to photons: counts = offset + gain * photons + read noise (gain in
    counts per photon, read_noise in counts rms), uniform, or per pixel from the maps offset (counts),
    gain (counts per photon) and variance (counts^2), each (height, width), for an sCMOS camera.
    Frames are corrected to (counts - offset) / gain + variance / gain^2 before detection."""

    def __init__(self, offset=0.0, gain=1.0, read_noise=0.0, *, offset_map=None, gain_map=None,
                 variance_map=None):
        self.offset = check.real("offset", offset)
        self.gain = check.real("gain", gain, positive=True)
        self.read_noise = check.real("read_noise", read_noise, minimum=0.0)
        given = [m is not None for m in (offset_map, gain_map, variance_map)]
        if any(given) and not all(given):
            raise ValueError("offset_map, gain_map and variance_map: give all three or none")
        self._maps = None
        if all(given):
            maps = [check.input_array(name, value, (None, None)) for name, value in (
                ("offset_map", offset_map), ("gain_map", gain_map),
                ("variance_map", variance_map))]
            if maps[1].shape != maps[0].shape or maps[2].shape != maps[0].shape:
                raise ValueError(f"gain_map, variance_map: expected the offset_map's shape "
                                 f"{maps[0].shape}, got {maps[1].shape} and {maps[2].shape}")
            if not all(np.isfinite(m).all() for m in maps):
                raise ValueError("offset_map, gain_map, variance_map: must be finite")
            if not (maps[1] > 0).all():
                raise ValueError("gain_map: must be positive everywhere")
            if not (maps[2] >= 0).all():
                raise ValueError("variance_map: must not be negative")
            self._maps = maps

    @property
    def per_pixel(self):
        return self._maps is not None

    def maps(self, height, width):
        """(offset, gain, variance) float32 maps of one frame's shape."""
        if self._maps is not None:
            if self._maps[0].shape != (height, width):
                raise ValueError(f"camera: its maps are {self._maps[0].shape}, the frames "
                                 f"({height}, {width})")
            return tuple(self._maps)
        return tuple(np.full((height, width), value, np.float32)
                     for value in (self.offset, self.gain, self.read_noise ** 2))

    def __repr__(self):
        if self._maps is not None:
            return f"Camera(per-pixel maps {self._maps[0].shape})"
        return f"Camera(offset={self.offset}, gain={self.gain}, read_noise={self.read_noise})"


def default_detector(sigma, roisize=None):
    """The command-line tool's detector for spots of width sigma (pixels): box filters of about 2
    and 7 sigma, a maximum filter of about 4 sigma, roisize 2 round(2.5 sigma) + 1 (at least 7)
    unless given.
    Its threshold (min_intensity) is 0: see suggest_threshold."""
    sigma = check.real("sigma", sigma, positive=True)
    roisize = 0 if roisize is None else check.integer("roisize", roisize, minimum=3)
    config = SpotDetectorConfig(1, 1, 1, 1)
    call("Localize_DefaultDetectorConfig", sigma, roisize, ctypes.byref(config))
    return config


def suggest_threshold(frame, detector, gain=1.0):
    """A detection threshold (photons) from a frame's own noise: six standard deviations of the
    detector's filter difference on a flat background (frame in counts, gain counts per photon)."""
    if not isinstance(detector, SpotDetectorConfig):
        raise TypeError(f"detector: expected a pinpoint.DetectorConfig, got "
                        f"{type(detector).__name__}")
    frame = check.input_array("frame", frame, (None, None))
    if frame.shape[0] < 1 or frame.shape[1] < 2:
        raise ValueError(f"frame: must be at least 2 x 1 pixels, got shape {frame.shape}")
    gain = check.real("gain", gain, positive=True)
    return float(call("Localize_SuggestThreshold", frame.ctypes.data, frame.shape[1],
                      frame.shape[0], gain, ctypes.byref(detector)))


def _frames(movie):
    """(iterator of 2-D frames, number of frames or None when unknown)."""
    if isinstance(movie, (str, os.PathLike)):
        path = io._path("movie", movie)
        if not os.path.isfile(path):
            raise ValueError(f"movie: {path}: no such file")
        return io._iter_frames(path)
    if isinstance(movie, np.ndarray):
        if movie.ndim != 3:
            raise ValueError(f"movie: expected a (frames, height, width) array, got shape "
                             f"{movie.shape}")
        return iter(movie), len(movie)
    if isinstance(movie, (bytes, bytearray)) or not hasattr(movie, "__iter__"):
        raise TypeError(f"movie: expected a 3-D array, an iterable of 2-D frames or a file path, "
                        f"got {type(movie).__name__}")
    try:
        total = len(movie)
    except TypeError:
        total = None
    return iter(movie), total


def _frame(value, shape=None, name="movie"):
    frame = np.asarray(value)
    if frame.dtype.kind not in "fiu":
        raise TypeError(f"{name}: frames must be real numbers (uint8, uint16 or float32), got "
                        f"dtype {frame.dtype}")
    if frame.ndim != 2 or 0 in frame.shape:
        raise ValueError(f"{name}: expected 2-D frames, got shape {frame.shape}")
    if shape is not None and frame.shape != shape:
        raise ValueError(f"{name}: every frame must have the first frame's shape {shape}, got "
                         f"{frame.shape}")
    if frame.dtype.kind == "f" and not np.isfinite(frame).all():
        raise ValueError(f"{name}: frames must be finite (NaN or inf found)")
    return frame


def _settings_frames(value, shape):
    """The caller's frames for the defaults: a 3-D array or a non-empty sequence of 2-D frames."""
    if isinstance(value, (str, bytes, bytearray)) or not hasattr(value, "__iter__"):
        raise TypeError(f"settings_frames: expected a sequence of 2-D frames, got "
                        f"{type(value).__name__}")
    frames = [_frame(f, shape, "settings_frames") for f in itertools.islice(value, _SIGMA_FRAMES)]
    if not frames:
        raise ValueError("settings_frames: has no frames")
    return frames


class _Progress:
    """A tqdm bar when tqdm is installed, else a one-line counter on stderr."""

    def __init__(self, enabled, total):
        self.enabled, self.total, self._bar = enabled, total, None
        if enabled:
            try:
                import tqdm
                self._bar = tqdm.tqdm(total=total, unit="frame", desc="localize")
            except ImportError:
                pass

    def update(self, frames, locs):
        if not self.enabled:
            return
        if self._bar is not None:
            self._bar.update(frames - self._bar.n)
            self._bar.set_postfix(locs=locs, refresh=False)
        else:
            of = f"/{self.total}" if self.total is not None else ""
            sys.stderr.write(f"\rlocalize: {frames}{of} frames, {locs} localizations")
            sys.stderr.flush()

    def close(self):
        if self._bar is not None:
            self._bar.close()
        elif self.enabled:
            sys.stderr.write("\n")


class _Collector:
    """Queue tables (pinpoint.localization_dtype) to localization tables, with the fit status
    filter."""

    def __init__(self, roisize, sigma, calibration, keep_all):
        self.roisize, self.keep_all = roisize, keep_all
        self.sigma, self.calibration = sigma, calibration
        self.three_d = calibration is not None
        self.tables, self.count = [], 0

    def add(self, found):
        if len(found) == 0:
            return
        if not self.keep_all:
            found = found[self._status(found) == _FIT_CONVERGED]
        table = np.zeros(len(found), io.locs_dtype(self.three_d))
        for name in table.dtype.names:
            if name in found.dtype.names:
                table[name] = found[name]
        if self.three_d:
            table["sigma_x"], table["sigma_y"] = self._widths(table["z"])
        else:
            table["sigma_x"] = table["sigma_y"] = self.sigma
        self.tables.append(table)
        self.count += len(table)

    def _status(self, found):
        # The queue's records, rebuilt from its table, for the library's classification.
        names = ["x", "y", "z", "photons", "bg"] if self.three_d else ["x", "y", "photons", "bg"]
        records = np.zeros(len(found), result_dtype(len(names)))
        for k, name in enumerate(names):
            records["estimate"][:, k] = found[name]
            records["crlb"][:, k] = found[f"crlb_{name}"]
        records["estimate"][:, 0] -= found["roi_x"]
        records["estimate"][:, 1] -= found["roi_y"]
        records["roi_position"][:, 0], records["roi_position"][:, 1] = found["roi_x"], found["roi_y"]
        for name in ("iterations", "score", "log_likelihood"):
            records[name] = found[name]
        status = np.zeros(len(found), np.int32)
        call("Localize_ClassifyResults", records.ctypes.data, len(records),
             records.dtype.itemsize, self.roisize, _QUEUE_MAX_ITERATIONS, status.ctypes.data)
        return status

    def _widths(self, z):
        sx, sy = np.empty(len(z), np.float32), np.empty(len(z), np.float32)
        out_x, out_y = ctypes.c_float(), ctypes.c_float()
        for i, value in enumerate(z):
            call("Localize_Gauss3DWidths", ctypes.byref(self.calibration), float(value), ctypes.byref(out_x),
                 ctypes.byref(out_y))
            sx[i], sy[i] = out_x.value, out_y.value
        return sx, sy

    def table(self):
        if not self.tables:
            return np.zeros(0, io.locs_dtype(self.three_d))
        # Frames finish out of order across the queue's streams; a frame keeps its records' order.
        table = np.concatenate(self.tables)
        return table[np.argsort(table["frame"], kind="stable")]


class _Settings(ctypes.Structure):
    """LocalizationSettings of the library."""
    _fields_ = [("detector", SpotDetectorConfig), ("sigma", ctypes.c_float),
                ("sigma_source", ctypes.c_int32), ("sigma_fits", ctypes.c_int32),
                ("sigma_frames", ctypes.c_int32)]


def _photon_frames(frames, camera):
    """A list of 2-D frames in photons per pixel, as the queue sees them after its camera
    correction: (counts - offset) / gain, by the library."""
    stack = np.stack(frames)
    if stack.dtype not in _PIXEL_TYPES:
        stack = stack.astype(np.float32)
    stack = np.ascontiguousarray(stack)
    count, height, width = stack.shape
    if camera is not None and camera.per_pixel:
        offset, gain, _ = camera.maps(height, width)
    else:
        offset = np.array([camera.offset if camera is not None else 0.0], np.float32)
        gain = np.array([camera.gain if camera is not None else 1.0], np.float32)
    photons = np.empty(stack.shape, np.float32)
    call("Localize_FramesToPhotons", stack.ctypes.data, _PIXEL_TYPES[stack.dtype], count, width,
         height, offset.ctypes.data, gain.ctypes.data, int(camera is not None and camera.per_pixel),
         photons.ctypes.data)
    return photons


def _model(sigma, calibration):
    """(sigma or None when it is to be measured, calibration or None), by the tool's rules."""
    if sigma is not None and calibration is not None:
        raise ValueError("sigma and calibration: give one (2D width or 3D calibration)")
    if calibration is not None:
        if not isinstance(calibration, Gauss3DCalibration):
            calibration = Gauss3DCalibration.from_values(calibration)
        # the detector's width: the 3D model's width at z = 0
        sigma = float(np.sqrt(calibration.x.sigma0 * calibration.y.sigma0))
    if sigma is not None:
        sigma = check.real("sigma", sigma, positive=True)
    return sigma, calibration


def _detector(detector, roisize):
    """(a copy of the caller's detector or None, roisize or None)."""
    if roisize is not None:
        roisize = check.integer("roisize", roisize, minimum=3)
    if detector is None:
        return None, roisize
    if not isinstance(detector, SpotDetectorConfig):
        raise TypeError(f"detector: expected a pinpoint.DetectorConfig, got "
                        f"{type(detector).__name__}")
    if roisize is not None and roisize != detector.roisize:
        raise ValueError(f"roisize: {roisize} disagrees with the detector's roisize "
                         f"{detector.roisize}")
    return SpotDetectorConfig.from_buffer_copy(detector), roisize


def _settings(frames, camera, sigma, roisize, threshold, detector):
    """The library's settings of the run from its first frames (raw, as given)."""
    photons = _photon_frames(frames, camera)
    count, height, width = photons.shape
    settings = _Settings()
    try:
        call("Localize_ResolveSettings", photons.ctypes.data, count, width, height,
             0.0 if sigma is None else sigma, 0 if roisize is None else roisize, threshold,
             None if detector is None else ctypes.byref(detector), ctypes.byref(settings))
    except Error as e:
        if sigma is None:
            raise ValueError(f"sigma: not given, and measuring it from the movie failed: "
                             f"{e.message}") from None
        raise
    return settings


def localize(movie, *, sigma=None, calibration=None, roisize=None, threshold=None, camera=None,
             detector=None, cuda=False, streams=None, progress=False, keep_all=False,
             max_spots_per_frame=2000, first_frame=0, settings_frames=None):
    """Localizes every frame of `movie` and returns the table (see the module documentation).

    movie: a (frames, height, width) array, any iterable of 2-D frames, or a file path (TIFF, or
        raw with its YAML sidecar; see pinpoint.io.read_movie). uint8, uint16 and float32 pixels
        pass as they are, other real types as float32.
    sigma: the 2D Gaussian's width (pixels); by default measured from the brightest spots of the
        first 20 frames (an iterable's frames are held until then, and pushed after). Or
        calibration: a Gauss3DCalibration (or its 8 values) for the astigmatic 3D model, which adds
        z and crlb_z.
    roisize, detector: the fitted ROI's size and the spot detector (pinpoint.DetectorConfig);
        by default from sigma. threshold: the detection threshold in photons; by default from the
        first frame's noise; a given detector's own min_intensity is kept when threshold is None
        and that value is above 0.
    camera: a pinpoint.Camera; without one the frames are taken to be in photons.
    cuda: False (the default) localizes on the CPU, chunks of frames on all cores; True through
        the localization queue on the device: the GPU in a cuda build (a pinpoint.Error with the
        library's message where there is none), its emulation on CPU threads in the host build.
        Both give the same table.
    streams: the queue's device streams with cuda=True (default 3); not used with cuda=False.
    progress: a tqdm bar, or a plain counter without tqdm. keep_all: keep fits that did not
        converge (status other than converged).
    first_frame: the number the table gives the movie's first frame (a part of a longer movie).
    settings_frames: the frames (of the movie's shape; the first 20 are used) the default sigma and
        threshold are measured on instead of the movie's first ones (the whole movie's first
        frames, when localizing a part of it).
    """
    check.flag("cuda", cuda)
    check.flag("progress", progress)
    check.flag("keep_all", keep_all)
    streams = 3 if streams is None else check.integer("streams", streams, minimum=1)
    max_spots = check.integer("max_spots_per_frame", max_spots_per_frame, minimum=1)
    first_frame = check.integer("first_frame", first_frame, minimum=0)
    if camera is not None and not isinstance(camera, Camera):
        raise TypeError(f"camera: expected a pinpoint.Camera, got {type(camera).__name__}")
    sigma, calibration = _model(sigma, calibration)
    detector, roisize = _detector(detector, roisize)
    if threshold is not None:
        threshold = check.real("threshold", threshold, minimum=0.0)
    elif detector is not None and detector.min_intensity > 0:
        threshold = detector.min_intensity
    else:
        threshold = -1.0  # suggested on the first frame
    frames, total = _frames(movie)
    try:
        first = next(frames)
    except StopIteration:
        raise ValueError("movie: has no frames") from None
    held = [_frame(first)]
    height, width = held[0].shape
    if settings_frames is not None:
        reference = _settings_frames(settings_frames, held[0].shape)
    else:
        if sigma is None:
            held += [_frame(value, held[0].shape) for value in
                     itertools.islice(frames, _SIGMA_FRAMES - 1)]
        reference = held
    settings = _settings(reference, camera, sigma, roisize, threshold, detector)
    sigma, detector = settings.sigma, SpotDetectorConfig.from_buffer_copy(settings.detector)
    if detector.roisize > min(width, height):
        raise ValueError(f"roisize: {detector.roisize} is larger than the frames "
                         f"({height}, {width})")
    pipeline = dict(detector=detector, roisize=detector.roisize,
                    sigma=None if calibration is not None else sigma, calibration=calibration,
                    max_spots_per_frame=max_spots,
                    camera_maps=camera.maps(height, width) if camera is not None else None)
    collector = _Collector(detector.roisize, sigma, calibration, keep_all)
    bar = _Progress(progress, total)
    try:
        run = _run_queue if cuda else _run_on_host
        run(itertools.chain(held, frames), (height, width), first_frame, pipeline, streams,
            collector, bar)
    finally:
        bar.close()
    return collector.table()


def _run_on_host(frames, shape, first_frame, pipeline, streams, collector, bar):
    """Chunks of frames through the CPU pipeline; at most one chunk is held."""
    height, width = shape
    with HostLocalizer(width, height, **pipeline) as host:
        done = 0
        while True:
            chunk = [_frame(value, shape) for value in itertools.islice(frames, _HOST_CHUNK_FRAMES)]
            if not chunk:
                break
            collector.add(host.localize(np.stack(chunk), first_frame + done))
            done += len(chunk)
            bar.update(done, collector.count)


def _run_queue(frames, shape, first_frame, pipeline, streams, collector, bar):
    """Frames pushed into the device's localization queue with back-pressure."""
    height, width = shape
    try:
        queue = Queue(width, height, num_streams=streams, **pipeline)
    except Error as e:  # a cuda build without a GPU cannot allocate the queue's buffers
        raise Error(f"cuda=True: the localization queue could not be made on the device "
                    f"({e.message}); cuda=False localizes on the CPU", e.function) from None
    with queue:
        pushed = 0
        for number, value in enumerate(frames, first_frame):
            queue.push(_frame(value, shape), number)
            pushed += 1
            if pushed % _COLLECT_EVERY == 0:
                collector.add(queue.results())
                bar.update(pushed, collector.count)
        queue.flush()
        collector.add(queue.results())
        bar.update(pushed, collector.count)
        error = queue.last_error
    if error:
        # The frames the queue abandoned have no localizations; the others are all there.
        warnings.warn(f"localize: the queue abandoned frames: {error}")
