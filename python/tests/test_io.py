"""pinpoint.io: movies and localization tables in the command-line tool's layouts."""
import os
import re
import subprocess

import numpy as np
import pytest

import pinpoint
from conftest import cli_program
from pinpoint import io



def random_table(rng, n, three_d):
    table = np.zeros(n, io.locs_dtype(three_d))
    table["frame"] = np.sort(rng.integers(0, 50, n))
    for field in ("x", "y"):
        table[field] = rng.uniform(0, 64, n)
    if three_d:
        table["z"] = rng.uniform(-0.4, 0.4, n)
        table["crlb_z"] = rng.uniform(0.01, 0.05, n)
    table["photons"] = rng.uniform(200, 5000, n)
    table["bg"] = rng.uniform(1, 30, n)
    for field in ("crlb_x", "crlb_y"):
        table[field] = rng.uniform(0.01, 0.2, n)
    table["crlb_photons"] = rng.uniform(10, 100, n)
    table["crlb_bg"] = rng.uniform(0.1, 2, n)
    table["sigma_x"] = rng.uniform(1.0, 2.0, n)
    table["sigma_y"] = table["sigma_x"] if not three_d else rng.uniform(1.0, 2.0, n)
    table["log_likelihood"] = rng.uniform(-300, -50, n)
    table["iterations"] = rng.integers(3, 30, n)
    table["score"] = rng.uniform(10, 90, n)
    table["status"] = rng.integers(0, 5, n)
    table["roi_x"], table["roi_y"] = rng.integers(0, 60, (2, n))
    return table


# Fields each layout keeps; the others load as 0.
KEPT = {
    "csv": {"frame", "x", "y", "z", "photons", "bg", "crlb_x", "crlb_y", "crlb_z", "sigma_x",
            "sigma_y", "log_likelihood", "iterations"},
    "hdf5": set(io.LOCS_DTYPE_3D.names) - {"roi_x", "roi_y"},
}


@pytest.fixture(params=["csv", "hdf5"])
def layout(request):
    if request.param == "hdf5":
        pytest.importorskip("h5py")
        pytest.importorskip("yaml")
    return request.param


def table_path(tmp_path, layout, name="locs"):
    return tmp_path / f"{name}.{layout}"


@pytest.mark.parametrize("three_d", [False, True], ids=["2d", "3d"])
def test_tables_round_trip_keeping_what_the_layout_stores(tmp_path, rng, layout, three_d):
    table = random_table(rng, 40, three_d)
    path = table_path(tmp_path, layout)
    io.save_locs(path, table, pixel_size=110)
    loaded = io.load_locs(path, pixel_size=110)
    assert loaded.dtype == io.locs_dtype(three_d)
    for field in table.dtype.names:
        if field not in KEPT[layout]:
            np.testing.assert_array_equal(loaded[field], 0, err_msg=field)
        elif layout == "csv" and field in ("sigma_x", "sigma_y"):
            np.testing.assert_allclose(loaded[field], np.sqrt(table["sigma_x"] * table["sigma_y"]),
                                       rtol=1e-6, err_msg=field)
        elif layout == "csv":
            # seven significant digits of the nm (or z nm) value
            np.testing.assert_allclose(loaded[field], table[field], rtol=2e-6, atol=2e-6,
                                       err_msg=field)
        else:
            np.testing.assert_array_equal(loaded[field], table[field], err_msg=field)


def test_csv_columns_and_units(tmp_path):
    table = np.zeros(2, io.LOCS_DTYPE)
    table["frame"] = [0, 7]
    table["x"], table["y"] = [0.0, 10.25], [2.0, -0.5]
    table["crlb_x"], table["crlb_y"] = [0.1, 0.3], [0.1, 0.4]
    table["sigma_x"] = table["sigma_y"] = 1.5
    path = tmp_path / "t.csv"
    io.save_locs(path, table, pixel_size=100)
    lines = path.read_text().splitlines()
    assert lines[0].split(",")[:4] == ['"id"', '"frame"', '"x [nm]"', '"y [nm]"']
    assert '"z [nm]"' not in lines[0]
    header = [h.strip('"') for h in lines[0].split(",")]
    rows = [dict(zip(header, line.split(","))) for line in lines[1:]]
    assert [r["id"] for r in rows] == ["1", "2"]
    assert [r["frame"] for r in rows] == ["1", "8"]
    assert [float(r["x [nm]"]) for r in rows] == [50.0, 1075.0]   # corner origin
    assert [float(r["y [nm]"]) for r in rows] == [250.0, 0.0]
    assert float(rows[0]["sigma [nm]"]) == pytest.approx(150.0)
    assert float(rows[1]["uncertainty [nm]"]) == pytest.approx(100 * np.sqrt(0.5 * (0.09 + 0.16)))


