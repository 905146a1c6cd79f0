"""pinpoint.localize: whole movies from arrays, iterables and files, with the tool's defaults."""
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import pinpoint
from conftest import ROOT, assert_reaches_the_bound, cli_program
from pinpoint import io
from pinpoint._native import call

CALIBRATION = [1.3, -0.15, 0.35, 0, 1.3, 0.15, 0.35, 0]
CAMERA = dict(offset=100.0, gain=2.0, read_noise=1.5)
# Emitters kept apart, so that no ROI sees a neighbour (overlapping spots bias single-emitter
# fits whatever the pipeline does).
MOVIE = dict(emitters=16, duty_cycle=0.5, mean_on_frames=3, photons=1500, background=10,
             border=8, min_separation=15, **CAMERA)


@pytest.fixture(scope="module")
def movie():
    return pinpoint.simulate(40, 96, 96, seed=7, **MOVIE)


def camera():
    return pinpoint.Camera(**CAMERA)


def sources(tmp_path, frames):
    """The same frames as an array, a generator, a list, a TIFF file and a raw file."""
    pytest.importorskip("tifffile")
    pytest.importorskip("yaml")
    io.write_movie(tmp_path / "m.tif", frames)
    io.write_movie(tmp_path / "m.raw", frames)
    return {"array": frames, "generator": (f for f in frames), "list": list(frames),
            "tiff": tmp_path / "m.tif", "raw": str(tmp_path / "m.raw")}


def test_arrays_iterables_and_files_give_identical_tables(tmp_path, movie):
    frames, _ = movie
    tables = {name: pinpoint.localize(source, sigma=1.3, camera=camera())
              for name, source in sources(tmp_path, frames).items()}
    reference = tables.pop("array")
    assert len(reference) > 100
    for name, table in tables.items():
        assert table.dtype == io.LOCS_DTYPE, name
        assert table.tobytes() == reference.tobytes(), name


def test_compressed_tiff_is_read_page_by_page(tmp_path, movie):
    tifffile = pytest.importorskip("tifffile")
    pytest.importorskip("imagecodecs", reason="zlib TIFF compression needs imagecodecs")
    frames, _ = movie
    tifffile.imwrite(tmp_path / "z.tif", frames[:10], compression="zlib")
    np.testing.assert_array_equal(
        pinpoint.localize(tmp_path / "z.tif", sigma=1.3, camera=camera()),
        pinpoint.localize(frames[:10], sigma=1.3, camera=camera()))


@pytest.mark.parametrize("three_d", [False, True], ids=["2d", "3d"])
def test_simulated_movies_reach_the_bound(three_d):
    model = dict(calibration=CALIBRATION, z_range=(-0.25, 0.25)) if three_d else dict(sigma=1.3)
    frames, truth = pinpoint.simulate(80, 96, 96, seed=21, **MOVIE, **model)
    fit = dict(calibration=CALIBRATION) if three_d else dict(sigma=1.3)
    locs = pinpoint.localize(frames, camera=camera(), **fit)
    assert locs.dtype == io.locs_dtype(three_d)
    assert_reaches_the_bound(locs, truth, three_d)
    if three_d:
        # the widths are the calibration's at each fitted z
        calibration = pinpoint.Gauss3DCalibration.from_values(CALIBRATION)
        dz = (locs["z"] - calibration.x.gamma) / calibration.x.d
        np.testing.assert_allclose(locs["sigma_x"], calibration.x.sigma0 * np.sqrt(1 + dz ** 2),
                                   rtol=1e-4)
    else:
        assert np.all(locs["sigma_x"] == np.float32(1.3))
        assert np.all(locs["sigma_y"] == np.float32(1.3))


def test_the_default_threshold_rejects_noise():
    frames, truth = pinpoint.simulate(10, 64, 64, emitters=0, **{k: v for k, v in MOVIE.items()
                                                               if k != "emitters"})
    assert len(truth) == 0
    assert len(pinpoint.localize(frames, sigma=1.3, camera=camera(), keep_all=True)) <= 2
    # the same movie without a threshold: the detector reports background maxima
    assert len(pinpoint.localize(frames, sigma=1.3, camera=camera(), threshold=0,
                                 keep_all=True)) > 100


