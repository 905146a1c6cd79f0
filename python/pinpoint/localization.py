"""Whole movies localized: pinpoint.localize and the camera it corrects for.

    locs = pinpoint.localize(movie)                               # (frames, height, width) array
    locs = pinpoint.localize("movie.tif", sigma=1.3, progress=True)
    locs = pinpoint.localize(camera_frames(), sigma=1.3,           # any iterable of 2-D frames
                             camera=pinpoint.Camera(offset=100, gain=2.0, read_noise=1.6))

localize is a shell over the library's movie localizer (Localizer_* of localizer.h), the one the
command-line tool runs: the arguments become its settings, the frames are pushed in chunks of a
bounded number of bytes and the rows are taken as they come, so a movie of any length, or an
endless camera stream, localizes in bounded memory. With cuda=False (the default) it runs on the
CPU, chunks of frames on all cores; with cuda=True through the device's localization queue. Both
give the same table, and the same table as `pinpoint localize` for the same movie and options.

The table (pinpoint.localization_dtype, see pinpoint.localization_table) is in camera pixels: the
centre of pixel movie[f, r, c] lies at x = c, y = r, so pixel (c, r) covers [c - 0.5, c + 0.5) x
[r - 0.5, r + 0.5); frame counts from first_frame (0) in the order the frames come. photons and bg
(photons per pixel) are in photons after the camera correction.

What the arguments leave open the library resolves from the movie's first frames in photons
((counts - offset) / gain, per pixel with camera maps): without sigma (and without a calibration)
the width is measured from the brightest spots of the first 20 frames (a width that cannot be
measured - a flat or dark start - is replaced by a guess, with a warning), the detector filters
and ROI size follow from sigma, the detection threshold from the first frame's noise. The library
keeps only the fits that pass its row rule (converged, finite bounds, positive photons, inside the
frame; keep_all=True keeps every fit, with its status). What it counted is reported as warnings:
spots beyond max_spots_per_frame that were not fitted, frames the device queue abandoned (with the
queue's error), and how the settings were resolved where that needs saying.
"""
import ctypes
import itertools
import os
import sys
import warnings

import numpy as np

from . import _validate as check
from . import io
from . import movies
from ._errors import Error
from ._localizer import (DEVICE_CPU, DEVICE_QUEUE, MODEL_GAUSS2D, MODEL_GAUSS3D, MODEL_SILM,
                         MODEL_SPLINE,
                         Localizer, frame_pixels, settings_for)
from ._native import call
from .detect import SpotDetectorConfig
from .localization_table import localization_dtype, rows_as_table
from .movies import LocalizationTable
from .psf import Gauss3DCalibration
from .silm import modulation

__all__ = ["Camera", "DetectorConfig", "localize", "default_detector", "suggest_threshold"]

# Frames pushed per call: a few MiB of pixels at a time whatever the frame size, as the tool.
_CHUNK_BYTES = 32 << 20
_MAX_CHUNK_FRAMES = 64
# The first frames the library resolves the settings from (LOCALIZE_SIGMA_FRAMES of pinpoint.h).
_SIGMA_FRAMES = 20
# The library reads a threshold of 0 as "from the noise"; a caller's threshold of 0 (every
# maximum above 0) is the smallest positive float, which the spot test (> threshold) sees alike.
# The pixel size a table records when neither the caller nor the movie gives one (nm).
_DEFAULT_PIXEL_SIZE = 100.0
_NO_THRESHOLD = float(np.nextafter(np.float32(0), np.float32(1)))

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

    def settings(self, height, width):
        """The camera fields of the localizer's settings for frames of this shape."""
        if self._maps is not None:
            return dict(camera_maps=self.maps(height, width))
        return dict(camera=(self.offset, self.gain, self.read_noise))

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


