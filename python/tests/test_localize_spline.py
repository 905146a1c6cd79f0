"""pinpoint.localize(psf=...): a sparse 3D movie of the library's pupil-function PSF (never the
spline model that fits it), localized with the spline of a pupil bead stack saved by
pinpoint.io.save_spline, gives the command-line tool's table byte for byte on the common columns,
from the file's path or the loaded spline; what it refuses."""
import ctypes
import subprocess

import numpy as np
import pytest

import pinpoint
from conftest import cli_program
from pinpoint import io
from pinpoint._native import lib

_f32, _i32 = ctypes.c_float, ctypes.c_int32
FIELD_NM = 12800  # period of the computed pupil fields: defocused tails do not fold back


class PupilParams(ctypes.Structure):
    """pupil.h's PupilPSFParams."""
    _fields_ = [("numericalAperture", _f32), ("wavelength", _f32), ("refractiveIndex", _f32),
                ("pixelSize", _f32), ("roisize", _i32), ("oversample", _i32),
                ("gridSize", _i32), ("defocus", _f32), ("astigmatism", _f32),
                ("obliqueAstigmatism", _f32), ("comaX", _f32), ("comaY", _f32),
                ("spherical", _f32)]


def _dll():
    dll = ctypes.CDLL(lib.path)
    dll.PupilPSF_Create.restype = ctypes.c_void_p
    dll.PupilPSF_Create.argtypes = [ctypes.POINTER(PupilParams)]
    dll.PupilPSF_Destroy.argtypes = [ctypes.c_void_p]
    dll.PupilPSF_Compute.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p,
                                     ctypes.c_void_p, ctypes.c_int]
    dll.Spline_ComputeCoefficients.argtypes = [ctypes.c_void_p] + [ctypes.c_int] * 3 + [
        ctypes.c_void_p]
    dll.GetLastErrorMessage.restype = ctypes.c_char_p
    return dll


def pupil_images(dll, roisize, pixel_size, oversample, xyz, astigmatism=70.0):
    """Images (n, roisize, roisize) of the astigmatic pupil PSF at xyz (pixels of the ROI, nm)."""
    p = PupilParams()
    dll.PupilPSF_DefaultParams(ctypes.byref(p))
    p.roisize, p.pixelSize, p.oversample, p.astigmatism = roisize, pixel_size, oversample, astigmatism
    while p.gridSize < 2 * roisize * oversample or p.gridSize * pixel_size / oversample < FIELD_NM:
        p.gridSize *= 2
    psf = dll.PupilPSF_Create(ctypes.byref(p))
    assert psf, dll.GetLastErrorMessage()
    xyz = np.ascontiguousarray(xyz, np.float32)
    images = np.zeros((len(xyz), roisize, roisize), np.float32)
    try:
        assert dll.PupilPSF_Compute(psf, len(xyz), xyz.ctypes.data, images.ctypes.data, 0) == 1, \
            dll.GetLastErrorMessage()
    finally:
        dll.PupilPSF_Destroy(psf)
    return images