def test_only_converged_fits_are_kept_unless_asked(movie):
    frames, _ = movie
    kept = pinpoint.localize(frames, sigma=1.3, camera=camera(), threshold=2.0)
    every = pinpoint.localize(frames, sigma=1.3, camera=camera(), threshold=2.0, keep_all=True)
    assert 0 < len(kept) < len(every)
    # the kept fits are among all fits, unchanged
    every_fit = {row.tobytes() for row in every}
    assert all(row.tobytes() in every_fit for row in kept)
    assert np.all(kept["iterations"] < 100)


@pytest.mark.parametrize("sigma", [1.3, None], ids=["given", "measured"])
def test_per_pixel_camera_maps_equal_the_uniform_camera(movie, sigma):
    frames, _ = movie
    shape = frames.shape[1:]
    maps = pinpoint.Camera(offset_map=np.full(shape, 100.0), gain_map=np.full(shape, 2.0),
                           variance_map=np.full(shape, 1.5 ** 2))
    np.testing.assert_array_equal(pinpoint.localize(frames, sigma=sigma, camera=maps),
                                  pinpoint.localize(frames, sigma=sigma, camera=camera()))


def test_without_sigma_the_width_is_measured_and_no_frame_is_lost(movie):
    frames, truth = movie  # 40 frames: the first 20 are held for the measurement, then pushed
    measured = pinpoint.localize(frames, camera=camera())
    sigma = measured["sigma_x"][0]
    assert np.all(measured["sigma_x"] == sigma)
    # about 150 spots, each fitted to a few percent: the median is within 3 % of the truth
    assert abs(sigma - 1.3) <= 0.03 * 1.3
    # the width given as measured: the same run, frame for frame
    np.testing.assert_array_equal(measured, pinpoint.localize(frames, sigma=sigma, camera=camera()))
    np.testing.assert_array_equal(measured, pinpoint.localize((f for f in frames), camera=camera()))
    assert measured["frame"].max() >= 30
    assert pinpoint.evaluate(measured, truth, radius=2.0).jaccard >= 0.9


def sCMOS_maps(shape, seed):
    """Offset, gain (1 to 3 counts per photon) and variance maps that differ from pixel to pixel."""
    rng = np.random.default_rng(seed)
    return (rng.uniform(90, 110, shape).astype(np.float32),
            rng.uniform(1, 3, shape).astype(np.float32),
            rng.uniform(1, 4, shape).astype(np.float32))


@pytest.mark.parametrize("per_pixel", [False, True], ids=["uniform", "sCMOS"])
def test_the_tool_and_python_give_identical_tables_without_sigma(tmp_path, per_pixel):
    tifffile = pytest.importorskip("tifffile")
    pytest.importorskip("h5py")
    program = cli_program()
    options = dict(MOVIE)
    args = ["--offset", "100", "--gain", "2", "--readnoise", "1.5"]
    cam = camera()
    if per_pixel:
        maps = sCMOS_maps((96, 96), 3)
        options["camera_maps"] = maps
        args = ["--camera-maps"]
        for name, values in zip(("offset", "gain", "variance"), maps):
            tifffile.imwrite(tmp_path / f"{name}.tif", values)
            args.append(str(tmp_path / f"{name}.tif"))
        cam = pinpoint.Camera(offset_map=maps[0], gain_map=maps[1], variance_map=maps[2])
    frames, _ = pinpoint.simulate(30, 96, 96, seed=11, **options)
    io.write_movie(tmp_path / "m.tif", frames)
    out = subprocess.run([program, "localize", str(tmp_path / "m.tif"), "-o",
                          str(tmp_path / "locs.hdf5"), "-q", *args],
                         check=True, capture_output=True, text=True).stdout
    assert "measured: median of" in out
    python = pinpoint.localize(tmp_path / "m.tif", camera=cam)
    assert len(python) > 100
    assert f"sigma {python['sigma_x'][0]:.3f} px" in out
    tool = io.load_locs(tmp_path / "locs.hdf5")
    # the HDF5 layout holds no ROI corners
    for name in set(python.dtype.names) - {"roi_x", "roi_y"}:
        np.testing.assert_array_equal(tool[name], python[name], err_msg=name)


def _silm_patterns():
    patterns = np.zeros(6, pinpoint.silm.MODULATION)
    patterns["kx"] = [1.2, 1.2, 1.2, 0, 0, 0]
    patterns["ky"] = [0, 0, 0, 1.2, 1.2, 1.2]
    patterns["depth"] = 0.9
    patterns["phase"] = np.tile(2 * np.pi * np.arange(3) / 3, 2)
    patterns["relint"] = 1  # one per pattern: the start must not be six times too bright
    return patterns