def _frames(movie, channel=None, position=None, axes=None, dataset=None):
    """(iterator of 2-D frames, number of frames or None when unknown, the pinpoint.movies.Movie
    read or None for arrays and iterables)."""
    chosen = channel is not None or position is not None or axes is not None
    plane = dict(channel=channel or 0, position=position or 0, axes=axes)
    if isinstance(movie, (str, os.PathLike)):
        path = io._path("movie", movie)
        if not os.path.isfile(path) and not movies._is_zarr(path):
            raise ValueError(f"movie: {path}: no such file")
        source = movies.open_movie(path, dataset=dataset, **plane)
        return iter(source), len(source), source
    if dataset is not None:
        raise TypeError("dataset: names a dataset inside an HDF5 file; the movie is not a path")
    if isinstance(movie, movies.Movie):
        source = movies.open_movie(movie, channel=plane["channel"], position=plane["position"])
        return iter(source), len(source), source
    if isinstance(movie, np.ndarray) and not chosen and movie.ndim == 3:
        return iter(movie), len(movie), None
    if chosen or (hasattr(movie, "shape") and hasattr(movie, "dtype") and
                  hasattr(movie, "__getitem__")):
        # Array-likes (dask and zarr arrays, HDF5 datasets, ...) are read a chunk at a time.
        source = movies.open_movie(movie, **plane)
        return iter(source), len(source), source
    if isinstance(movie, (bytes, bytearray)) or not hasattr(movie, "__iter__"):
        raise TypeError(f"movie: expected a 3-D array, an iterable of 2-D frames or a file path, "
                        f"got {type(movie).__name__}")
    try:
        total = len(movie)
    except TypeError:
        total = None
    return iter(movie), total, None


def _frame(value, shape=None, name="movie"):
    """A 2-D frame of real numbers (of the first frame's shape); its pixels are checked when
    they are converted for the library (frame_pixels)."""
    frame = np.asarray(value)
    if frame.dtype.kind not in "fiu":
        raise TypeError(f"{name}: frames must be real numbers (uint8, uint16 or float32), got "
                        f"dtype {frame.dtype}")
    if frame.ndim != 2 or 0 in frame.shape:
        raise ValueError(f"{name}: expected 2-D frames, got shape {frame.shape}")
    if shape is not None and frame.shape != shape:
        raise ValueError(f"{name}: every frame must have the first frame's shape {shape}, got "
                         f"{frame.shape}")
    return frame


def _settings_frames(value, shape):
    """The caller's frames for the defaults: a 3-D array or a non-empty sequence of 2-D frames."""
    if isinstance(value, (str, bytes, bytearray)) or not hasattr(value, "__iter__"):
        raise TypeError(f"settings_frames: expected a sequence of 2-D frames, got "
                        f"{type(value).__name__}")
    frames = [_frame(f, shape, "settings_frames") for f in itertools.islice(value, _SIGMA_FRAMES)]
    if not frames:
        raise ValueError("settings_frames: has no frames")
    return frame_pixels(np.stack(frames), "settings_frames")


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




def _spline(psf):
    """The SplineCalibration of psf: one, or the path of a spline PSF file."""
    from ._spline_file import SplineCalibration
    if isinstance(psf, SplineCalibration):
        return psf
    if isinstance(psf, (str, os.PathLike)):
        from .io import load_spline
        return load_spline(psf)
    raise TypeError(f"psf: expected a spline PSF file's path or a pinpoint.io.SplineCalibration, "
                    f"got {type(psf).__name__}")


def _model(sigma, calibration, psf=None):
    """(LocalizerModel, sigma (0: to be measured), calibration or None, spline or None)."""
    if psf is not None:
        if sigma is not None:
            raise ValueError("psf and sigma: give one (the spline PSF has its own shape)")
        if calibration is not None:
            raise ValueError("psf and calibration: give one (spline or astigmatic Gaussian)")
        return MODEL_SPLINE, 0.0, None, _spline(psf)
    return _gaussian_model(sigma, calibration) + (None,)


def _gaussian_model(sigma, calibration):
    if sigma is not None and calibration is not None:
        raise ValueError("sigma and calibration: give one (2D width or 3D calibration)")
    if calibration is not None:
        return MODEL_GAUSS3D, 0.0, Gauss3DCalibration.checked(calibration)
    if sigma is None:
        return MODEL_GAUSS2D, 0.0, None
    return MODEL_GAUSS2D, check.real("sigma", sigma, positive=True), None


