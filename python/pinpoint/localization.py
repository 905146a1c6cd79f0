"""Whole movies localized: pinpoint.localize and the camera it corrects for.

    locs = pinpoint.localize(movie, sigma=1.3)                    # (frames, height, width) array
    locs = pinpoint.localize("movie.tif", sigma=1.3, progress=True)
    locs = pinpoint.localize(camera_frames(), sigma=1.3,           # any iterable of 2-D frames
                             camera=pinpoint.Camera(offset=100, gain=2.0, read_noise=1.6))

Frames go through the library's localization queue (pinpoint.Queue): camera correction, spot
detection, ROI extraction and Poisson maximum-likelihood fits. They are pushed with back-pressure
and the results are collected as frames finish, so a movie of any length, or an endless camera
stream, localizes in bounded memory.

The table (pinpoint.io.locs_dtype) is in camera pixels: the centre of pixel movie[f, r, c] lies
at x = c, y = r, so pixel (c, r) covers [c - 0.5, c + 0.5) x [r - 0.5, r + 0.5); frame counts from
0 in the order the frames come. photons and bg (photons per pixel) are in photons after the camera
correction; crlb_* are the Cramer-Rao bounds, sigma_x and sigma_y the PSF width at the fit.

Defaults are the command-line tool's, from the library: detector filters and ROI size from sigma
(Localize_DefaultDetectorConfig), detection threshold from the first frame's noise
(Localize_SuggestThreshold), and only fits that converged are kept (Localize_ClassifyResults;
keep_all=True keeps every fit).
"""
import ctypes
import itertools
import os
import sys
import warnings

import numpy as np

from . import _validate as check
from . import io
from ._native import call
from .detect import SpotDetectorConfig
from .psf import Gauss3DCalibration
from .queues import Queue
from .results import result_dtype

__all__ = ["Camera", "DetectorConfig", "localize", "default_detector", "suggest_threshold"]

# The queue's fits stop after this many iterations; a fit that took them all did not converge.
_QUEUE_MAX_ITERATIONS = 100
_FIT_CONVERGED = 0
# Finished frames are moved out of the queue after every this many pushes.
_COLLECT_EVERY = 16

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

    def typical_gain(self):
        """The gain the detection threshold is scaled with (the median of a gain map)."""
        return float(np.median(self._maps[1])) if self._maps is not None else self.gain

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


def _frame(value, shape=None):
    frame = np.asarray(value)
    if frame.dtype.kind not in "fiu":
        raise TypeError(f"movie: frames must be real numbers (uint8, uint16 or float32), got "
                        f"dtype {frame.dtype}")
    if frame.ndim != 2 or 0 in frame.shape:
        raise ValueError(f"movie: expected 2-D frames, got shape {frame.shape}")
    if shape is not None and frame.shape != shape:
        raise ValueError(f"movie: every frame must have the first frame's shape {shape}, got "
                         f"{frame.shape}")
    if frame.dtype.kind == "f" and not np.isfinite(frame).all():
        raise ValueError("movie: frames must be finite (NaN or inf found)")
    return frame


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
    """Queue tables to localization tables, with the fit status filter."""

    def __init__(self, queue, roisize, sigma, calibration, keep_all):
        self.queue, self.roisize, self.keep_all = queue, roisize, keep_all
        self.sigma, self.calibration = sigma, calibration
        self.three_d = calibration is not None
        self.tables, self.count = [], 0

    def collect(self):
        found = self.queue.results()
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


def _setup(sigma, calibration, roisize, detector):
    """(sigma, calibration or None, detector) from the arguments, by the tool's rules."""
    if sigma is not None and calibration is not None:
        raise ValueError("sigma and calibration: give one (2D width or 3D calibration)")
    if calibration is not None:
        if not isinstance(calibration, Gauss3DCalibration):
            calibration = Gauss3DCalibration.from_values(calibration)
        # the detector's width: the 3D model's width at z = 0
        sigma = float(np.sqrt(calibration.x.sigma0 * calibration.y.sigma0))
    elif sigma is None:
        raise ValueError("sigma: give the PSF width in pixels (or calibration for 3D); it is not "
                         "measured from the movie")
    sigma = check.real("sigma", sigma, positive=True)
    if detector is None:
        detector = default_detector(sigma, roisize)
    elif not isinstance(detector, SpotDetectorConfig):
        raise TypeError(f"detector: expected a pinpoint.DetectorConfig, got "
                        f"{type(detector).__name__}")
    elif roisize is not None and check.integer("roisize", roisize) != detector.roisize:
        raise ValueError(f"roisize: {roisize} disagrees with the detector's roisize "
                         f"{detector.roisize}")
    else:
        detector = SpotDetectorConfig(detector.uniform_filter1_size, detector.uniform_filter2_size,
                                      detector.max_filter_size, detector.roisize,
                                      detector.min_intensity, detector.max_intensity)
    return sigma, calibration, detector