# (movie options, the tool's extra arguments, pinpoint.localize's extra options); "{dir}" is the
# test's folder. The movies: dense 2D (spots that overlap, frames near the spot limit of neither
# path), astigmatic 3D from a calibration file, structured illumination from a pattern file.
TOOL_AND_PYTHON_CASES = {
    "dense": (dict(emitters=400, duty_cycle=0.3, photons=800, background=8, border=3, **CAMERA),
              ["--sigma", "1.3"], dict(sigma=1.3)),
    "3d": (dict(MOVIE, calibration=CALIBRATION, z_range=(-0.3, 0.3)),
           ["--calibration", "{dir}/calibration.yaml"], dict(calibration=CALIBRATION)),
    "silm": (dict(MOVIE, patterns=_silm_patterns(), duty_cycle=1.0),
             ["--silm", "{dir}/patterns.yaml", "--sigma", "1.3"],
             dict(sigma=1.3, patterns=_silm_patterns())),
}


@pytest.mark.parametrize("case", TOOL_AND_PYTHON_CASES)
def test_the_tool_and_python_give_identical_tables(tmp_path, case):
    pytest.importorskip("tifffile")
    pytest.importorskip("h5py")
    yaml = pytest.importorskip("yaml")
    movie_options, tool_args, python_options = TOOL_AND_PYTHON_CASES[case]
    program = cli_program()
    with open(tmp_path / "calibration.yaml", "w") as f:
        yaml.safe_dump({"x": dict(zip(("sigma0", "gamma", "d", "A"), CALIBRATION[:4])),
                        "y": dict(zip(("sigma0", "gamma", "d", "A"), CALIBRATION[4:]))}, f)
    with open(tmp_path / "patterns.yaml", "w") as f:
        yaml.safe_dump({"patterns": [{name: float(p[name]) for name in p.dtype.names}
                                     for p in _silm_patterns()]}, f)
    frames, _ = pinpoint.simulate(30, 96, 96, seed=5, **movie_options)
    io.write_movie(tmp_path / "m.tif", frames)
    subprocess.run([program, "localize", str(tmp_path / "m.tif"), "-o", str(tmp_path / "locs.hdf5"),
                    "-q", "--offset", "100", "--gain", "2", "--readnoise", "1.5",
                    *(a.format(dir=tmp_path) for a in tool_args)],
                   check=True, capture_output=True, text=True)
    python = pinpoint.localize(tmp_path / "m.tif", camera=camera(), **python_options)
    tool = io.load_locs(tmp_path / "locs.hdf5")
    assert len(python) > 100
    assert tool.dtype == python.dtype
    for name in set(python.dtype.names) - {"roi_x", "roi_y"}:  # the HDF5 layout holds no ROI corners
        np.testing.assert_array_equal(tool[name], python[name], err_msg=name)


def test_a_given_detector_and_roisize(movie):
    frames, truth = movie
    detector = pinpoint.DetectorConfig(3, 9, 5, roisize=9, min_intensity=15)
    locs = pinpoint.localize(frames, sigma=1.3, camera=camera(), detector=detector)
    assert pinpoint.evaluate(locs, truth, radius=2.0).jaccard >= 0.9
    assert detector.min_intensity == 15  # the caller's object is not changed
    with pytest.raises(ValueError, match="roisize: 7 disagrees with the detector's roisize 9"):
        pinpoint.localize(frames, sigma=1.3, detector=detector, roisize=7)


@pytest.mark.parametrize("with_tqdm", [True, False], ids=["tqdm", "plain"])
def test_progress(movie, capsys, monkeypatch, with_tqdm):
    if with_tqdm:
        pytest.importorskip("tqdm")
    else:
        monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm fails
    frames, _ = movie
    locs = pinpoint.localize(frames[:20], sigma=1.3, camera=camera(), progress=True)
    err = capsys.readouterr().err
    if with_tqdm:
        assert "20/20" in err
    else:
        assert f"localize: 20/20 frames, {len(locs)} localizations" in err


def frames_of_shapes(*shapes):
    for shape in shapes:
        yield np.zeros(shape, np.uint16)


