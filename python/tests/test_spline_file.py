"""The spline PSF file from Python: files written the way other spline tools write them (writers
here following each layout: Picasso's declared shape, scale and origins; Gpuspline's coefficient
order, z in nm, JSON metadata) load into the library's order and saved files read back those ways;
foreign and inconsistent files are refused naming the file."""
import ctypes
import json
import os
import subprocess

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

import pinpoint
from pinpoint import io
from pinpoint._native import lib


def gpuspline_value(voxel, tx, ty, tz):
    """Gpuspline: coefficient i*16 + j*4 + k multiplies tx^i ty^j tz^k."""
    return sum(voxel[i * 16 + j * 4 + k] * tx**i * ty**j * tz**k
               for i in range(4) for j in range(4) for k in range(4))


def pinpoint_value(voxel, tx, ty, tz):
    """The library's order (pinpoint/spline.h): a + 4b + 16c multiplies tx^a ty^b tz^c."""
    return sum(voxel[a + 4 * b + 16 * c] * tx**a * ty**b * tz**c
               for a in range(4) for b in range(4) for c in range(4))


def write_foreign(path, coefficients, meta, string_dtype=None):
    with h5py.File(path, "w") as f:
        f.create_dataset("coefficients", data=np.asarray(coefficients, np.float32))
        text = json.dumps(meta) if isinstance(meta, dict) else meta
        if string_dtype is None:
            f.attrs["metadata"] = text
        else:
            f.attrs.create("metadata", np.bytes_(text), dtype=string_dtype(len(text)))


def foreign_meta(nx=6, nz=5, upsampling=1):
    return {"z_step": 50.0, "z_range": [-100.0, -100.0 + nz * 50.0],
            "center": [nx / 2, nx / 2, 2.0], "pixel_size": 108.0, "roi": nx // upsampling,
            "upsampling": upsampling}


@pytest.mark.parametrize("upsampling,fixed", [(1, False), (2, False), (1, True)])
def test_file_of_the_other_layout_loads_into_the_same_spline(tmp_path, upsampling, fixed):
    rng = np.random.default_rng(5)
    nx, nz = 6 * upsampling, 5
    foreign = rng.uniform(-1, 1, (nz, nx, nx, 64)).astype(np.float32)
    path = tmp_path / "psf.h5"
    write_foreign(path, foreign, foreign_meta(nx, nz, upsampling),
                  (lambda n: h5py.string_dtype("ascii", n)) if fixed else None)
    spline = io.load_spline(path)
    assert spline.shape == (nz, nx, nx)
    assert spline.samples_per_pixel == upsampling and spline.roi == 6
    assert spline.z_start == pytest.approx(-0.1) and spline.z_step == pytest.approx(0.05)
    assert spline.pixel_size == 108.0 and spline.path == str(path)
    flat_f, flat_p = foreign.reshape(-1, 64), spline.coefficients.reshape(-1, 64)
    for v in range(0, len(flat_f), 11):
        t = rng.uniform(0, 1, 3)
        assert pinpoint_value(flat_p[v], *t) == pytest.approx(gpuspline_value(flat_f[v], *t),
                                                              abs=1e-4)


def test_saved_file_reads_back_the_other_way(tmp_path):
    rng = np.random.default_rng(9)
    coefficients = rng.uniform(-1, 1, (3, 8, 8, 64)).astype(np.float32)
    path = tmp_path / "psf.hdf5"
    io.save_spline(path, coefficients, z_start=-0.3, z_step=0.2, samples_per_pixel=2,
                   pixel_size=65.0, layout="gpuspline")
    with h5py.File(path, "r") as f:
        foreign = f["coefficients"][()]
        meta = json.loads(f.attrs["metadata"])
    assert foreign.shape == (3, 8, 8, 64) and foreign.dtype == np.float32
    assert meta["z_step"] == pytest.approx(200.0)
    assert meta["z_range"] == pytest.approx([-300.0, 300.0], abs=1e-3)
    assert meta["center"] == pytest.approx([4.0, 4.0, 1.5])
    assert (meta["pixel_size"], meta["roi"], meta["upsampling"]) == (65.0, 4, 2)
    flat_f, flat_p = foreign.reshape(-1, 64), coefficients.reshape(-1, 64)
    for v in range(0, len(flat_f), 5):
        t = rng.uniform(0, 1, 3)
        assert gpuspline_value(flat_f[v], *t) == pytest.approx(pinpoint_value(flat_p[v], *t),
                                                               abs=1e-4)
    back = io.load_spline(path)
    np.testing.assert_array_equal(back.coefficients, coefficients)
    # A SplineCalibration saves as itself.
    io.save_spline(tmp_path / "again.hdf5", back, layout="gpuspline")
    np.testing.assert_array_equal(io.load_spline(tmp_path / "again.hdf5").coefficients,
                                  coefficients)


