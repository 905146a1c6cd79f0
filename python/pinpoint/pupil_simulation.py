"""Simulated data drawn with the library's pupil-function PSF instead of the fit models.

PupilMovieSimulator: blinking 3D movies (pinpoint.simulate(psf="pupil", ...)), every spot the
scalar pupil PSF of an emitter at its z (um, uniform in z_range) in a patch of `roi` pixels.
simulate_beads: a z-stack of fixed beads (frame k focused at z_range[0] + k * z_step, nm) with
photons and background per frame and the camera's noise, and its truth: one TRUTH_DTYPE record per
bead and frame (z of the bead relative to focus in um).

Pupil options (all optional): na (1.3), wavelength (680 nm), n_immersion (1.33), pixel_size
(100 nm), astigmatism (70 nm RMS), oblique_astigmatism, defocus, coma_x, coma_y, spherical (nm RMS,
0), roi (21 pixels), oversample (4).

    stack, truth = pinpoint.simulate_beads(20, 128, 128, z_step=50, z_range=(-600, 600), seed=1)
    movie, truth = pinpoint.simulate(100, 64, 64, psf="pupil", emitters=40, z_range=(-0.5, 0.5))
"""
import ctypes

import numpy as np

from . import _validate as check
from ._handles import Handle
from ._native import call
from .simulation import TRUTH_DTYPE, _Camera, _FrameSimulator, _blinking_config

__all__ = ["PupilMovieSimulator", "simulate_beads", "pupil_params"]


class _PupilParams(ctypes.Structure):
    _fields_ = [("numericalAperture", ctypes.c_float), ("wavelength", ctypes.c_float),
                ("refractiveIndex", ctypes.c_float), ("pixelSize", ctypes.c_float),
                ("roisize", ctypes.c_int32), ("oversample", ctypes.c_int32),
                ("gridSize", ctypes.c_int32), ("defocus", ctypes.c_float),
                ("astigmatism", ctypes.c_float), ("obliqueAstigmatism", ctypes.c_float),
                ("comaX", ctypes.c_float), ("comaY", ctypes.c_float), ("spherical", ctypes.c_float)]


class _BeadStackConfig(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int32), ("height", ctypes.c_int32),
                ("numBeads", ctypes.c_int32), ("numFrames", ctypes.c_int32),
                ("seed", ctypes.c_uint32), ("photons", ctypes.c_float),
                ("background", ctypes.c_float), ("zStart", ctypes.c_float),
                ("zStep", ctypes.c_float), ("zSpread", ctypes.c_float),
                ("border", ctypes.c_float), ("minSeparation", ctypes.c_float),
                ("camera", _Camera)]


_PUPIL_OPTIONS = {"na": ("numericalAperture", 1.3), "wavelength": ("wavelength", 680.0),
                  "n_immersion": ("refractiveIndex", 1.33), "pixel_size": ("pixelSize", 100.0),
                  "astigmatism": ("astigmatism", 70.0),
                  "oblique_astigmatism": ("obliqueAstigmatism", 0.0),
                  "defocus": ("defocus", 0.0), "coma_x": ("comaX", 0.0),
                  "coma_y": ("comaY", 0.0), "spherical": ("spherical", 0.0)}


def pupil_params(roi=21, oversample=4, **options):
    """The pupil parameters (pupil.h) of the options named in the module's doc; the FFT grid is
    chosen by the simulator. Unknown options are refused."""
    unknown = sorted(set(options) - set(_PUPIL_OPTIONS))
    if unknown:
        raise TypeError(f"unknown pupil option(s): {', '.join(unknown)}")
    p = _PupilParams()
    call("PupilPSF_DefaultParams", ctypes.byref(p))
    for name, (field, default) in _PUPIL_OPTIONS.items():
        value = check.real(name, options.get(name, default))
        setattr(p, field, value)
    p.roisize = check.integer("roi", roi, 1, 128)
    p.oversample = check.integer("oversample", oversample, 1, 16)
    p.gridSize = 0
    return p


def _split_pupil(options):
    pupil = {k: options.pop(k) for k in list(options) if k in _PUPIL_OPTIONS or k in ("roi", "oversample")}
    return pupil_params(**pupil)