def test_hdf5_fields_and_sidecar(tmp_path, rng):
    h5py = pytest.importorskip("h5py")
    pytest.importorskip("yaml")
    table = random_table(rng, 10, False)
    path = tmp_path / "t.hdf5"
    io.save_locs(path, table, movie_info={"Width": 64, "Frames": 50}, settings={"Sigma": 1.3})
    with h5py.File(path, "r") as f:
        records = f["locs"][()]
    # Picasso's columns with Picasso's meaning; pinpoint's own values under pinpoint's own names.
    assert records.dtype.names == ("frame", "x", "y", "photons", "sx", "sy", "bg", "lpx", "lpy",
                                   "ellipticity", "crlb_photons", "crlb_bg", "score",
                                   "log_likelihood", "iterations", "status")
    assert records.dtype["frame"] == np.uint32 and records.dtype["iterations"] == np.int32
    assert records.dtype["status"] == np.int32
    assert records.dtype.itemsize == 16 * 4  # packed, as numpy writes tables
    np.testing.assert_array_equal(records["score"], table["score"])
    np.testing.assert_array_equal(records["log_likelihood"], table["log_likelihood"])
    s_max = np.maximum(table["sigma_x"], table["sigma_y"])
    np.testing.assert_allclose(records["ellipticity"],
                               (s_max - np.minimum(table["sigma_x"], table["sigma_y"])) / s_max)
    assert io.load_metadata(path) == ({"Width": 64, "Frames": 50}, {"Sigma": 1.3})
    assert (tmp_path / "t.yaml").read_text().count("---") == 2


@pytest.mark.parametrize("content, message", [
    ('"frame","y [nm]"\n1,2\n', 'no "x [nm]" and "y [nm]" columns'),
    ('"frame","x [nm]","y [nm]"\n1,2\n', "line 2 has 2 fields, the header 3"),
    ('"frame","x [nm]","y [nm]"\n1,2,abc\n', "line 2: 'abc' is not a number"),
    ("", "empty file"),
])
def test_bad_csv_is_named(tmp_path, content, message):
    path = tmp_path / "bad.csv"
    path.write_text(content)
    with pytest.raises(ValueError, match=re.escape(message)):
        io.load_locs(path)


def test_bad_hdf5_is_named(tmp_path):
    h5py = pytest.importorskip("h5py")
    path = tmp_path / "bad.hdf5"
    path.write_bytes(b"not hdf5")
    with pytest.raises(ValueError, match="not an HDF5 file"):
        io.load_locs(path)
    with h5py.File(path, "w") as f:
        f["other"] = np.zeros(3)
    with pytest.raises(ValueError, match="no dataset 'locs'"):
        io.load_locs(path)
    with h5py.File(path, "w") as f:
        f["locs"] = np.zeros(3, [("frame", "u4"), ("x", "f4")])
    with pytest.raises(ValueError, match="no field 'y'"):
        io.load_locs(path)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"path": "t.txt"}, ValueError, "path: .*extension"),
    ({"format": "xls"}, ValueError, "format:"),
    ({"locs": np.zeros(3)}, TypeError, "locs: expected a structured array"),
    ({"locs": np.zeros(3, [("frame", "i4"), ("x", "f4")])}, ValueError, "no field 'y'"),
    ({"locs": np.array([(-1, 0, 0)], [("frame", "i4"), ("x", "f4"), ("y", "f4")])}, ValueError,
     "frame numbers must not be negative"),
    ({"pixel_size": 0}, ValueError, "pixel_size: must be positive"),
    ({"path": 3}, TypeError, "path: expected a file path"),
])
def test_a_failed_save_names_the_argument_and_keeps_the_old_file(tmp_path, kwargs, error,
                                                                  message):
    path = tmp_path / "t.csv"
    io.save_locs(path, np.zeros(2, io.LOCS_DTYPE))
    before = path.read_bytes()
    arguments = {"path": path, "locs": np.zeros(1, io.LOCS_DTYPE), **kwargs}
    if isinstance(arguments["path"], str):
        arguments["path"] = tmp_path / arguments["path"]
    with pytest.raises(error, match=message):
        io.save_locs(**arguments)
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.csv"]  # no temporary left behind