def _structured_illumination(patterns, frame_window, min_frame_intensity, max_iterations,
                             calibration):
    """The localizer's structured-illumination settings ({} without patterns)."""
    if patterns is None:
        for name, value, unset in (("frame_window", frame_window, None),
                                   ("min_frame_intensity", min_frame_intensity, 0.0),
                                   ("max_iterations", max_iterations, None)):
            if value != unset:
                raise ValueError(f"{name}: goes with patterns (structured illumination)")
        return {}
    if calibration is not None:
        raise ValueError("patterns: the structured-illumination fit is 2D (no calibration)")
    table = modulation(patterns, "patterns")
    if table.ndim != 1 or len(table) < 1:
        raise ValueError(f"patterns: expected a list of patterns, got shape {table.shape}")
    return dict(patterns=table,
                frame_window=0 if frame_window is None
                else check.integer("frame_window", frame_window, minimum=1),
                min_frame_intensity=check.real("min_frame_intensity", min_frame_intensity),
                max_iterations=0 if max_iterations is None
                else check.integer("max_iterations", max_iterations, minimum=1))


def _detector(detector, roisize):
    """(a copy of the caller's detector or None, roisize (0: the default))."""
    roisize = 0 if roisize is None else check.integer("roisize", roisize, minimum=1)
    if detector is None:
        return None, roisize
    if not isinstance(detector, SpotDetectorConfig):
        raise TypeError(f"detector: expected a pinpoint.DetectorConfig, got "
                        f"{type(detector).__name__}")
    if roisize and roisize != detector.roisize:
        raise ValueError(f"roisize: {roisize} disagrees with the detector's roisize "
                         f"{detector.roisize}")
    return SpotDetectorConfig.from_buffer_copy(detector), roisize


def _threshold(threshold, detector):
    """The settings' threshold: 0 to take it from the noise."""
    if threshold is not None:
        threshold = check.real("threshold", threshold, minimum=0.0)
        return threshold if threshold > 0 else _NO_THRESHOLD
    if detector is not None and detector.min_intensity > 0:
        return detector.min_intensity
    return 0.0


def _resolved_from(reference, width, height, options):
    """The settings the library resolves from the reference frames: pushed into a localizer of
    the run's settings that is used for nothing else. Returns (LocalizationSettings, note)."""
    settings, kept = settings_for(width, height, **dict(options, device=DEVICE_CPU))
    with Localizer(settings) as resolver:
        resolver.push(*reference)
        if not resolver.summary().resolved:  # fewer frames than the library resolves from
            resolver.flush()
        return resolver.summary().settings, resolver.note()