@pytest.mark.parametrize("movie_arg, kwargs, error, message", [
    (np.zeros((2, 16, 16), np.uint16), {"sigma": 1.3, "calibration": CALIBRATION}, ValueError,
     "sigma and calibration: give one"),
    (np.zeros((2, 16, 16), np.uint16), {"calibration": CALIBRATION, "patterns": _silm_patterns()},
     ValueError, "patterns: the structured-illumination fit is 2D"),
    (np.zeros((2, 16, 16), np.uint16), {"sigma": 1.3, "frame_window": 3}, ValueError,
     "frame_window: goes with patterns"),
    (np.zeros((2, 16, 16), np.uint16), {"sigma": 1.3, "patterns": _silm_patterns()[:0]}, ValueError,
     "patterns: expected a list of patterns"),
    (np.zeros((8, 16, 16), np.uint16), {"sigma": 1.3, "patterns": _silm_patterns(), "frame_window": 0},
     ValueError, "frame_window"),
    (np.zeros((16, 16), np.uint16), {"sigma": 1.3}, ValueError, "movie: expected a .frames"),
    (np.zeros((2, 16, 16), complex), {"sigma": 1.3}, TypeError, "movie: frames must be real"),
    (np.full((2, 16, 16), np.nan, np.float32), {"sigma": 1.3}, ValueError, "movie: .*finite"),
    (frames_of_shapes((16, 16), (16, 17)), {"sigma": 1.3}, ValueError,
     r"movie: every frame must have the first frame's shape \(16, 16\)"),
    (42, {"sigma": 1.3}, TypeError, "movie: expected a 3-D array"),
    ("no/such/movie.tif", {"sigma": 1.3}, ValueError, "movie: no/such/movie.tif: no such file"),
    (np.zeros((2, 8, 8), np.uint16), {"sigma": 1.3, "roisize": 9}, ValueError,
     "roisize 9 does not fit the 8 x 8 frame"),
    (np.zeros((2, 16, 16), np.uint16), {"sigma": 1.3, "roisize": 5}, ValueError,
     "roisize 5 is too small: .*the smallest that works is 6"),
    (np.full((3, 16, 16), 1e39), {"sigma": 1.3}, ValueError,
     "movie: frame 0 has values beyond the float32 range"),
    (np.concatenate([np.zeros((70, 16, 16)), np.full((1, 16, 16), -1e39)]), {"sigma": 1.3},
     ValueError, "movie: frame 70 has values beyond the float32 range"),
    (np.zeros((2, 16, 16), np.uint16), {"sigma": 1.3, "max_spots_per_frame": 0}, ValueError,
     "max_spots_per_frame: must be at least 1"),
    (np.zeros((2, 16, 16), np.uint16), {"sigma": -1}, ValueError, "sigma: must be positive"),
    (np.zeros((2, 16, 16), np.uint16), {"sigma": 1.3, "camera": (100, 2)}, TypeError,
     "camera: expected a pinpoint.Camera"),
    (np.zeros((2, 16, 16), np.uint16), {"sigma": 1.3, "detector": "default"}, TypeError,
     "detector: expected a pinpoint.DetectorConfig"),
    (np.zeros((2, 16, 16), np.uint16), {"sigma": 1.3, "streams": 0}, ValueError,
     "streams: must be at least 1"),
    (np.zeros((2, 16, 16), np.uint16), {"sigma": 1.3, "threshold": float("nan")}, ValueError,
     "threshold: must be finite"),
    (np.zeros((2, 16, 16), np.uint16), {"settings_frames": np.zeros((2, 16, 17))}, ValueError,
     r"settings_frames: every frame must have the first frame's shape \(16, 16\)"),
    (np.zeros((2, 16, 16), np.uint16), {"settings_frames": []}, ValueError,
     "settings_frames: has no frames"),
    (np.zeros((2, 16, 16), np.uint16),
     {"sigma": 1.3, "camera": pinpoint.Camera(offset_map=np.zeros((8, 8)),
                                              gain_map=np.ones((8, 8)),
                                              variance_map=np.zeros((8, 8)))},
     ValueError, r"camera: its maps are \(8, 8\), the frames \(16, 16\)"),
])
def test_bad_arguments_are_named(movie_arg, kwargs, error, message):
    with pytest.raises(error, match=message):
        pinpoint.localize(movie_arg, **kwargs)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"gain": 0}, ValueError, "gain: must be positive"),
    ({"read_noise": -1}, ValueError, "read_noise: must be at least 0"),
    ({"offset_map": np.zeros((4, 4))}, ValueError, "give all three or none"),
    ({"offset_map": np.zeros((4, 4)), "gain_map": np.zeros((4, 4)),
      "variance_map": np.zeros((4, 4))}, ValueError, "gain_map: must be positive"),
    ({"offset_map": np.zeros((4, 4)), "gain_map": np.ones((4, 5)),
      "variance_map": np.zeros((4, 4))}, ValueError, "expected the offset_map's shape"),
])
def test_bad_cameras_are_named(kwargs, error, message):
    with pytest.raises(error, match=message):
        pinpoint.Camera(**kwargs)