# ---- movies ----

MOVIE = np.arange(3 * 5 * 4, dtype=np.uint16).reshape(3, 5, 4) * 7


@pytest.mark.parametrize("name", ["m.tif", "m.raw"])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
def test_movies_round_trip(tmp_path, name, dtype):
    pytest.importorskip("yaml")
    if name.endswith(".tif"):
        pytest.importorskip("tifffile")
    movie = (MOVIE % 251).astype(dtype)
    io.write_movie(tmp_path / name, movie)
    loaded = io.read_movie(tmp_path / name)
    assert loaded.dtype == movie.dtype and loaded.shape == movie.shape
    np.testing.assert_array_equal(loaded, movie)
    assert isinstance(loaded, np.memmap) or isinstance(loaded.base, np.memmap)


def write_raw(tmp_path, data, sidecar):
    (tmp_path / "m.raw").write_bytes(data)
    if sidecar is not None:
        (tmp_path / "m.yaml").write_text(sidecar)
    return tmp_path / "m.raw"


def test_big_endian_raw_and_raw_without_sidecar(tmp_path):
    pytest.importorskip("yaml")
    path = write_raw(tmp_path, MOVIE.astype(">u2").tobytes(),
                     "Width: 4\nHeight: 5\nFrames: 3\nData Type: uint16\nByte Order: '>'\n"
                     "---\nother: settings\n")
    np.testing.assert_array_equal(io.read_movie(path), MOVIE)
    os.remove(tmp_path / "m.yaml")
    with pytest.raises(ValueError, match="no sidecar .*give width, height and dtype"):
        io.read_movie(path)
    np.testing.assert_array_equal(
        io.read_movie(path, width=4, height=5, dtype="uint16").byteswap(), MOVIE)


@pytest.mark.parametrize("data, sidecar, message", [
    (MOVIE.tobytes() + b"xx", "Width: 4\nHeight: 5\nFrames: 3\nData Type: uint16\n",
     "describes 3 frames"),
    (MOVIE.tobytes(), "Width: 4\nHeight: 5\nData Type: uint16\n", "'Frames' is missing"),
    (MOVIE.tobytes(), "Width: 4\nHeight: 5\nFrames: 3\nData Type: int64\n", "unknown pixel type"),
    (MOVIE.tobytes(), "Width: 0\nHeight: 5\nFrames: 3\nData Type: uint16\n", "unusable frame size"),
    (MOVIE.tobytes(), "Width: four\nHeight: 5\nFrames: 3\nData Type: uint16\n",
     "value of 'Width' is not valid"),
    (MOVIE.tobytes(), "[1, 2", "not valid YAML"),
    (b"", "Width: 4\nHeight: 5\nFrames: 3\nData Type: uint16\n", "no complete frame"),
])
def test_bad_raw_movies_are_named(tmp_path, data, sidecar, message):
    pytest.importorskip("yaml")
    with pytest.raises(ValueError, match=message):
        io.read_movie(write_raw(tmp_path, data, sidecar))


def test_truncated_raw_keeps_the_complete_frames(tmp_path):
    pytest.importorskip("yaml")
    path = write_raw(tmp_path, MOVIE.tobytes()[:-3],
                     "Width: 4\nHeight: 5\nFrames: 3\nData Type: uint16\n")
    with pytest.warns(UserWarning, match="2 complete frames of the 3"):
        movie = io.read_movie(path)
    np.testing.assert_array_equal(movie, MOVIE[:2])