class PupilMovieSimulator(_FrameSimulator):
    """A blinking 3D movie generated frame by frame with the pupil PSF: the options of
    pinpoint.MovieSimulator (not calibration, sigma, background_map or patterns) and the pupil
    options of this module. emitters: their number (z uniform in z_range, um) or (n, 3) x, y, z."""
    _prefix = "PupilMovieSim"

    def __init__(self, width, height, *, emitters=50, photons=1500.0, background=10.0,
                 mean_on_frames=3.0, duty_cycle=0.1, z_range=(-0.5, 0.5), border=4.0,
                 min_separation=0.0, offset=100.0, gain=1.0, read_noise=0.0, em_gain=1.0,
                 camera_maps=None, seed=0, **pupil):
        params = _split_pupil(pupil)
        if pupil:
            raise TypeError(f"unknown option(s): {', '.join(sorted(pupil))}")
        config, positions = _blinking_config(
            width, height, emitters, (3,), seed=seed, photons=photons, background=background,
            mean_on_frames=mean_on_frames, duty_cycle=duty_cycle, border=border,
            min_separation=min_separation, offset=offset, gain=gain, read_noise=read_noise,
            em_gain=em_gain)
        z_range = check.input_array("z_range", z_range, (2,))
        config.zMin, config.zMax = float(z_range[0]), float(z_range[1])
        self.width, self.height, self.num_emitters = config.width, config.height, config.numEmitters
        pointer = call("PupilMovieSim_Create", ctypes.byref(config), ctypes.byref(params),
                       check.pointer(positions))
        self._handle = Handle(self, pointer, "PupilMovieSim_Destroy", "PupilMovieSimulator")
        if camera_maps is not None:
            offset_map, gain_map, variance = (check.input_array(n, m, (self.height, self.width))
                                              for n, m in zip(("offset", "gain", "variance"),
                                                              camera_maps))
            with self._handle.use() as p:
                call("PupilMovieSim_SetCameraMaps", p, offset_map.ctypes.data,
                     gain_map.ctypes.data, variance.ctypes.data)


def simulate_beads(num_beads, width, height, *, z_step=50.0, z_range=(-600.0, 600.0),
                   z_spread=0.0, photons=5000.0, background=10.0, border=12.0,
                   min_separation=16.0, offset=100.0, gain=1.0, read_noise=0.0, em_gain=1.0,
                   seed=0, **pupil):
    """(stack (frames, height, width) uint16, truth (frames * num_beads) TRUTH_DTYPE) of a bead
    z-stack: z_step, z_range (first and last frame's focus) and z_spread (the beads' own z offsets)
    in nm; the frames run from z_range[0] in steps of z_step up to z_range[1]."""
    params = _split_pupil(pupil)
    if pupil:
        raise TypeError(f"unknown option(s): {', '.join(sorted(pupil))}")
    z_step = check.real("z_step", z_step, positive=True)
    z_range = check.input_array("z_range", z_range, (2,), np.float64)
    if not (np.all(np.isfinite(z_range)) and z_range[0] <= z_range[1]):
        raise ValueError("z_range: expected the first and the last z (nm), first <= last")
    frames = int(np.floor((z_range[1] - z_range[0]) / z_step + 1e-6)) + 1
    c = _BeadStackConfig()
    c.width = check.integer("width", width, minimum=1)
    c.height = check.integer("height", height, minimum=1)
    c.numBeads = check.integer("num_beads", num_beads, minimum=1)
    c.numFrames = frames
    c.seed = check.integer("seed", seed, minimum=0) & 0xFFFFFFFF
    c.photons = check.real("photons", photons, minimum=0.0)
    c.background = check.real("background", background, minimum=0.0)
    c.zStart, c.zStep = float(z_range[0]) / 1000, z_step / 1000
    c.zSpread = check.real("z_spread", z_spread, minimum=0.0) / 1000
    c.border = check.real("border", border, minimum=0.0)
    c.minSeparation = check.real("min_separation", min_separation, minimum=0.0)
    c.camera = _Camera(check.real("offset", offset, minimum=0.0), check.real("gain", gain, positive=True),
                       check.real("read_noise", read_noise, minimum=0.0),
                       check.real("em_gain", em_gain, minimum=1.0))
    stack = np.empty((frames, c.height, c.width), np.uint16)
    truth = np.empty(frames * c.numBeads, TRUTH_DTYPE)
    call("BeadStack_Simulate", ctypes.byref(c), ctypes.byref(params), stack.ctypes.data,
         truth.ctypes.data)
    return stack, truth
