"""The cubic-spline PSF file (pinpoint.io.load_spline / save_spline), read and written as the
command-line tool does (apps/pinpoint/io/SplineFile.h). HDF5: a float32 dataset `coefficients` and a
JSON string attribute `metadata`, in one of two layouts told apart by the metadata's `model` key.

Picasso's layout (`model` "spline-3d"), written by default:
    coefficients  declared shape (64, Nx, Ny, Nz); the values run as the library's own array
                  (Nz, Ny, Nx, 64), a + 4b + 16c multiplying tx^a ty^b tz^c, scaled so that the
                  brightest sample is 1
    metadata      n_intervals [Nx, Ny, Nz], n_data (one more per axis), oversampling (lateral
                  samples per camera pixel), lateral_centered, z_center (the sample plane of
                  z = 0), z_step_nm, magnification_factor (the emitter's z per focus step, 1 when
                  absent), photon_scale (the coefficients are the PSF's fraction of the light per
                  pixel times photon_scale), box (Nx / oversampling + 1 pixels), pixelsize (nm),
                  z_init (the sharpest plane), effective_sigma (its width in pixels)
    pinpoint_spline, written beside it: the library's own spline (nz, ny', nx', 64) of
    pinpoint_upsampling samples per pixel, read back as it is. `coefficients` then holds the
    natural cubic spline through its samples a camera pixel apart around the emitter
    (oversampling 1, as Picasso calibrates): Picasso's fits take the coefficients for that spline. Without pinpoint_spline, `coefficients` over
    photon_scale are read, and the grid gains one camera pixel of zero voxels on each side, so
    fits of the file's whole box stay within it.

Gpuspline's layout (no `model` key), still read, and written with layout="gpuspline":
    coefficients  float32, shape (Nz, Ny, Nx, 64); within a voxel coefficient i*16 + j*4 + k
                  multiplying tx^i ty^j tz^k
    metadata      z_step (nm), z_range ([z_min, z_max] nm of the first and last sample plane),
                  center ([Nx/2, Ny/2, the plane of z = 0] in samples), pixel_size (nm), roi
                  (Nx / upsampling camera pixels), upsampling (1 when absent)

In memory (SplineCalibration) the coefficients are the PSF's fraction of the light per sample in
the library's order (pinpoint/spline.h): shape (nz, ny, nx, 64), z in um.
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


def _read_metadata(path, f):
    if "metadata" not in f.attrs:
        _fail(path, "no JSON attribute 'metadata' (not a spline PSF file)")
    text = f.attrs["metadata"]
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
    return meta


def _read_coefficients(path, dataset, h5py, coefficient_first):
    axis = 0 if coefficient_first else 3
    if (not isinstance(dataset, h5py.Dataset) or dataset.ndim != 4
            or dataset.shape[axis] != 64):
        if coefficient_first:
            _fail(path, "'coefficients' is not of shape (64, Nx, Ny, Nz) (the layout its "
                  "metadata's model names)")
        _fail(path, "'coefficients' is not of shape (Nz, Ny, Nx, 64) (another layout than "
              "the spline PSF file's)")
    if dataset.dtype.kind != "f":
        _fail(path, "'coefficients' does not hold floating-point numbers")
    try:
        return dataset[()].astype(np.float32)
    except (OSError, RuntimeError, ValueError) as e:
        _fail(path, f"cannot read 'coefficients' ({e})")


def _check_finite(path, coefficients):
    if not np.isfinite(coefficients).all():  # named in the file's order
        flat = int(np.flatnonzero(~np.isfinite(coefficients.reshape(-1)))[0])
        _fail(path, f"coefficient {flat % 64} of voxel {flat // 64} is not finite")


def _count(path, meta, key, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) \
            or value != math.floor(value) or not 1 <= value <= 1e6:
        _fail(path, f"metadata: {key} is not a positive integer")
    return int(value)


def _load_picasso(path, f, meta, h5py):
    model = meta["model"]
    if model == "spline-2d":
        _fail(path, "a 2D spline (metadata model 'spline-2d'); pinpoint fits 3D splines "
              "('spline-3d') only")
    if model != "spline-3d":
        _fail(path, f"metadata: model '{model}' is not a spline model pinpoint reads ('spline-3d')")
    if "n_intervals" not in meta:
        _fail(path, "metadata: no key 'n_intervals'")
    intervals = meta["n_intervals"]
    if not isinstance(intervals, list) or len(intervals) != 3:
        _fail(path, "metadata: n_intervals is not a list of 3 numbers")
    nx, ny, nz = (_count(path, meta, f"n_intervals[{i}]", v) for i, v in enumerate(intervals))
    if "n_data" in meta:
        n = _numbers(path, meta, "n_data", 3)
        if n != [nx + 1, ny + 1, nz + 1]:
            _fail(path, f"metadata: n_data [{n[0]:g}, {n[1]:g}, {n[2]:g}] is not one sample more "
                  f"than n_intervals [{nx}, {ny}, {nz}] per axis")
    z_center = _number(path, meta, "z_center")
    z_step_nm = _number(path, meta, "z_step_nm")
    magnification = _number(path, meta, "magnification_factor", 1.0)
    photon_scale = _number(path, meta, "photon_scale")
    pixel_size = _number(path, meta, "pixelsize")
    oversampling = _number(path, meta, "oversampling", 1.0)
    for key, value in (("z_step_nm", z_step_nm), ("magnification_factor", magnification),
                       ("photon_scale", photon_scale), ("pixelsize", pixel_size)):
        if not value > 0:
            _fail(path, f"metadata: {key} must be positive")
    if oversampling != math.floor(oversampling) or not 1 <= oversampling <= _MAX_UPSAMPLING:
        _fail(path, "metadata: oversampling must be an integer 1 ... 8")
    if "lateral_centered" in meta:
        if not isinstance(meta["lateral_centered"], bool):
            _fail(path, "metadata: lateral_centered is not true or false")
        if not meta["lateral_centered"]:
            _fail(path, "metadata: lateral_centered is false (the emitter is not on the middle "
                  "sample); pinpoint reads centred splines only")
    fs = int(oversampling)
    _check_grid(path, nx, ny, nz, fs)
    if "box" in meta:
        box = _number(path, meta, "box")
        if box * fs != nx + fs:
            _fail(path, f"metadata: box {box:g} disagrees with {nx} voxels of {fs} per pixel "
                  f"(box {nx // fs + 1})")
    raw = _read_coefficients(path, f["coefficients"], h5py, True)
    if raw.shape[1:] != (nx, ny, nz):
        _fail(path, f"'coefficients' of shape {raw.shape} disagrees with n_intervals "
              f"[{nx}, {ny}, {nz}]")
    _check_finite(path, raw)
    if "pinpoint_spline" in f:
        # the library's own spline of the same samples, as written: read as it is
        own = f["pinpoint_spline"]
        if (not isinstance(own, h5py.Dataset) or own.dtype.kind != "f" or own.ndim != 4
                or own.shape[0] != nz or own.shape[3] != 64):
            _fail(path, f"'pinpoint_spline' is not a float dataset of shape ({nz}, Ny, Nx, 64)")
        up = _number(path, meta, "pinpoint_upsampling", oversampling)
        if up != math.floor(up) or not 1 <= up <= _MAX_UPSAMPLING:
            _fail(path, "metadata: pinpoint_upsampling must be an integer 1 ... 8")
        fs = int(up)
        _check_grid(path, own.shape[2], own.shape[1], nz, fs)
        c = own[()].astype(np.float32)
    else:
        c = np.zeros((nz, ny + 2 * fs, nx + 2 * fs, 64), np.float32)
        c[:, fs:fs + ny, fs:fs + nx] = raw.reshape(nz, ny, nx, 64) / np.float32(photon_scale)
    _check_finite(path, c)
    z_step = z_step_nm * magnification / 1000
    try:
        return SplineCalibration(c, z_start=-z_center * z_step, z_step=z_step,
                                 samples_per_pixel=fs, pixel_size=pixel_size, path=path)
    except ValueError as e:
        _fail(path, str(e))


def _check_grid(path, nx, ny, nz, fs):
    if nx != ny:
        _fail(path, f"the spline grid is {nx} x {ny} voxels laterally; the file holds square "
              "grids only")
    if nx < 2 or nx % 2 or nz < 1:
        _fail(path, f"the spline grid of {nx} x {ny} x {nz} voxels is not even laterally with at "
              "least one plane")
    if nx % fs:
        _fail(path, f"upsampling {fs} does not divide the grid of {nx} samples (1 ... 8)")


def _load_gpuspline(path, f, meta, h5py):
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
    coefficients = _read_coefficients(path, f["coefficients"], h5py, False)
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
    _check_finite(path, coefficients)
    try:
        return SplineCalibration(gpuspline_to_pinpoint(coefficients), z_start=z_range[0] / 1000,
                                 z_step=z_step / 1000, samples_per_pixel=int(upsampling),
                                 pixel_size=pixel_size, path=path)
    except ValueError as e:
        _fail(path, str(e))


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
        meta = _read_metadata(path, f)
        if "model" in meta:
            return _load_picasso(path, f, meta, h5py)
        return _load_gpuspline(path, f, meta, h5py)


def spline_samples(coefficients):
    """The samples (nz + 1, ny + 1, nx + 1) of a spline (nz, ny, nx, 64) in the library's order:
    each voxel's polynomial at its corners."""
    c = np.asarray(coefficients, np.float64).reshape(coefficients.shape[:3] + (4, 4, 4))  # [.., pc, pb, pa]
    nz, ny, nx = c.shape[:3]
    out = np.empty((nz + 1, ny + 1, nx + 1))
    for dz in (0, 1):
        for dy in (0, 1):
            for dx in (0, 1):
                v = c[:, :, :, :(4 if dz else 1), :(4 if dy else 1), :(4 if dx else 1)]
                out[dz:dz + nz, dy:dy + ny, dx:dx + nx] = v.sum(axis=(3, 4, 5))
    return out