# ---- the command-line tool's files ----

def test_movies_the_tool_simulates_read_as_the_library_simulates_them(tmp_path):
    pytest.importorskip("yaml")
    pytest.importorskip("tifffile")
    program = cli_program()
    options = dict(width=24, height=20, emitters=6, photons=1500.0, background=8.0, sigma=1.3,
                   mean_on_frames=3.0, duty_cycle=0.3, border=3.0, offset=100.0, gain=2.0,
                   read_noise=1.5, seed=5)
    expected, truth = pinpoint.simulate(12, **options)
    args = ["--width", "24", "--height", "20", "--frames", "12", "--emitters", "6",
            "--photons", "1500", "--background", "8", "--sigma", "1.3", "--on-frames", "3",
            "--duty-cycle", "0.3", "--border", "3", "--offset", "100", "--gain", "2",
            "--readnoise", "1.5", "--seed", "5"]
    for name in ("m.tif", "m.raw"):
        subprocess.run([program, "simulate", "-o", str(tmp_path / name), "--truth",
                        str(tmp_path / "truth.csv"), *args], check=True, capture_output=True)
        np.testing.assert_array_equal(io.read_movie(tmp_path / name), expected, err_msg=name)
    assert len(truth) > 0


def evaluate_with_tool(program, locs_path, truth_path):
    out = subprocess.run([program, "evaluate", str(locs_path), str(truth_path), "--radius", "2"],
                         check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines():
        name, value = line[:18].strip(), line[18:].split()[0]
        rows[name] = float(value)
    return rows


def test_the_tool_reads_saved_tables_as_python_does(tmp_path, rng, layout):
    program = cli_program()
    movie, truth = pinpoint.simulate(30, 32, 32, emitters=15, duty_cycle=0.3, seed=2)
    # Localizations near the truth, a few missing and a few false ones.
    n = len(truth)
    keep = rng.uniform(size=n) < 0.9
    table = np.zeros(keep.sum() + 5, io.LOCS_DTYPE)
    table["frame"][:keep.sum()] = truth["frame"][keep]
    table["x"][:keep.sum()] = truth["x"][keep] + rng.normal(0, 0.1, keep.sum())
    table["y"][:keep.sum()] = truth["y"][keep] + rng.normal(0, 0.1, keep.sum())
    table["frame"][keep.sum():] = rng.integers(0, 30, 5)
    table["x"][keep.sum():] = table["y"][keep.sum():] = rng.uniform(0, 32, 5)
    table["crlb_x"] = table["crlb_y"] = 0.1
    table.sort(order="frame")
    path = table_path(tmp_path, layout)
    io.save_locs(path, table)
    truth_path = tmp_path / "truth.csv"
    # The tool's ground-truth layout, as its `simulate` writes it for the same movie.
    subprocess.run([program, "simulate", "-o", str(tmp_path / "m.raw"), "--truth",
                    str(truth_path), "--width", "32", "--height", "32", "--frames", "30",
                    "--emitters", "15", "--duty-cycle", "0.3", "--seed", "2", "--photons", "1500",
                    "--offset", "100", "--border", "4"], check=True, capture_output=True)
    tool = evaluate_with_tool(program, path, truth_path)
    report = pinpoint.evaluate(io.load_locs(path), truth, radius=2.0)
    assert tool["localizations"] == report.num_localizations == len(table)
    assert tool["truth"] == report.num_truth == n
    assert tool["true positives"] == report.true_positives
    assert tool["false positives"] == report.false_positives
    assert tool["jaccard"] == pytest.approx(report.jaccard, abs=1e-4)
    assert tool["rmse lateral"] == pytest.approx(report.rmse_lateral, abs=1e-4)


# ---- TIFF stacks: every page, by header, damaged files ----

def tiff_pages(tmp_path, name, pages, **options):
    tifffile = pytest.importorskip("tifffile")
    path = tmp_path / name
    for i, page in enumerate(pages):
        tifffile.imwrite(path, page, append=i > 0, photometric="minisblack",
                         **{k: v(i) if callable(v) else v for k, v in options.items()})
    return path


@pytest.mark.parametrize("options", [{}, {"description": lambda i: f"page {i}"},
                                     {"compression": "zlib"}], ids=["append", "descriptions", "zlib"])
def test_every_page_of_a_stack_written_page_by_page_is_a_frame(tmp_path, options):
    movie = (MOVIE[0] + np.arange(6, dtype=np.uint16)[:, None, None] * 100).astype(np.uint16)
    path = tiff_pages(tmp_path, "m.tif", movie, **options)
    np.testing.assert_array_equal(io.read_movie(path), movie)
    frames, count = io._iter_frames(str(path))
    assert count == 6
    np.testing.assert_array_equal(np.array(list(frames)), movie)
    assert io._frame_count(path) == 6


@pytest.mark.parametrize("second", [np.zeros((4, 4), np.uint16), np.zeros((5, 4), np.float32)],
                         ids=["size", "type"])
def test_pages_that_differ_are_refused_naming_the_page(tmp_path, second):
    path = tiff_pages(tmp_path, "m.tif", [MOVIE[0], MOVIE[1], second, MOVIE[2]])
    for read in (io.read_movie, io._frame_count, lambda p: io._iter_frames(str(p))):
        with pytest.raises(ValueError, match=re.escape(f"{path}: page 3 is ") + ".* but page 1 is "
                                             "4x5 uint16"):
            read(path)


@pytest.mark.parametrize("name", ["movie", "movie.dat", "movie.raw"])
@pytest.mark.parametrize("bigtiff", [False, True], ids=["tiff", "bigtiff"])
@pytest.mark.parametrize("byteorder", ["<", ">"])
def test_tiff_files_are_recognised_by_their_header_whatever_the_name(tmp_path, name, bigtiff,
                                                                     byteorder):
    tifffile = pytest.importorskip("tifffile")
    path = tmp_path / name
    tifffile.imwrite(path, MOVIE, bigtiff=bigtiff, byteorder=byteorder, photometric="minisblack")
    np.testing.assert_array_equal(io.read_movie(path), MOVIE)
    assert io._frame_count(path) == 3


def classic_tiff(width, height, strips, strip_bytes, compression):
    """One little-endian page declaring width x height 16-bit pixels in `strips` strips of
    strip_bytes bytes each (stored in full)."""
    entries = 9
    arrays = 8 + 2 + 12 * entries + 4
    data = arrays + 8 * strips
    offsets = data if strips == 1 else arrays
    counts = strip_bytes if strips == 1 else arrays + 4 * strips
    rows = -(-height // strips)
    tags = [(256, 4, 1, width), (257, 4, 1, height), (258, 3, 1, 16), (259, 3, 1, compression),
            (262, 3, 1, 1), (273, 4, strips, offsets), (277, 3, 1, 1), (278, 4, 1, rows),
            (279, 4, strips, counts)]
    out = bytearray(b"II*\0") + (8).to_bytes(4, "little") + entries.to_bytes(2, "little")
    for tag, kind, count, value in tags:
        out += tag.to_bytes(2, "little") + kind.to_bytes(2, "little") + count.to_bytes(4, "little")
        out += value.to_bytes(2, "little") + b"\0\0" if kind == 3 else value.to_bytes(4, "little")
    out += bytes(4)
    if strips > 1:
        out += b"".join((data + i * strip_bytes).to_bytes(4, "little") for i in range(strips))
        out += b"".join(strip_bytes.to_bytes(4, "little") for _ in range(strips))
    return bytes(out + b"\x11" * (strips * strip_bytes))


@pytest.mark.parametrize("data, message", [
    (classic_tiff(65536, 65536, 4, 500, 1), "page 1 declares 65536x65536 uint16 pixels"),
    (classic_tiff(64, 64, 2, 64 * 64 - 1, 1), "stores 8190 bytes of uncompressed pixels"),
    (classic_tiff(65536, 65536, 1, 2000, 8), "compressed bytes in a file of"),
    (b"II*\0" + (10**6).to_bytes(4, "little") + bytes(40), ""),  # the first page past the end
    (b"II*\0" + (8).to_bytes(4, "little") + (1).to_bytes(2, "little")
     + bytes(12) + (8).to_bytes(4, "little"), ""),  # a page that points to itself
    (b"MM\0+" + bytes(12), ""),  # BigTIFF header without its offset
    (b"II*\0\x08", ""),  # cut inside the header
], ids=["uncompressed-bomb", "short-strips", "deflate-bomb", "ifd-past-end", "ifd-loop",
        "bigtiff-header", "cut-header"])
def test_damaged_tiffs_raise_value_errors_naming_the_file(tmp_path, data, message):
    pytest.importorskip("tifffile")
    path = tmp_path / "damaged.tif"
    path.write_bytes(data)
    for read in (io.read_movie, io._frame_count,
                 lambda p: list(io._iter_frames(str(p))[0])):
        with pytest.raises(ValueError, match=re.escape(str(path)) + ".*" + re.escape(message)):
            read(path)


# ---- permissions and values ----

@pytest.mark.parametrize("mask", [0o022, 0o077], ids=["022", "077"])
def test_written_files_get_the_permissions_of_the_umask(tmp_path, rng, mask):
    pytest.importorskip("h5py")
    pytest.importorskip("yaml")
    pytest.importorskip("tifffile")
    table = random_table(rng, 5, False)
    saved = os.umask(mask)
    try:
        io.save_locs(tmp_path / "locs.csv", table)
        io.save_locs(tmp_path / "locs.hdf5", table)
        io.write_movie(tmp_path / "m.tif", MOVIE)
        io.write_movie(tmp_path / "m.raw", MOVIE)
    finally:
        os.umask(saved)
    for name in ("locs.csv", "locs.hdf5", "locs.yaml", "m.tif", "m.raw", "m.yaml"):
        assert os.stat(tmp_path / name).st_mode & 0o777 == 0o666 & ~mask, name


@pytest.mark.parametrize("frame", ["0", "1.5", "1e30", "-3", "nan", "inf", "2147483648"])
def test_csv_frames_must_be_whole_numbers_from_one(tmp_path, frame):
    path = tmp_path / "locs.csv"
    path.write_text('"id","frame","x [nm]","y [nm]"\n1,2,100,100\n2,' + frame + ",150,150\n")
    with pytest.raises(ValueError, match=re.escape(f"{path}: line 3: frame '{frame}' is not a "
                                                   "whole number from 1")):
        io.load_locs(path)


def test_hdf5_frames_beyond_the_table_type_are_refused(tmp_path):
    h5py = pytest.importorskip("h5py")
    path = tmp_path / "locs.hdf5"
    records = np.zeros(3, [("frame", np.uint32), ("x", np.float32), ("y", np.float32)])
    records["frame"] = [0, 5, 2**31]
    with h5py.File(path, "w") as f:
        f.create_dataset("locs", data=records)
    with pytest.raises(ValueError, match=re.escape(f"{path}: row 3: frame 2147483648")):
        io.load_locs(path)


def test_hdf5_tables_written_before_the_status_and_roi_columns_load(tmp_path):
    h5py = pytest.importorskip("h5py")
    path = tmp_path / "old.hdf5"
    records = np.zeros(2, [("frame", np.uint32), ("x", np.float32), ("y", np.float32),
                           ("photons", np.float32), ("sx", np.float32), ("sy", np.float32),
                           ("bg", np.float32), ("lpx", np.float32), ("lpy", np.float32)])
    records["frame"], records["x"], records["lpx"] = [3, 7], [1.5, 2.5], 0.1
    with h5py.File(path, "w") as f:
        f.create_dataset("locs", data=records)
    table = io.load_locs(path)
    assert table.dtype == io.LOCS_DTYPE
    np.testing.assert_array_equal(table["frame"], [3, 7])
    np.testing.assert_array_equal(table["x"], [1.5, 2.5])
    np.testing.assert_array_equal(table["crlb_x"], np.float32(0.1))
    for name in ("status", "roi_x", "roi_y", "score", "crlb_photons"):
        np.testing.assert_array_equal(table[name], 0, err_msg=name)