def test_the_readme_example_localizes_a_simulated_movie(tmp_path, monkeypatch):
    pytest.importorskip("h5py")
    pytest.importorskip("yaml")
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    example = readme.split("## Python", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    monkeypatch.chdir(tmp_path)
    namespace = {}
    exec(compile(example, "README.md", "exec"), namespace)
    assert len(namespace["locs"]) > 0
    np.testing.assert_array_equal(io.load_locs(tmp_path / "locs.hdf5")["x"], namespace["locs"]["x"])


@pytest.mark.parametrize("frames", [np.zeros((3, 16, 16), np.uint16),
                                    np.full((25, 16, 16), 100, np.uint16)],
                         ids=["3 dark frames", "25 flat frames"])
def test_a_flat_movie_gives_an_empty_table_and_says_why(frames):
    with pytest.warns(UserWarning, match="the PSF width could not be measured"):
        locs = pinpoint.localize(frames)
    assert locs.dtype == io.LOCS_DTYPE and len(locs) == 0


@pytest.mark.parametrize("movie_arg", [np.zeros((0, 16, 16), np.uint16), iter([])],
                         ids=["array", "iterable"])
@pytest.mark.parametrize("model", [{"sigma": 1.3}, {"calibration": CALIBRATION}], ids=["2d", "3d"])
def test_a_movie_without_frames_gives_an_empty_table(movie_arg, model):
    locs = pinpoint.localize(movie_arg, **model)
    assert len(locs) == 0 and locs.dtype == io.locs_dtype("calibration" in model)


def test_what_the_library_counted_is_reported(movie):
    frames, _ = movie
    with pytest.warns(UserWarning, match=r"localize: \d+ spots beyond max_spots_per_frame=1 per "
                                         r"frame were not fitted"):
        limited = pinpoint.localize(frames, sigma=1.3, camera=camera(), max_spots_per_frame=1)
    assert 0 < len(limited) <= len(frames)
    assert np.all(np.bincount(limited["frame"]) <= 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing to report by default: no spot limit
        every = pinpoint.localize(frames, sigma=1.3, camera=camera())
    assert len(every) > 3 * len(limited)


def test_kept_rows_pass_the_library_s_row_rule_and_keep_all_keeps_the_others(movie):
    frames, _ = movie
    every = pinpoint.localize(frames, sigma=1.3, camera=camera(), threshold=2.0, keep_all=True)
    kept = pinpoint.localize(frames, sigma=1.3, camera=camera(), threshold=2.0)
    rows = np.zeros(len(every), io.LOCS_DTYPE_3D)
    for name in every.dtype.names:
        rows[name] = every[name]
    keeps = np.array([call("Localizer_KeepsRow", row.ctypes.data, 96, 96)
                      for row in (rows[i:i + 1] for i in range(len(rows)))], bool)
    assert 0 < keeps.sum() < len(every)
    assert kept.tobytes() == every[keeps].tobytes()
    assert set(np.unique(every["status"][~keeps])) - {0} != set()


def test_other_real_types_become_float32_on_both_paths(movie):
    frames, _ = movie
    reference = pinpoint.localize(frames[:10].astype(np.float32), sigma=1.3, camera=camera())
    for cuda in (False, True):
        for dtype in (np.float64, np.int32, np.int64):
            table = pinpoint.localize(frames[:10].astype(dtype), sigma=1.3, camera=camera(),
                                      cuda=cuda)
            assert table.tobytes() == reference.tobytes(), (cuda, dtype)
        too_large = frames[:10].astype(np.float64)
        too_large[4, 3, 3] = 1e39
        with pytest.raises(ValueError, match="movie: frame 104 has values beyond the float32"):
            pinpoint.localize(too_large, sigma=1.3, cuda=cuda, first_frame=100)