GOOD = foreign_meta()


@pytest.mark.parametrize("name,meta,shape,message", [
    ("nan", GOOD, None, "coefficient 5 of voxel 3 is not finite"),
    ("dims", GOOD, (5, 6, 6, 16), "not of shape (Nz, Ny, Nx, 64)"),
    ("json", "{z_step: [", None, "not valid JSON"),
    ("object", "[1, 2]", None, "not a JSON object"),
    ("nokey", {k: v for k, v in GOOD.items() if k != "center"}, None, "no key 'center'"),
    ("zrange", {**GOOD, "z_range": [-100.0, 200.0]}, None,
     "z_range -100 ... 200 nm disagrees with 5 voxels of z_step 50 nm"),
    ("roi", {**GOOD, "roi": 5}, None, "roi 5 x upsampling 1 disagrees with the 6 voxels"),
    ("center", {**GOOD, "center": [2.5, 3, 2]}, None, "center [2.5, 3, 2] disagrees with the grid"),
    ("zstep", {**GOOD, "z_step": -50.0}, None, "z_step must be positive"),
    ("infinite", {**GOOD, "pixel_size": float("inf")}, None, "pixel_size is not finite"),
])
def test_refuses_foreign_and_inconsistent_files(tmp_path, name, meta, shape, message):
    coefficients = np.ones(shape or (5, 6, 6, 64), np.float32)
    if name == "nan":
        coefficients.reshape(-1, 64)[3, 5] = np.nan
    path = tmp_path / f"{name}.h5"
    write_foreign(path, coefficients, meta)
    with pytest.raises(ValueError) as e:
        io.load_spline(path)
    assert str(e.value).startswith(f"{path}: ")
    assert message in str(e.value)


def test_refuses_files_that_are_not_spline_files_and_saves_nothing_bad(tmp_path):
    (tmp_path / "text.h5").write_text("z_step: 50\n")
    with h5py.File(tmp_path / "empty.h5", "w"):
        pass
    for name, message in (("text.h5", "not an HDF5 file"), ("empty.h5", "no dataset 'coefficients'"),
                          ("missing.h5", "cannot open")):
        with pytest.raises(ValueError, match=message):
            io.load_spline(tmp_path / name)
    before = sorted(os.listdir(tmp_path))
    bad = np.ones((2, 4, 4, 64), np.float32)
    bad[1, 2, 3, 7] = np.inf
    for coefficients, kwargs, error in (
            (bad, {}, "coefficient 7 of voxel 27 is not finite"),
            (np.ones((2, 4, 6, 64)), {}, "6 x 4 voxels"),
            (np.ones((2, 4, 4, 64)), {"samples_per_pixel": 3}, "does not divide"),
            (np.ones((2, 4, 4, 64)), {"z_step": 0.0}, "z_step: must be positive")):
        args = {"z_start": 0.0, "z_step": 0.05, "pixel_size": 100.0, **kwargs}
        with pytest.raises(ValueError, match=error):
            io.save_spline(tmp_path / "out.hdf5", coefficients, **args)
    assert sorted(os.listdir(tmp_path)) == before


# ---- Picasso's layout ----

def spline_at(c, u, v, w):
    """The library's spline (nz, ny, nx, 64) at (u, v, w) in samples, 0 outside the grid."""
    nz, ny, nx = c.shape[:3]
    if not (0 <= u <= nx and 0 <= v <= ny and 0 <= w <= nz):
        return 0.0
    i, j, k = min(int(u), nx - 1), min(int(v), ny - 1), min(int(w), nz - 1)
    return pinpoint_value(c[k, j, i], u - i, v - j, w - k)


