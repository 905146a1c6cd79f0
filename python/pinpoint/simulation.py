"""Simulated camera movies of blinking emitters, with their ground truth.

The library's own simulator (the one its tests, benchmarks and command-line tool use): emitters
blink with two-state kinetics (a mean on-time in frames and a long-run duty cycle), each frame in
which one is on adds `photons` expected photons spread by the pixel-integrated Gaussian PSF (2D,
width `sigma`) or the astigmatic 3D model (`calibration`, z uniform in `z_range`), on a uniform or
per-pixel background; then Poisson shot noise and a camera: counts = offset + gain * photons + read
noise (gain in counts per photon; an EMCCD with `em_gain` > 1, or an sCMOS camera with per-pixel
`camera_maps`), rounded to uint16. The same arguments and seed give the same movie.

With `patterns` (structured illumination: MODULATION records, (kx, ky, depth, phase, relint) tuples
or a (P, 5) array, 1 ... 16 patterns, see pinpoint.silm) frame k is lit by patterns[k mod P]: an
emitter at (x, y) then gives photons * (sin(y ky + x kx - phase) depth + 1) relint, and its truth
record holds that number. The background is not modulated.

    movie, truth = pinpoint.simulate(100, 64, 64, emitters=40, duty_cycle=0.1, seed=1)
    movie.shape     # (100, 64, 64) uint16
    truth[:3]       # frame, x, y, z, photons of every emitter that is on, frame by frame

Frames are generated one at a time, so MovieSimulator.frames() streams a movie of any length.
Coordinates are in pixels of the frame: pixel (column c, row r) is movie[f, r, c], centred at
x = c, y = r.
"""
import ctypes

import numpy as np

from . import _validate as check
from ._handles import Handle, HandleOwner
from ._native import call
from .psf import Gauss3DCalibration
from .silm import modulation as _modulation

__all__ = ["TRUTH_DTYPE", "MovieSimulator", "simulate"]

# One emitter that is on in a frame (the library's GroundTruthSpot).
TRUTH_DTYPE = np.dtype([("frame", np.int32), ("x", np.float32), ("y", np.float32),
                        ("z", np.float32), ("photons", np.float32)])


class _Camera(ctypes.Structure):
    _fields_ = [("offset", ctypes.c_float), ("gain", ctypes.c_float),
                ("readNoise", ctypes.c_float), ("emGain", ctypes.c_float)]


_MAX_PATTERNS = 16  # MOVIESIM_MAX_PATTERNS


class _Config(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("numEmitters", ctypes.c_int32), ("seed", ctypes.c_uint32),
                ("photons", ctypes.c_float), ("background", ctypes.c_float),
                ("meanOnFrames", ctypes.c_float), ("dutyCycle", ctypes.c_float),
                ("astigmatic", ctypes.c_int32), ("sigma", ctypes.c_float),
                ("calibration", Gauss3DCalibration), ("zMin", ctypes.c_float),
                ("zMax", ctypes.c_float), ("border", ctypes.c_float), ("camera", _Camera),
                ("minSeparation", ctypes.c_float),
                # Structured illumination, off (0 patterns) unless set.
                ("numPatterns", ctypes.c_int32),
                ("patterns", ctypes.c_float * (5 * _MAX_PATTERNS))]