def _chunk_frames(shape):
    """How many frames make a chunk of at most _CHUNK_BYTES of float pixels."""
    return int(np.clip(_CHUNK_BYTES // (shape[0] * shape[1] * 4), 1, _MAX_CHUNK_FRAMES))


def _batches(frames):
    """Lists of up to a chunk of frames of an iterator of frames."""
    first = next(frames, None)
    if first is None:
        return
    shape = np.shape(first)
    count = _chunk_frames(shape) if len(shape) == 2 and all(shape) else 1
    frames = itertools.chain([first], frames)
    while True:
        chunk = list(itertools.islice(frames, count))
        if not chunk:
            return
        yield chunk


def _device_failure(e):
    return Error(f"cuda=True: localizing through the device's queue failed ({e.message}); "
                 f"cuda=False localizes on the CPU", e.function)


def _report(summary, note, queue_error):
    if note:
        warnings.warn(f"localize: {note}", stacklevel=3)
    if summary.spotsDropped:
        warnings.warn(f"localize: {summary.spotsDropped} spots beyond max_spots_per_frame="
                      f"{summary.maxSpotsPerFrame} per frame were not fitted", stacklevel=3)
    if summary.framesAbandoned:
        warnings.warn(f"localize: the queue abandoned {summary.framesAbandoned} frames, which "
                      f"have no localizations: {queue_error}", stacklevel=3)


def localize(movie, *, sigma=None, calibration=None, roisize=None, threshold=None, camera=None,
             detector=None, cuda=False, streams=None, progress=False, keep_all=False,
             max_spots_per_frame=None, first_frame=0, settings_frames=None, patterns=None,
             frame_window=None, min_frame_intensity=0.0, max_iterations=None, channel=None,
             position=None, axes=None, dataset=None, pixel_size=None, psf=None):
    """Localizes every frame of `movie` and returns the table (see the module documentation).

    movie: a (frames, height, width) array or array-like (numpy memmap, dask or zarr array,
        read a chunk at a time), any iterable of 2-D frames, a pinpoint.movies.Movie, or a
        file path (TIFF with its OME-XML, ImageJ or Micro-Manager metadata, raw with its YAML
        sidecar, ND2, CZI, LIF or Zarr through their optional readers; see pinpoint.movies). uint8, uint16 and float32 pixels
        pass as they are, other real types as float32 (values beyond its range are refused).
        A movie without frames gives an empty table.
    sigma: the 2D Gaussian's width (pixels); by default measured from the brightest spots of the
        first 20 frames. Or calibration: a Gauss3DCalibration (or its 8 values) for the
        astigmatic 3D model, which adds z and crlb_z. Or psf: the cubic-spline PSF (a spline PSF
        file's path, or a pinpoint.io.SplineCalibration): x, y, z (um) and their bounds,
        sigma_x = sigma_y = 0; the fitted ROI within the spline's.
    roisize, detector: the fitted ROI's size (at least 6) and the spot detector
        (pinpoint.DetectorConfig); by default from sigma. threshold: the detection threshold in
        photons (0: none); by default from the first frame's noise; a given detector's own
        min_intensity is kept when threshold is None and that value is above 0.
    camera: a pinpoint.Camera; without one the frames are taken to be in photons.
    cuda: False (the default) localizes on the CPU, chunks of frames on all cores; True through
        the localization queue on the device: the GPU in a cuda build (a pinpoint.Error with the
        library's message where there is none), its emulation on CPU threads in the host build.
        Both give the same table.
    streams: the queue's device streams with cuda=True (default 3); not used with cuda=False.
    progress: a tqdm bar, or a plain counter without tqdm. keep_all: keep every fit, also those
        the row rule drops (see the status column).
    max_spots_per_frame: the most spots fitted per frame (None: no limit); spots beyond are
        counted and reported in a warning.
    first_frame: the number the table gives the movie's first frame (a part of a longer movie).
    settings_frames: the frames (of the movie's shape; the first 20 are used) the default sigma and
        threshold are resolved from instead of the movie's first ones (the whole movie's first
        frames, when localizing a part of it): they are pushed into a localizer of the same
        settings used only to resolve them, whose width, detector and threshold the run then uses.
    patterns: structured illumination: frame k of the movie is lit by patterns[k mod len(patterns)]
        (pinpoint.silm.MODULATION rows or (kx, ky, depth, phase, relint) tuples; relint of any
        scale); spots are fitted window by window (frame_window frames, default the number of
        patterns) on the localization queue, each frame's spot showing at least
        min_frame_intensity photons, in at most max_iterations steps (default 50). A 2D model:
        no calibration.
    channel, position: the plane of a multi-channel or multi-position movie (from 0; by
        default 0), as its metadata orders them; axes: the dimensions of an array-like of
        more than three (e.g. 'TCYX'; see pinpoint.movies.open_movie); dataset: the movie's
        dataset inside an HDF5 file (by default Imaris' layout).
    pixel_size: nm per pixel, recorded in the table's metadata in place of what the file
        records (else 100 nm). The table is a pinpoint.movies.LocalizationTable: its
        `metadata` says what the movie said about itself, the pixel size used and where
        it came from (pixel_size_source: '<file>: <key>', 'pixel_size=' or 'default').
    """
    metadata = _pixel_size_metadata(pixel_size)
    frames, total, source = _frames(movie, channel, position, axes, dataset)
    if source is not None:
        metadata = dict(source.metadata(), **{k: v for k, v in metadata.items() if v})
        if source.truncation:
            warnings.warn(f"{source.describe()}: {source.truncation}", stacklevel=2)
    metadata.setdefault("pixel_size", None)
    if not metadata["pixel_size"]:
        metadata.update(pixel_size=_DEFAULT_PIXEL_SIZE, pixel_size_source="default")
    try:
        parts = list(_localized_batches(_batches(frames), dict(
            sigma=sigma, calibration=calibration, roisize=roisize, threshold=threshold,
            camera=camera, detector=detector, cuda=cuda, streams=streams, progress=progress,
            keep_all=keep_all, max_spots_per_frame=max_spots_per_frame,
            first_frame=first_frame, settings_frames=settings_frames, patterns=patterns,
            frame_window=frame_window, min_frame_intensity=min_frame_intensity,
            max_iterations=max_iterations, psf=psf), total=total, flush_each=False))
    finally:
        if source is not None and source is not movie:
            source.close()
    return LocalizationTable(np.concatenate(parts), metadata)


def _pixel_size_metadata(pixel_size):
    if pixel_size is None:
        return {}
    return dict(pixel_size=check.real("pixel_size", pixel_size, positive=True),
                pixel_size_source="pixel_size=")


def _localized_batches(batches, options, total=None, flush_each=True):
    """The run of localize over batches of frames (lists or arrays): yields a table per batch
    pushed (with flush_each, after every frame of it is localized) and the last rows, of at
    least one table; options: localize's keyword arguments but movie."""
    yield from _run(batches, total, flush_each, **options)


def _run(batches, total, flush_each, *, sigma=None, calibration=None, roisize=None,
         threshold=None, camera=None, detector=None, cuda=False, streams=None,
         progress=False, keep_all=False, max_spots_per_frame=None, first_frame=0,
         settings_frames=None, patterns=None, frame_window=None, min_frame_intensity=0.0,
         max_iterations=None, psf=None):
    check.flag("cuda", cuda)
    check.flag("progress", progress)
    check.flag("keep_all", keep_all)
    streams = 3 if streams is None else check.integer("streams", streams, minimum=1)
    max_spots = 0 if max_spots_per_frame is None else check.integer(
        "max_spots_per_frame", max_spots_per_frame, minimum=1)
    first_frame = check.integer("first_frame", first_frame, minimum=0)
    if camera is not None and not isinstance(camera, Camera):
        raise TypeError(f"camera: expected a pinpoint.Camera, got {type(camera).__name__}")
    model, sigma, calibration, spline = _model(sigma, calibration, psf)
    if spline is not None and patterns is not None:
        raise ValueError("psf and patterns: the structured-illumination fit is a 2D Gaussian")
    silm_options = _structured_illumination(patterns, frame_window, min_frame_intensity,
                                            max_iterations, calibration)
    if silm_options:
        model = MODEL_SILM
    detector, roisize = _detector(detector, roisize)
    threshold = _threshold(threshold, detector)
    three_d = model in (MODEL_GAUSS3D, MODEL_SPLINE)
    batches = iter(batches)
    first = next((b for b in batches if len(b)), None)
    if first is None:
        yield np.zeros(0, localization_dtype(three_d))
        return
    shape = _frame(first[0]).shape
    height, width = shape
    options = dict(model=model, sigma=sigma, calibration=calibration, roisize=roisize,
                   threshold=threshold, detector=detector, max_spots=max_spots,
                   device=DEVICE_QUEUE if cuda else DEVICE_CPU, streams=streams,
                   keep_all=keep_all, spline=spline, **silm_options,
                   **(camera or Camera()).settings(height, width))
    notes = []
    if settings_frames is not None:
        reference = _settings_frames(settings_frames, shape)
        if (model == MODEL_GAUSS2D and sigma == 0) or threshold == 0:
            resolved, note = _resolved_from(reference, width, height, options)
            notes.append(note)
            options.update(detector=resolved.detector, roisize=0,
                           threshold=resolved.detector.min_intensity or _NO_THRESHOLD)
            if model == MODEL_GAUSS2D:
                options["sigma"] = resolved.sigma
    settings, kept = settings_for(width, height, **options)
    count, done, size = 0, 0, _chunk_frames(shape)

    def table_of(rows):
        table = rows_as_table(rows, three_d)
        table["frame"] += first_frame
        return table

    bar = _Progress(progress, total)
    try:
        with Localizer(settings) as localizer:
            for batch in itertools.chain([first], batches):
                try:
                    for at in range(0, len(batch), size):
                        chunk = np.stack([_frame(v, shape) for v in batch[at:at + size]])
                        localizer.push(*frame_pixels(chunk, "movie", first_frame + done))
                        done += len(chunk)
                    if flush_each:
                        localizer.flush()
                    rows = localizer.take_rows()
                except Error as e:
                    raise _device_failure(e) if cuda else e
                count += len(rows)
                bar.update(localizer.summary().framesDone, count)
                yield table_of(rows)
            try:
                localizer.flush()
            except Error as e:
                raise _device_failure(e) if cuda else e
            rows = localizer.take_rows()
            summary = localizer.summary()
            bar.update(summary.framesDone, count + len(rows))
            notes.append(localizer.note())
            _report(summary, "; ".join(n for n in notes if n), localizer.queue_error())
            yield table_of(rows)
    finally:
        bar.close()
