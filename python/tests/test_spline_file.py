"""The spline PSF file from Python: files written the way other spline tools write them (a writer
here following that layout: Gpuspline's coefficient order, z in nm, JSON metadata) load into the
library's order and saved files read back that way; foreign and inconsistent files are refused
naming the file."""
import json
import os
import subprocess

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

import pinpoint
from pinpoint import io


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
                   pixel_size=65.0)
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
    io.save_spline(tmp_path / "again.hdf5", back)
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
