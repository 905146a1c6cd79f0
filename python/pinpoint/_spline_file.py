"""The cubic-spline PSF file (pinpoint.io.load_spline / save_spline), the HDF5 layout other spline
tools use and the command-line tool reads and writes (apps/pinpoint/io/SplineFile.h):

    dataset   coefficients  float32, shape (Nz, Ny, Nx, 64): voxels with x fastest, then y, then z;
                            within a voxel Gpuspline's order, coefficient i*16 + j*4 + k
                            multiplying tx^i ty^j tz^k
    attribute metadata      JSON string: z_step (nm), z_range ([z_min, z_max] nm of the first and
                            last sample plane), center ([cx, cy, cz] in samples: Nx/2, Ny/2 and the
                            plane of z = 0), pixel_size (nm), roi (camera pixels, Nx / upsampling),
                            upsampling (lateral samples per camera pixel, 1 when absent)

In memory (SplineCalibration) the coefficients are in the library's order (pinpoint/spline.h):
a + 4b + 16c multiplies tx^a ty^b tz^c, shape (nz, ny, nx, 64), z in um.
"""
import json
import math
import os

import numpy as np

from . import _validate as check

_MAX_UPSAMPLING = 8


class SplineCalibration:
    """A cubic-spline PSF: coefficients (nz, ny, nx, 64) float32 in the library's order, z_start and
    z_step in um, samples_per_pixel laterally, pixel_size in nm (the camera's), and the file it was
    read from (or None)."""

    def __init__(self, coefficients, *, z_start, z_step, samples_per_pixel=1, pixel_size, path=None):
        c = check.input_array("coefficients", coefficients, (None, None, None, 64))
        nz, ny, nx = c.shape[:3]
        f = check.integer("samples_per_pixel", samples_per_pixel, 1, _MAX_UPSAMPLING)
        if nx != ny:
            raise ValueError(f"coefficients: the spline grid is {nx} x {ny} voxels laterally; "
                             "square grids only")
        if nx < 2 or nx % 2 or nz < 1:
            raise ValueError(f"coefficients: the spline grid of {nx} x {ny} x {nz} voxels is not "
                             "even laterally with at least one plane")
        if nx % f:
            raise ValueError(f"samples_per_pixel: {f} does not divide the grid of {nx} samples")
        if not np.isfinite(c).all():
            flat = int(np.flatnonzero(~np.isfinite(c.reshape(-1)))[0])
            raise ValueError(f"coefficients: coefficient {flat % 64} of voxel {flat // 64} is not "
                             "finite")
        self.coefficients = c
        self.z_start = check.real("z_start", z_start)
        self.z_step = check.real("z_step", z_step, positive=True)
        self.samples_per_pixel = f
        self.pixel_size = check.real("pixel_size", pixel_size, positive=True)
        self.path = path

    @property
    def shape(self):
        """(nz, ny, nx) voxels."""
        return self.coefficients.shape[:3]

    @property
    def roi(self):
        """The spline's ROI in camera pixels."""
        return self.coefficients.shape[2] // self.samples_per_pixel

    def __repr__(self):
        nz, ny, nx = self.shape
        return (f"SplineCalibration({nx} x {ny} x {nz} voxels, {self.samples_per_pixel} per pixel, "
                f"z {self.z_start} + k * {self.z_step} um, {self.pixel_size} nm pixels)")


def gpuspline_to_pinpoint(coefficients):
    """Voxels (..., 64) from Gpuspline's order (x power slowest) to the library's (x fastest)."""
    c = np.asarray(coefficients)
    # Gpuspline index i*16 + j*4 + k is the array [i, j, k]; the library's a + 4b + 16c is [c, b, a].
    return np.ascontiguousarray(
        c.reshape(c.shape[:-1] + (4, 4, 4)).swapaxes(-1, -3).reshape(c.shape))


# The exchange is its own inverse.
pinpoint_to_gpuspline = gpuspline_to_pinpoint


def _fail(path, what):
    raise ValueError(f"{path}: {what}")


def _number(path, meta, key, default=None):
    if key not in meta:
        if default is not None:
            return default
        _fail(path, f"metadata: no key '{key}'")
    value = meta[key]
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        _fail(path, f"metadata: {key} is not a number")
    if not math.isfinite(value):
        _fail(path, f"metadata: {key} is not finite")
    return float(value)


def _numbers(path, meta, key, count):
    if key not in meta:
        _fail(path, f"metadata: no key '{key}'")
    value = meta[key]
    if not isinstance(value, list) or len(value) != count:
        _fail(path, f"metadata: {key} is not a list of {count} numbers")
    return [_number(path, {f"{key}[{i}]": v}, f"{key}[{i}]") for i, v in enumerate(value)]


def _near(a, b, scale):
    return abs(a - b) <= 1e-3 * scale