def _blinking_config(width, height, emitters, columns, *, seed, photons, background,
                     mean_on_frames, duty_cycle, border, min_separation, offset, gain, read_noise,
                     em_gain):
    """(the _Config of a blinking movie's frame size, emitters, blinking and camera, the emitters'
    (n, 3) positions or None). emitters: their number, or positions of one of `columns` widths
    (2: x, y; 3: x, y, z), z 0 where not given."""
    config = _Config()
    config.width = check.integer("width", width, minimum=1)
    config.height = check.integer("height", height, minimum=1)
    positions = None
    if isinstance(emitters, (int, np.integer)) and not isinstance(emitters, bool):
        config.numEmitters = check.integer("emitters", emitters, minimum=0)
    else:
        positions = check.input_array("emitters", emitters, (None, None))
        if positions.shape[1] not in columns:
            widths = " or ".join(f"(n, {c})" for c in columns)
            raise ValueError(f"emitters: expected {widths} positions, got {positions.shape}")
        if positions.shape[1] == 2:
            positions = np.concatenate([positions, np.zeros((len(positions), 1), np.float32)],
                                       axis=1)
        positions = np.ascontiguousarray(positions)
        config.numEmitters = len(positions)
    config.seed = check.integer("seed", seed, minimum=0) & 0xFFFFFFFF
    config.photons = check.real("photons", photons, minimum=0.0)
    config.background = check.real("background", background, minimum=0.0)
    config.meanOnFrames = check.real("mean_on_frames", mean_on_frames, minimum=1.0)
    config.dutyCycle = check.real("duty_cycle", duty_cycle, positive=True)
    config.border = check.real("border", border, minimum=0.0)
    config.minSeparation = check.real("min_separation", min_separation, minimum=0.0)
    config.camera = _Camera(check.real("offset", offset, minimum=0.0),
                            check.real("gain", gain, positive=True),
                            check.real("read_noise", read_noise, minimum=0.0),
                            check.real("em_gain", em_gain, minimum=1.0))
    return config, positions


class _FrameSimulator(HandleOwner):
    """What every movie simulator of the library answers, through its exports PREFIX_GetEmitters
    and PREFIX_NextFrame: its emitters and its next frame."""
    _prefix = None

    @property
    def emitters(self):
        """(n, 3) float32 x, y, z (um) of every emitter."""
        xyz = np.zeros((self.num_emitters, 3), np.float32)
        with self._handle.use() as p:
            call(f"{self._prefix}_GetEmitters", p, xyz.ctypes.data)
        return xyz

    def next_frame(self):
        """(frame (height, width) uint16, truth structured array of TRUTH_DTYPE: the emitters
        that are on)."""
        frame = np.empty((self.height, self.width), np.uint16)
        truth = np.empty(max(self.num_emitters, 1), TRUTH_DTYPE)
        with self._handle.use() as p:
            n = call(f"{self._prefix}_NextFrame", p, frame.ctypes.data, truth.ctypes.data,
                     self.num_emitters)
        return frame, truth[:n].copy()