def picasso_meta(nx, nz, f, photon_scale, **changes):
    meta = {"model": "spline-3d", "n_data": [nx + 1, nx + 1, nz + 1], "n_intervals": [nx, nx, nz],
            "oversampling": float(f), "lateral_centered": True, "z_center": 1.0, "z_init": 0.0,
            "z_step_nm": 50.0, "magnification_factor": 0.8, "correct_z_bias": False,
            "effective_sigma": 1.3, "photon_scale": photon_scale, "box": nx // f + 1,
            "pixelsize": 110.0, "n_channels": 1}
    meta.update(changes)
    return meta


def write_picasso(path, values, meta, extra=None):
    """Picasso's layout: the library's voxel array and order, declared (64, Nx, Ny, Nz)."""
    nz, ny, nx = values.shape[:3]
    with h5py.File(path, "w") as f:
        f.create_dataset("coefficients", data=values.astype("<f4").reshape(64, nx, ny, nz))
        for name, data in (extra or {}).items():
            f.create_dataset(name, data=data)
        f.attrs["metadata"] = json.dumps(meta)


@pytest.mark.parametrize("f", [1, 2])
def test_picasso_file_loads_into_the_spline_it_was_made_from(tmp_path, f):
    rng = np.random.default_rng(4)
    nx, nz = 12 * f, 4
    spline = rng.uniform(0, 0.01, (nz, nx, nx, 64)).astype(np.float32)  # the light's fraction
    scale = 37.5
    path = tmp_path / "psf.hdf5"
    write_picasso(path, spline * scale, picasso_meta(nx, nz, f, scale))
    s = io.load_spline(path)
    # one pixel of zero voxels a side: the box of 13 pixels can be fitted
    assert s.shape == (nz, nx + 2 * f, nx + 2 * f) and s.samples_per_pixel == f and s.roi == 14
    assert s.z_step == pytest.approx(0.04) and s.z_start == pytest.approx(-0.04)
    assert s.pixel_size == 110.0
    for _ in range(40):
        u, v, w = rng.uniform(0, nx), rng.uniform(0, nx), rng.uniform(0, nz)
        assert spline_at(s.coefficients, u + f, v + f, w) == pytest.approx(
            spline_at(spline, u, v, w), rel=1e-5, abs=1e-9)
        assert spline_at(s.coefficients, rng.uniform(0, f), v + f, w) == 0