def bead_spline(dll, pixels=16, f=2, z_range=600.0):
    """Coefficients of the spline of the pupil PSF's bead stack: pixels * f + 1 samples a side,
    sample (i, j) the light of a camera pixel centred (i - pixels f / 2) / f pixels from the
    emitter, summed from f x f pixels of 1 / f camera pixel; planes every 50 nm."""
    samples = pixels * f + 1
    fine = samples + f
    centre = fine // 2 - (0.5 if f % 2 == 0 else 0.0)
    z = np.arange(-z_range, z_range + 1e-3, 50.0)
    xyz = np.stack([np.full_like(z, centre), np.full_like(z, centre), z], axis=1)
    images = pupil_images(dll, fine, 100.0 / f, max(1, 4 // f), xyz)
    first = int(round(centre - pixels * f / 2 - 0.5 * f + 0.5))
    stack = np.zeros((len(z), samples, samples), np.float32)
    for b in range(f):
        for a in range(f):
            stack += images[:, first + b:first + b + samples, first + a:first + a + samples]
    coefficients = np.zeros((len(z) - 1, samples - 1, samples - 1, 64), np.float32)
    assert dll.Spline_ComputeCoefficients(stack.ctypes.data, samples, samples, len(z),
                                          coefficients.ctypes.data) == 1
    return coefficients


@pytest.fixture(scope="module")
def spline_movie(tmp_path_factory):
    """(folder with psf.hdf5 and m.tif, frames, truth (frame, x, y, z nm))."""
    pytest.importorskip("h5py")
    pytest.importorskip("tifffile")
    folder = tmp_path_factory.mktemp("spline")
    dll = _dll()
    io.save_spline(folder / "psf.hdf5", bead_spline(dll), z_start=-0.6, z_step=0.05,
                   samples_per_pixel=2, pixel_size=100.0)
    rng = np.random.default_rng(3)
    frames, size, spot = 10, 48, 20
    photons = np.full((frames, size, size), 10.0)
    truth = []
    for frame in range(frames):
        for gy in (10, 26, 42):
            for gx in (10, 26, 42):
                x, y = gx + rng.uniform(-0.5, 0.5), gy + rng.uniform(-0.5, 0.5)
                z = rng.uniform(-450, 450)
                cx, cy = int(np.floor(x)) - spot // 2, int(np.floor(y)) - spot // 2
                image = pupil_images(dll, spot, 100.0, 4, [[x - cx, y - cy, z]])[0]
                ys, xs = slice(max(cy, 0), min(cy + spot, size)), slice(max(cx, 0), min(cx + spot, size))
                photons[frame, ys, xs] += 2000 * image[ys.start - cy:ys.stop - cy,
                                                       xs.start - cx:xs.stop - cx]
                truth.append((frame, x, y, z))
    counts = (100 + 2 * rng.poisson(photons)).astype(np.uint16)
    io.write_movie(folder / "m.tif", counts)
    return folder, counts, np.array(truth)


CAMERA = dict(offset=100.0, gain=2.0)


def test_the_tool_and_python_give_identical_tables(spline_movie):
    folder, frames, truth = spline_movie
    program = cli_program()
    out = subprocess.run([program, "localize", str(folder / "m.tif"), "-o",
                          str(folder / "locs.hdf5"), "--psf", str(folder / "psf.hdf5"),
                          "--offset", "100", "--gain", "2", "-q"],
                         check=True, capture_output=True, text=True).stdout
    assert "spline" in out
    tool = io.load_locs(folder / "locs.hdf5")
    spline = io.load_spline(folder / "psf.hdf5")
    tables = {"path": pinpoint.localize(folder / "m.tif", psf=folder / "psf.hdf5",
                                        camera=pinpoint.Camera(**CAMERA)),
              "loaded": pinpoint.localize(frames, psf=spline, camera=pinpoint.Camera(**CAMERA)),
              "queue": pinpoint.localize(frames, psf=str(folder / "psf.hdf5"), cuda=True,
                                         camera=pinpoint.Camera(**CAMERA))}
    # Every emitter once, z in um within a few bounds of the truth.
    python = tables["path"]
    assert "z" in python.dtype.names and "crlb_z" in python.dtype.names
    assert len(truth) - 3 <= len(python) <= len(truth)
    for frame, x, y, z in truth:
        row = python[(python["frame"] == frame) & (np.hypot(python["x"] - x, python["y"] - y) < 1)]
        if len(row) == 1:
            assert abs(row["z"][0] * 1000 - z) < 5 * row["crlb_z"][0] * 1000
    for name, table in tables.items():
        assert table.dtype == python.dtype, name
        # the HDF5 layout holds no ROI corners
        for field in set(table.dtype.names) - {"roi_x", "roi_y"}:
            np.testing.assert_array_equal(tool[field], table[field], err_msg=f"{name}: {field}")


def test_refused_arguments(spline_movie):
    folder, frames, _ = spline_movie
    psf = folder / "psf.hdf5"
    cases = [
        (dict(psf=psf, sigma=1.3), ValueError, "psf and sigma"),
        (dict(psf=psf, calibration=[1.3, -0.15, 0.35, 0, 1.3, 0.15, 0.35, 0]), ValueError,
         "psf and calibration"),
        (dict(psf=psf, roisize=18), ValueError,
         "the fit ROI (18 x 18 pixels) is larger than the spline's ROI (16 x 16 pixels)"),
        (dict(psf=folder / "missing.hdf5"), ValueError, "missing.hdf5: cannot open"),
        (dict(psf=folder / "m.tif"), ValueError, "m.tif: not an HDF5 file"),
        (dict(psf=42), TypeError, "psf: expected a spline PSF file's path"),
    ]
    for options, error, message in cases:
        with pytest.raises(error) as e:
            pinpoint.localize(frames[:2], camera=pinpoint.Camera(**CAMERA), **options)
        assert message in str(e.value), options