def localize(movie, *, sigma=None, calibration=None, roisize=None, threshold=None, camera=None,
             detector=None, cuda=False, streams=None, progress=False, keep_all=False,
             max_spots_per_frame=2000, first_frame=0, threshold_frame=None):
    """Localizes every frame of `movie` and returns the table (see the module documentation).

    movie: a (frames, height, width) array, any iterable of 2-D frames, or a file path (TIFF, or
        raw with its YAML sidecar; see pinpoint.io.read_movie). uint8, uint16 and float32 pixels
        pass as they are, other real types as float32.
    sigma: the 2D Gaussian's width (pixels), or calibration: a Gauss3DCalibration (or its 8 values)
        for the astigmatic 3D model, which adds z and crlb_z.
    roisize, detector: the fitted ROI's size and the spot detector (pinpoint.DetectorConfig);
        by default from sigma. threshold: the detection threshold in photons; by default from the
        first frame's noise; a given detector's own min_intensity is kept when threshold is None
        and that value is above 0.
    camera: a pinpoint.Camera; without one the frames are taken to be in photons.
    cuda: the queues run on the library's device layer whatever its value (the GPU in a cuda build,
        CPU threads otherwise); accepted so that the same call works with the PSF objects' flag.
    streams: the queue's streams (default 3). progress: a tqdm bar, or a plain counter without
        tqdm. keep_all: keep fits that did not converge (status other than converged).
    first_frame: the number the table gives the movie's first frame (a part of a longer movie).
    threshold_frame: the 2-D frame the default threshold is measured on instead of the movie's
        first (the whole movie's first frame, when localizing a part of it).
    """
    check.flag("cuda", cuda)
    check.flag("progress", progress)
    check.flag("keep_all", keep_all)
    streams = 3 if streams is None else check.integer("streams", streams, minimum=1)
    max_spots = check.integer("max_spots_per_frame", max_spots_per_frame, minimum=1)
    first_frame = check.integer("first_frame", first_frame, minimum=0)
    if camera is not None and not isinstance(camera, Camera):
        raise TypeError(f"camera: expected a pinpoint.Camera, got {type(camera).__name__}")
    explicit_detector = detector is not None
    sigma, calibration, detector = _setup(sigma, calibration, roisize, detector)
    if threshold is not None:
        detector.min_intensity = check.real("threshold", threshold, minimum=0.0)
    frames, total = _frames(movie)
    try:
        first = next(frames)
    except StopIteration:
        raise ValueError("movie: has no frames") from None
    first = _frame(first)
    height, width = first.shape
    if threshold is None and not (explicit_detector and detector.min_intensity > 0):
        gain = camera.typical_gain() if camera is not None else 1.0
        noise_frame = first
        if threshold_frame is not None:
            noise_frame = check.input_array("threshold_frame", threshold_frame, first.shape)
        detector.min_intensity = suggest_threshold(noise_frame, detector, gain)
    if detector.roisize > min(width, height):
        raise ValueError(f"roisize: {detector.roisize} is larger than the frames "
                         f"({height}, {width})")
    queue = Queue(width, height, detector=detector, roisize=detector.roisize,
                  sigma=None if calibration is not None else sigma, calibration=calibration,
                  max_spots_per_frame=max_spots, num_streams=streams,
                  camera_maps=camera.maps(height, width) if camera is not None else None)
    collector = _Collector(queue, detector.roisize, sigma, calibration, keep_all)
    bar = _Progress(progress, total)
    with queue:
        try:
            pushed = 0
            for number, value in enumerate(itertools.chain([first], frames), first_frame):
                queue.push(_frame(value, (height, width)), number)
                pushed += 1
                if pushed % _COLLECT_EVERY == 0:
                    collector.collect()
                    bar.update(pushed, collector.count)
            queue.flush()
            collector.collect()
            bar.update(pushed, collector.count)
        finally:
            bar.close()
        error = queue.last_error
    if error:
        # The frames the queue abandoned have no localizations; the others are all there.
        warnings.warn(f"localize: the queue abandoned frames: {error}")
    return collector.table()