def _natural_axis(g, axis):
    """Axis `axis` of n + 1 samples a unit apart -> (n intervals, 4 powers) of the natural cubic
    spline (second derivative 0 at both ends); the powers go last."""
    p = np.moveaxis(g, axis, 0)
    n = p.shape[0] - 1
    m = np.zeros_like(p)
    if n >= 2:
        diag = np.full(n, 4.0)
        rhs = 6 * (p[2:] - 2 * p[1:-1] + p[:-2])  # rows 1 ... n-1
        for i in range(1, n - 1):
            w = 1 / diag[i - 1]
            diag[i] -= w
            rhs[i] = rhs[i] - w * rhs[i - 1]
        for i in range(n - 2, -1, -1):
            m[i + 1] = (rhs[i] - (m[i + 2] if i + 2 < n else 0)) / diag[i]
    a = np.stack([p[:-1], p[1:] - p[:-1] - (2 * m[:-1] + m[1:]) / 6, m[:-1] / 2,
                  (m[1:] - m[:-1]) / 6], axis=-1)
    return np.moveaxis(a, 0, axis)


def natural_spline(samples):
    """Coefficients (nz, ny, nx, 64), the library's order, of the natural tricubic spline through
    samples (nz + 1, ny + 1, nx + 1)."""
    x = _natural_axis(samples, 2)                    # (z, y, ix, pa)
    y = _natural_axis(x, 1)                          # (z, iy, ix, pa, pb)
    z = _natural_axis(y, 0)                          # (iz, iy, ix, pa, pb, pc)
    nz, ny, nx = z.shape[:3]
    return np.ascontiguousarray(np.transpose(z, (0, 1, 2, 5, 4, 3))).reshape(nz, ny, nx, 64)