class MovieSimulator(_FrameSimulator):
    """A movie generated frame by frame.

    emitters: their number (placed uniformly at random at least `border` pixels inside the frame,
    z uniform in z_range for the 3D model, at least min_separation pixels apart) or an (n, 2) /
    (n, 3) array of x, y[, z] positions.
    calibration: a Gauss3DCalibration (or its 8 values) selects the astigmatic model; sigma is then
    not used. camera_maps: (offset, gain, variance) arrays of shape (height, width) for an sCMOS
    camera, replacing offset, gain and read_noise. background_map: (height, width) expected
    background photons per pixel, replacing `background`.
    """
    _prefix = "MovieSim"

    def __init__(self, width, height, *, emitters=50, photons=1500.0, background=10.0,
                 mean_on_frames=3.0, duty_cycle=0.1, sigma=1.3, calibration=None,
                 z_range=(-0.3, 0.3), border=4.0, min_separation=0.0, offset=100.0, gain=1.0,
                 read_noise=0.0, em_gain=1.0, camera_maps=None, background_map=None,
                 patterns=None, seed=0):
        config, positions = _blinking_config(
            width, height, emitters, (2, 3), seed=seed, photons=photons, background=background,
            mean_on_frames=mean_on_frames, duty_cycle=duty_cycle, border=border,
            min_separation=min_separation, offset=offset, gain=gain, read_noise=read_noise,
            em_gain=em_gain)
        if calibration is not None:
            config.astigmatic = 1
            config.calibration = Gauss3DCalibration.checked(calibration)
            z_range = check.input_array("z_range", z_range, (2,))
            config.zMin, config.zMax = float(z_range[0]), float(z_range[1])
        else:
            config.sigma = check.real("sigma", sigma, positive=True)
        if patterns is not None:
            table = _patterns(patterns)
            config.numPatterns = len(table)
            config.patterns[:5 * len(table)] = table.view(np.float32).tolist()
        self.width, self.height = config.width, config.height
        self.num_emitters = config.numEmitters
        self.astigmatic = bool(config.astigmatic)
        pointer = call("MovieSim_Create", ctypes.byref(config), check.pointer(positions))
        self._handle = Handle(self, pointer, "MovieSim_Destroy", "MovieSimulator")
        if background_map is not None:
            self.set_background(background_map)
        if camera_maps is not None:
            self.set_camera_maps(*camera_maps)

    def _map(self, name, value):
        return check.input_array(name, value, (self.height, self.width))

    def set_background(self, background_map):
        """Per-pixel expected background photons (height, width); None: the uniform value."""
        array = None if background_map is None else self._map("background_map", background_map)
        with self._handle.use() as p:
            call("MovieSim_SetBackground", p, check.pointer(array))

    def set_camera_maps(self, offset, gain, variance):
        """sCMOS maps (height, width): offset (counts), gain (counts per photon) and read-noise
        variance (counts^2). All None: the scalar camera again."""
        if offset is None and gain is None and variance is None:
            maps = (None, None, None)
        else:
            maps = (self._map("offset", offset), self._map("gain", gain),
                    self._map("variance", variance))
        with self._handle.use() as p:
            call("MovieSim_SetCameraMaps", p, *(check.pointer(m) for m in maps))

    @property
    def frame_number(self):
        """The number of the frame next_frame() returns next."""
        with self._handle.use() as p:
            return call("MovieSim_GetFrameNumber", p)


    def frames(self, count):
        """Yields (frame, truth) for the next `count` frames."""
        count = check.integer("count", count, minimum=0)
        for _ in range(count):
            yield self.next_frame()

    def __repr__(self):
        state = "closed" if self.closed else f"next frame {self.frame_number}"
        return (f"MovieSimulator({self.width} x {self.height}, {self.num_emitters} emitters, "
                f"{'3D' if self.astigmatic else '2D'}, {state})")


def _patterns(patterns):
    """The illumination patterns as MODULATION records, checked as the simulator needs them."""
    table = np.ascontiguousarray(_modulation(patterns, "patterns"))
    if table.ndim != 1 or not 1 <= len(table) <= _MAX_PATTERNS:
        raise ValueError(f"patterns: expected 1 ... {_MAX_PATTERNS} patterns, got shape "
                         f"{table.shape}")
    values = table.view(np.float32).reshape(len(table), 5)
    if not np.all(np.isfinite(values)):
        raise ValueError("patterns: values must be finite")
    if np.any((table["depth"] < 0) | (table["depth"] > 1)) or np.any(table["relint"] < 0):
        raise ValueError("patterns: depth must lie in [0, 1] and relint must not be negative")
    return table


def simulate(num_frames, width, height, psf="gauss", **options):
    """(movie (num_frames, height, width) uint16, truth) of a MovieSimulator (same options), or
    with psf="pupil" of a pinpoint.pupil_simulation.PupilMovieSimulator (its options)."""
    num_frames = check.integer("num_frames", num_frames, minimum=0)
    if psf not in ("gauss", "pupil"):
        raise ValueError(f"psf: expected 'gauss' or 'pupil', got {psf!r}")
    if psf == "pupil":
        from .pupil_simulation import PupilMovieSimulator
        simulator = PupilMovieSimulator(width, height, **options)
    else:
        simulator = MovieSimulator(width, height, **options)
    with simulator as sim:
        movie = np.empty((num_frames, sim.height, sim.width), np.uint16)
        truths = []
        for f in range(num_frames):
            movie[f], truth = sim.next_frame()
            truths.append(truth)
    truth = np.concatenate(truths) if truths else np.empty(0, TRUTH_DTYPE)
    return movie, truth