def asymmetric_stack(f, planes):
    n = 12 * f + 1
    d = (np.arange(n) - n // 2) / f
    dx, dy = d[None, :], d[:, None]
    out = []
    for k in range(planes):
        sx = 1.1 + 0.3 * k
        out.append(0.05 * np.exp(-((dx - 0.2 * k) ** 2 / (2 * sx * sx) + dy ** 2 / 3.2))
                   + 0.015 * np.exp(-((dx - 2.5) ** 2 + (dy + 1.5) ** 2) / 2))
    return np.array(out)


def test_saved_file_has_picassos_layout_and_reads_back_as_written(tmp_path):
    f, planes = 2, 4
    stack = asymmetric_stack(f, planes)
    # the library's own spline of the stack (central-difference slopes), not the natural one
    own = np.zeros((planes - 1, 24, 24, 64), np.float32)
    st = np.ascontiguousarray(stack, np.float32)
    dll = ctypes.CDLL(lib.path)
    assert dll.Spline_ComputeCoefficients(st.ctypes.data_as(ctypes.c_void_p), 25, 25, planes,
                                          own.ctypes.data_as(ctypes.c_void_p)) == 1
    path = tmp_path / "psf.hdf5"
    io.save_spline(path, own, z_start=-0.3, z_step=0.2, samples_per_pixel=f, pixel_size=65.0)
    with h5py.File(path, "r") as h:
        raw = h["coefficients"][()]
        kept = h["pinpoint_spline"][()]
        meta = json.loads(h.attrs["metadata"])
    # Picasso's spline: the samples a camera pixel apart, 13 x 13 around the emitter
    pixels = stack[:, ::f, ::f]
    assert raw.shape == (64, 12, 12, 3) and raw.dtype == np.float32
    np.testing.assert_array_equal(kept, own)
    assert meta["model"] == "spline-3d" and meta["lateral_centered"] is True
    assert (meta["n_intervals"], meta["n_data"]) == ([12, 12, 3], [13, 13, 4])
    assert (meta["oversampling"], meta["pinpoint_upsampling"]) == (1.0, 2)
    assert (meta["box"], meta["pixelsize"]) == (13, 65.0)
    assert meta["z_center"] == pytest.approx(1.5) and meta["z_step_nm"] == pytest.approx(200.0)
    assert meta["z_init"] == float(np.argmax(pixels.max(axis=(1, 2))))
    assert meta["photon_scale"] * pixels.max() == pytest.approx(1.0, rel=1e-6)
    c = raw.reshape(3, 12, 12, 64).astype(np.float64) / meta["photon_scale"]
    for k, j, i in [(0, 6, 6), (1, 5, 8), (2, 7, 4), (3, 6, 9), (0, 0, 0), (3, 12, 12)]:
        assert spline_at(c, i, j, k) == pytest.approx(pixels[k, j, i], rel=1e-5, abs=1e-9)
    # the natural spline: second derivatives 0 at the ends and continuous across voxels
    h = 1e-3

    def d2x(u, v, w):
        return (spline_at(c, u + h, v, w) - 2 * spline_at(c, u, v, w)
                + spline_at(c, u - h, v, w)) / h ** 2
    for v, w in [(5.3, 0.4), (6.0, 1.0), (7.6, 2.7)]:
        assert abs(d2x(h, v, w)) < 2e-4 and abs(d2x(12 - h, v, w)) < 2e-4
        for u in (3.0, 6.0, 7.0):
            assert d2x(u - 2 * h, v, w) == pytest.approx(d2x(u + 2 * h, v, w), abs=1e-3)
    back = io.load_spline(path)
    np.testing.assert_array_equal(back.coefficients, own)
    assert (back.z_start, back.z_step, back.samples_per_pixel) == (
        pytest.approx(-0.3), pytest.approx(0.2), 2)


GOOD_P = picasso_meta(12, 4, 1, 20.0)


@pytest.mark.parametrize("name,meta,shape,message", [
    ("2d", {**GOOD_P, "model": "spline-2d"}, None, "a 2D spline (metadata model 'spline-2d')"),
    ("model", {**GOOD_P, "model": "pupil"}, None, "model 'pupil' is not a spline model"),
    ("ndata", {**GOOD_P, "n_data": [12, 13, 5]}, None, "n_data [12, 13, 5] is not one sample more"),
    ("centered", {**GOOD_P, "lateral_centered": False}, None, "lateral_centered is false"),
    ("scale", {**GOOD_P, "photon_scale": -2.0}, None, "photon_scale must be positive"),
    ("noscale", {k: v for k, v in GOOD_P.items() if k != "photon_scale"}, None,
     "no key 'photon_scale'"),
    ("box", {**GOOD_P, "box": 11}, None, "box 11 disagrees with 12 voxels of 1 per pixel (box 13)"),
    ("shape", GOOD_P, (2, 12, 12, 64),
     "'coefficients' of shape (64, 12, 12, 2) disagrees with n_intervals [12, 12, 4]"),
    ("nan", GOOD_P, None, "coefficient 7 of voxel 40 is not finite"),
    ("own", GOOD_P, None, "'pinpoint_spline' is not a float dataset of shape (4, Ny, Nx, 64)"),
])
def test_refuses_picasso_files_it_cannot_fit_with(tmp_path, name, meta, shape, message):
    values = np.full(shape or (4, 12, 12, 64), 0.5, np.float32)
    if name == "nan":
        values.reshape(-1, 64)[40, 7] = np.nan
    path = tmp_path / f"{name}.h5"
    write_picasso(path, values, meta,
                  {"pinpoint_spline": np.zeros((3, 12, 12, 64), np.float32)} if name == "own" else None)
    with pytest.raises(ValueError) as e:
        io.load_spline(path)
    assert str(e.value).startswith(f"{path}: ")
    assert message in str(e.value)


def test_save_refuses_an_unknown_layout_and_a_dark_spline(tmp_path):
    args = {"z_start": 0.0, "z_step": 0.05, "pixel_size": 100.0}
    with pytest.raises(ValueError, match="layout: 'smap' is not"):
        io.save_spline(tmp_path / "a.hdf5", np.ones((2, 4, 4, 64), np.float32), layout="smap", **args)
    with pytest.raises(ValueError, match="no positive sample"):
        io.save_spline(tmp_path / "b.hdf5", np.zeros((2, 4, 4, 64), np.float32), **args)
    assert os.listdir(tmp_path) == []