def _single(value):
    """A value of single-precision origin at its own precision (50.0, not 50.00000074505806)."""
    return float(f"{value:.7g}")


def _picasso_file(spline):
    """The coefficients (64, n, n, nz as declared) and metadata of Picasso's layout: the samples a
    camera pixel apart around the emitter (finer ones stay in pinpoint_spline)."""
    nz, ny, nx = spline.shape
    f = spline.samples_per_pixel
    m = (nx // 2) // f
    picks = nx // 2 + f * np.arange(-m, m + 1)
    samples = spline_samples(spline.coefficients)[:, picks][:, :, picks]
    nx = ny = 2 * m
    fs = 1
    peak = float(samples.max())
    if not peak > 0:
        raise ValueError("the spline has no positive sample (not a PSF)")
    sharpest = int(np.argmax(samples.max(axis=(1, 2))))
    w = np.maximum(samples[sharpest], 0)
    j, i = np.indices(w.shape)
    mx, my = (w * i).sum() / w.sum(), (w * j).sum() / w.sum()
    sigma = math.sqrt((w * ((i - mx) ** 2 + (j - my) ** 2)).sum() / w.sum() / 2) / fs
    meta = {"model": "spline-3d", "n_data": [nx + 1, ny + 1, nz + 1], "n_intervals": [nx, ny, nz],
            "oversampling": float(fs), "lateral_centered": True,
            "z_center": float(f"{-spline.z_start / spline.z_step:.9g}"), "z_init": float(sharpest),
            "z_step_nm": _single(spline.z_step * 1000), "magnification_factor": 1.0,
            "correct_z_bias": False, "effective_sigma": _single(sigma), "photon_scale": 1 / peak,
            "box": nx // fs + 1, "pixelsize": spline.pixel_size, "n_channels": 1,
            "Generated by": "pinpoint", "pinpoint_upsampling": f}
    c = (natural_spline(samples) / peak).astype("<f4")
    return c.reshape(64, nx, ny, nz), meta


def save_spline(path, spline, temp, h5py, layout="picasso"):
    if layout == "picasso":
        try:
            data, meta = _picasso_file(spline)
        except ValueError as e:
            _fail(path, str(e))
    elif layout == "gpuspline":
        nz, ny, nx = spline.shape
        z_step_nm = spline.z_step * 1000
        z_min_nm = spline.z_start * 1000
        meta = {"z_step": _single(z_step_nm),
                "z_range": [_single(z_min_nm), _single(z_min_nm + nz * z_step_nm)],
                "center": [nx / 2, ny / 2, _single(-z_min_nm / z_step_nm)],
                "pixel_size": spline.pixel_size, "roi": spline.roi,
                "upsampling": spline.samples_per_pixel}
        data = pinpoint_to_gpuspline(spline.coefficients).astype("<f4")
    else:
        raise ValueError(f"layout: '{layout}' is not 'picasso' or 'gpuspline'")
    with h5py.File(temp, "w") as f:
        f.create_dataset("coefficients", data=data)
        if layout == "picasso":  # the library's own spline beside it: read back as written
            f.create_dataset("pinpoint_spline", data=spline.coefficients.astype("<f4"))
        f.attrs["metadata"] = json.dumps(meta)