def load_spline(path, h5py):
    if not os.path.isfile(path):
        _fail(path, "cannot open")
    try:
        f = h5py.File(path, "r")
    except OSError:
        _fail(path, "not an HDF5 file (a spline PSF file is HDF5)")
    with f:
        if "coefficients" not in f:
            _fail(path, "no dataset 'coefficients' (not a spline PSF file)")
        dataset = f["coefficients"]
        if (not isinstance(dataset, h5py.Dataset) or dataset.ndim != 4
                or dataset.shape[3] != 64):
            _fail(path, "'coefficients' is not of shape (Nz, Ny, Nx, 64) (another layout than "
                  "the spline PSF file's)")
        if dataset.dtype.kind != "f":
            _fail(path, "'coefficients' does not hold floating-point numbers")
        if "metadata" not in f.attrs:
            _fail(path, "no JSON attribute 'metadata' (not a spline PSF file)")
        text = f.attrs["metadata"]
        try:
            coefficients = dataset[()].astype(np.float32)
        except (OSError, RuntimeError, ValueError) as e:
            _fail(path, f"cannot read 'coefficients' ({e})")
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    if isinstance(text, np.ndarray) and text.size == 1:
        text = text.reshape(()).item()
        text = text.decode("utf-8", "replace") if isinstance(text, bytes) else text
    if not isinstance(text, str):
        _fail(path, "the attribute 'metadata' is not one string")
    try:
        meta = json.loads(text)
    except ValueError as e:
        _fail(path, f"the attribute 'metadata' is not valid JSON ({e})")
    if not isinstance(meta, dict):
        _fail(path, "the attribute 'metadata' is not a JSON object")
    z_step = _number(path, meta, "z_step")
    z_range = _numbers(path, meta, "z_range", 2)
    center = _numbers(path, meta, "center", 3)
    pixel_size = _number(path, meta, "pixel_size")
    roi = _number(path, meta, "roi")
    upsampling = _number(path, meta, "upsampling", 1.0)
    if not z_step > 0:
        _fail(path, "metadata: z_step must be positive")
    if not pixel_size > 0:
        _fail(path, "metadata: pixel_size must be positive")
    if upsampling != math.floor(upsampling) or not 1 <= upsampling <= _MAX_UPSAMPLING:
        _fail(path, "metadata: upsampling must be an integer 1 ... 8")
    nz, ny, nx = coefficients.shape[:3]
    if roi * upsampling != nx:
        _fail(path, f"metadata: roi {roi:g} x upsampling {upsampling:g} disagrees with the {nx} "
              "voxels of 'coefficients'")
    if not _near(z_range[1] - z_range[0], nz * z_step, z_step):
        _fail(path, f"metadata: z_range {z_range[0]:g} ... {z_range[1]:g} nm disagrees with {nz} "
              f"voxels of z_step {z_step:g} nm")
    expected = [nx / 2, ny / 2, -z_range[0] / z_step]
    if not all(_near(a, b, 1) for a, b in zip(center, expected)):
        _fail(path, f"metadata: center [{center[0]:g}, {center[1]:g}, {center[2]:g}] disagrees "
              f"with the grid (expected [{expected[0]:g}, {expected[1]:g}, {expected[2]:g}] for "
              f"z_range from {z_range[0]:g} nm)")
    if not np.isfinite(coefficients).all():  # named in the file's order
        flat = int(np.flatnonzero(~np.isfinite(coefficients.reshape(-1)))[0])
        _fail(path, f"coefficient {flat % 64} of voxel {flat // 64} is not finite")
    try:
        return SplineCalibration(gpuspline_to_pinpoint(coefficients), z_start=z_range[0] / 1000,
                                 z_step=z_step / 1000, samples_per_pixel=int(upsampling),
                                 pixel_size=pixel_size, path=path)
    except ValueError as e:
        _fail(path, str(e))


def _single(value):
    """A value of single-precision origin at its own precision (50.0, not 50.00000074505806)."""
    return float(f"{value:.7g}")


def save_spline(path, spline, temp, h5py):
    nz, ny, nx = spline.shape
    z_step_nm = spline.z_step * 1000
    z_min_nm = spline.z_start * 1000
    meta = {"z_step": _single(z_step_nm), "z_range": [_single(z_min_nm), _single(z_min_nm + nz * z_step_nm)],
            "center": [nx / 2, ny / 2, _single(-z_min_nm / z_step_nm)], "pixel_size": spline.pixel_size,
            "roi": spline.roi, "upsampling": spline.samples_per_pixel}
    with h5py.File(temp, "w") as f:
        f.create_dataset("coefficients",
                         data=pinpoint_to_gpuspline(spline.coefficients).astype("<f4"))
        f.attrs["metadata"] = json.dumps(meta)
