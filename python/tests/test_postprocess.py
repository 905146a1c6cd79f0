"""pinpoint.link, filter, nena, frc and drift.undrift over the library, against the `pinpoint`
tool on the same table (the same rows kept, the same events, the same NeNA and FRC, the same
corrected table and drift), linked tables through pinpoint.io, and bad input named."""
import subprocess

import numpy as np
import pytest

import pinpoint
from pinpoint import io

from conftest import cli_program

PIXEL_NM = 100.0


def blinking_table(rng, three_d=False, frames=600, sites=60, precision=0.1, periods=None):
    """Emitters on a grid 4 px apart, each on for 1 ... 4 frames at a time with dark gaps of at
    least 4 frames, at `precision` px per axis; photons and bg vary so that filters have something
    to choose. `periods`, a list, receives the frames of each on-period."""
    site_xy = 5 + 4 * np.stack([np.arange(sites) % 10, np.arange(sites) // 10], axis=1)
    rows = []
    for s in range(sites):
        frame = int(rng.integers(0, 20))
        while frame < frames:
            on = range(frame, min(frame + 1 + s % 4, frames))
            rows += [(f, s) for f in on]
            if periods is not None:
                periods.append(len(on))
            frame += 1 + s % 4 + int(rng.integers(4, 20))
    rows.sort()
    locs = np.zeros(len(rows), pinpoint.localization_dtype(three_d))
    frame_of, site_of = np.array(rows).T
    locs["frame"] = frame_of
    locs["x"] = site_xy[site_of, 0] + rng.normal(0, precision, len(rows))
    locs["y"] = site_xy[site_of, 1] + rng.normal(0, precision, len(rows))
    if three_d:
        locs["z"] = 0.1 * (site_of % 5) + rng.normal(0, 0.02, len(rows))
        locs["crlb_z"] = 0.02
    locs["photons"] = rng.uniform(200, 3000, len(rows))
    locs["bg"] = rng.uniform(5, 15, len(rows))
    locs["crlb_x"] = locs["crlb_y"] = precision
    locs["sigma_x"], locs["sigma_y"] = 1.3, 1.35
    locs["iterations"] = 5
    return locs


def run_tool(*arguments, expect=0):
    result = subprocess.run([cli_program(), *map(str, arguments)], capture_output=True, text=True)
    assert result.returncode == expect, result.stdout + result.stderr
    return result.stdout + result.stderr


@pytest.fixture
def table_file(tmp_path, rng):
    """A blinking table written as HDF5 (float32 exactly, as both sides hold it) and read back."""
    path = tmp_path / "locs.hdf5"
    io.save_locs(path, blinking_table(rng))
    return path, io.load_locs(path)


def assert_same_table(a, b):
    assert a.dtype.names == b.dtype.names
    assert len(a) == len(b)
    for name in a.dtype.names:
        np.testing.assert_array_equal(a[name], b[name], err_msg=name)


def test_link_gives_the_tools_events_with_their_lengths_and_counts(tmp_path, table_file):
    path, locs = table_file
    before = locs.copy()
    for max_dark, radius in [(0, None), (2, None), (1, 0.5)]:
        events, index = pinpoint.link(locs, radius=radius, max_dark=max_dark, return_index=True)
        extra = [] if radius is None else ["--radius", radius]
        run_tool("link", path, "-o", tmp_path / "events.hdf5", "--max-dark", max_dark, *extra)
        assert_same_table(events, io.load_locs(tmp_path / "events.hdf5"))
        # Every row belongs to one event; counts add up to the rows, lengths cover the counts.
        assert np.bincount(index, minlength=len(events)).tolist() == events["count"].tolist()
        assert events["count"].sum() == len(locs)
        assert np.all(events["length"] >= events["count"])
        for e in (0, len(events) // 2, len(events) - 1):
            members = locs[index == e]
            assert events["frame"][e] == members["frame"].min()
            assert events["length"][e] == members["frame"].max() - members["frame"].min() + 1
            assert events["photons"][e] == pytest.approx(members["photons"].sum(), rel=1e-5)
    assert_same_table(locs, before)


def test_link_recovers_the_on_periods(rng):
    # Dark gaps are at least 4 frames and sites 4 px apart: with max_dark 0 each on-period is one
    # event of its length. The default radius is 4 deviations of a localization's distance from
    # the event's mean so far, which a localization of the event passes by chance with
    # probability exp(-4^2 / 2) (a 2D normal's radius): such joins split their event.
    periods = []
    locs = blinking_table(rng, precision=0.05, periods=periods)
    events = pinpoint.link(locs, max_dark=0)
    joins = sum(periods) - len(periods)
    expected_splits = joins * np.exp(-8)
    splits = len(events) - len(periods)
    assert 0 <= splits <= expected_splits + 4 * np.sqrt(expected_splits) + 1
    np.testing.assert_array_equal(events["length"], events["count"])
    # The events' lengths are the periods', but for the split ones.
    lengths = np.bincount(events["count"], minlength=5)[1:]
    truth = np.bincount(periods, minlength=5)[1:]
    assert np.all(np.abs(lengths - truth) <= 2 * splits)


@pytest.mark.parametrize("where", [
    "photons > 1500 and crlb_x < 0.2",
    "not photons > 1000 or bg >= 12",
    "lpx < 0.2 and sx < 1.32 and frame >= 100",
    "x > 20 and (y < 10 or sigma_y > 1.3) and roi_x == 0 and iterations == 5",
])
def test_filter_keeps_the_rows_the_tool_keeps(tmp_path, table_file, where):
    path, locs = table_file
    kept = pinpoint.filter(locs, where=where)
    out = run_tool("filter", path, "-o", tmp_path / "kept.hdf5", "--where", where)
    assert f"{len(kept)} of {len(locs)} localizations kept" in out
    assert 0 < len(kept) < len(locs)
    assert_same_table(kept, io.load_locs(tmp_path / "kept.hdf5"))


def test_density_and_linked_columns_filter_as_the_tool_does(tmp_path, table_file):
    path, locs = table_file
    # Density alone and with an expression.
    dense = pinpoint.filter(locs, min_neighbors=30, radius=0.3)
    run_tool("filter", path, "-o", tmp_path / "dense.hdf5", "--min-neighbors", 30, "--radius", 0.3)
    assert_same_table(dense, io.load_locs(tmp_path / "dense.hdf5"))
    assert 0 < len(dense) < len(locs)
    both = pinpoint.filter(locs, where="photons > 1000", min_neighbors=30, radius=0.3)
    assert_same_table(both, dense[dense["photons"] > 1000])
    # A linked table's length and count are columns of the expression on both sides.
    events = pinpoint.link(locs, max_dark=0)
    io.save_locs(tmp_path / "events.hdf5", events)
    long = pinpoint.filter(events, where="count >= 3 and length <= 4")
    run_tool("filter", tmp_path / "events.hdf5", "-o", tmp_path / "long.hdf5", "--where",
             "count >= 3 and length <= 4")
    assert_same_table(long, io.load_locs(tmp_path / "long.hdf5"))
    assert np.all(long["count"] >= 3) and 0 < len(long) < len(events)


def test_nena_and_frc_are_the_tools(table_file):
    path, locs = table_file
    nena = pinpoint.nena(locs)
    out = run_tool("precision", path, "--pixelsize", PIXEL_NM)
    assert out.strip() == f"NeNA: {nena.precision * PIXEL_NM:.2f} nm"
    # The simulated precision is 0.1 px per axis; the fit's histogram is a density over the bins.
    assert nena.precision == pytest.approx(0.1, rel=0.1)
    width = nena.distance[1] - nena.distance[0]
    assert nena.histogram.sum() * width == pytest.approx(1.0, rel=1e-4)
    assert nena.search_radius == pytest.approx(0.8) and len(nena.histogram) == len(nena.model)

    frc = pinpoint.frc(locs, block_frames=10)
    out = run_tool("resolution", path, "--pixelsize", PIXEL_NM, "--block-frames", 10)
    assert out.strip() == f"FRC resolution: {frc.resolution * PIXEL_NM:.2f} nm"
    # Below the resolution's frequency the curve stays above 1/7, at it it falls below.
    crossing = 1 / frc.resolution
    assert np.all(frc.correlation[frc.frequency < 0.9 * crossing] > 1 / 7)
    assert frc.correlation[np.argmin(np.abs(frc.frequency - 1.1 * crossing))] < 0.5
    with_pixel = pinpoint.frc(locs, render_pixel=0.05, block_frames=10)
    assert with_pixel.pixel_size == pytest.approx(0.05)


def drifting_table(rng, frames=3000, sites=400, fiducials=3, three_d=False):
    """DNA-PAINT-like binding at random sites (2 % of the sites per frame) plus fiducials seen in
    every frame, all under a smooth drift of about 1 px (and 0.1 in z)."""
    site_xy = rng.uniform(5, 95, (sites, 2))
    fiducial_xy = rng.uniform(10, 90, (fiducials, 2))
    t = np.arange(frames) / frames
    drift = np.stack([0.8 * t + 0.2 * np.sin(4 * t), -0.5 * t ** 2, 0.1 * t], axis=1)
    rows = []
    for f in range(frames):
        on = np.flatnonzero(rng.random(sites) < 0.02)
        xy = np.concatenate([site_xy[on], fiducial_xy])
        rows.append((np.full(len(xy), f), xy + drift[f, :2] + rng.normal(0, 0.05, xy.shape)))
    frame = np.concatenate([r[0] for r in rows])
    xy = np.concatenate([r[1] for r in rows])
    locs = np.zeros(len(frame), pinpoint.localization_dtype(three_d))
    locs["frame"], locs["x"], locs["y"] = frame, xy[:, 0], xy[:, 1]
    if three_d:
        locs["z"] = drift[frame, 2] + rng.normal(0, 0.01, len(frame))
    locs["crlb_x"] = locs["crlb_y"] = 0.05
    locs["photons"] = 2000
    return locs, drift, fiducial_xy


def read_drift_table(path, stride):
    """The tool's drift per frame as undrift gives it: x, y in pixels, z in um (the table: nm)."""
    data = np.genfromtxt(path, delimiter=",", skip_header=1)
    drift = data[:, [3, 4] + ([5] if stride == 3 else [])]
    if stride == 3:
        drift[:, 2] /= 1000
    return drift


@pytest.mark.parametrize("method, options, arguments", [
    ("rcc", {}, []),
    ("aim", {"search_window": 0.5}, ["--search-window", 0.5]),
    ("nn", {"radius": 0.5, "smoothing": 5}, ["--radius", 0.5, "--smoothing", 5]),
    ("fiducials", {"min_frame_fraction": 0.9}, ["--min-frame-fraction", 0.9]),
])
def test_undrift_gives_the_tools_corrected_table_and_drift(tmp_path, rng, method, options,
                                                          arguments):
    locs, truth, _ = drifting_table(rng, three_d=method == "fiducials")
    path = tmp_path / "locs.hdf5"
    io.save_locs(path, locs, movie_info={"Pixelsize": PIXEL_NM})
    locs = io.load_locs(path)
    before = locs.copy()
    result = pinpoint.undrift(locs, method=method, segment_frames=300, **options)
    run_tool("drift", path, "-o", tmp_path / "corrected.hdf5", "--method", method,
             "--segment-frames", 300, "--drift-table", tmp_path / "drift.csv", *arguments)
    assert_same_table(result.locs, io.load_locs(tmp_path / "corrected.hdf5"))
    stride = result.drift.shape[1]
    assert stride == (3 if method == "fiducials" else 2)
    np.testing.assert_allclose(result.drift, read_drift_table(tmp_path / "drift.csv", stride),
                               atol=1e-6)
    assert_same_table(locs, before)
    # The estimate follows the true drift, offset so that frame 0 has none.
    error = result.drift - (truth[:, :stride] - truth[0, :stride])
    assert np.sqrt(np.mean(error[:, :2] ** 2)) < 0.05
    if method == "fiducials":
        assert result.fiducials == 3 and result.segments == 0
        assert np.sqrt(np.mean(error[:, 2] ** 2)) < 0.01
    else:
        assert result.segments == 10 and result.fiducials == 0


def test_undrift_with_picked_fiducials_and_the_default_method(rng):
    locs, truth, fiducial_xy = drifting_table(rng, frames=1500)
    picked = pinpoint.undrift(locs, method="fiducials", picked=fiducial_xy[:2])
    assert picked.fiducials == 2
    default = pinpoint.undrift(locs, num_frames=1600)
    assert default.drift.shape == (1600, 2)  # frames after the last keep its drift
    np.testing.assert_array_equal(default.drift[1500:], np.repeat(default.drift[1499:1500], 100, 0))
    assert default.segments == 10  # aim, segments of a tenth of the frames
    for result in (picked, default):
        error = result.drift[:1500] - (truth[:, :2] - truth[0, :2])
        assert np.sqrt(np.mean(error ** 2)) < 0.05


def test_linked_tables_round_trip_through_io_and_the_tool_reads_them(tmp_path, table_file):
    _, locs = table_file
    events = pinpoint.link(locs)
    for name in ("events.csv", "events.hdf5"):
        io.save_locs(tmp_path / name, events, pixel_size=PIXEL_NM)
        back = io.load_locs(tmp_path / name, pixel_size=PIXEL_NM)
        assert back.dtype == pinpoint.postprocess.linked_dtype(False)
        np.testing.assert_array_equal(back["length"], events["length"])
        np.testing.assert_array_equal(back["count"], events["count"])
        out = run_tool("filter", tmp_path / name, "-o", tmp_path / ("kept_" + name), "--where",
                       "count > 1", "--pixelsize", PIXEL_NM)
        assert f"{np.sum(events['count'] > 1)} of {len(events)} localizations kept" in out
        kept = io.load_locs(tmp_path / ("kept_" + name), pixel_size=PIXEL_NM)
        np.testing.assert_array_equal(kept["count"], events["count"][events["count"] > 1])
    # The tool's linked CSV is the one Python writes.
    run_tool("link", tmp_path / "events.hdf5", "-o", tmp_path / "tool.csv", "--pixelsize", PIXEL_NM)
    relinked = pinpoint.link(io.load_locs(tmp_path / "events.hdf5"))
    io.save_locs(tmp_path / "python.csv", relinked, pixel_size=PIXEL_NM)
    assert (tmp_path / "tool.csv").read_text() == (tmp_path / "python.csv").read_text()
    assert (tmp_path / "events.csv").read_text().splitlines()[0].endswith(
        '"iterations","length [frames]","count"')
    # Ordinary tables stay ordinary.
    for name in ("plain.csv", "plain.hdf5"):
        io.save_locs(tmp_path / name, locs)
        assert io.load_locs(tmp_path / name).dtype == pinpoint.localization_dtype(False)
    assert (tmp_path / "plain.csv").read_text().splitlines()[0].endswith('"iterations"')


def test_damaged_linked_columns_are_refused_by_row(tmp_path):
    header = '"id","frame","x [nm]","y [nm]","length [frames]","count"\n'
    for values, message in [("2,0", "line 2: count '0' is not a whole number from 1"),
                            ("1.5,1", "line 2: length [frames] '1.5'")]:
        (tmp_path / "bad.csv").write_text(header + "1,1,100,100," + values + "\n")
        with pytest.raises(ValueError, match=message.replace("[", r"\[").replace("]", r"\]")):
            io.load_locs(tmp_path / "bad.csv")
        run_tool("filter", tmp_path / "bad.csv", "-o", tmp_path / "out.csv", "--where", "x > 0",
                 expect=2)
        assert not (tmp_path / "out.csv").exists()


@pytest.mark.parametrize("call, error, message", [
    (lambda t: pinpoint.filter(t, where="photons >"), pinpoint.Error, "cannot parse"),
    (lambda t: pinpoint.filter(t, where="brightness > 3"), pinpoint.Error,
     "unknown column 'brightness'"),
    (lambda t: pinpoint.filter(t, where="photons = 3"), pinpoint.Error, "compare with '=='"),
    (lambda t: pinpoint.filter(t, where="count > 1"), pinpoint.Error, "unknown column 'count'"),
    (lambda t: pinpoint.filter(t, where=3), TypeError, "where: expected an expression"),
    (lambda t: pinpoint.filter(t), ValueError, "give where, or min_neighbors and radius"),
    (lambda t: pinpoint.filter(t, min_neighbors=3), ValueError, "go together"),
    (lambda t: pinpoint.filter(t, min_neighbors=3, radius=-1), ValueError, "radius: must be positive"),
    (lambda t: pinpoint.link(t, max_dark=-1), ValueError, "max_dark: must be at least 0"),
    (lambda t: pinpoint.link(t, radius=0), ValueError, "radius: must be positive"),
    (lambda t: pinpoint.nena(t, bins=0), ValueError, "bins: must be at least 1"),
    (lambda t: pinpoint.frc(t, block_frames=10000), pinpoint.Error, "both halves"),
    (lambda t: pinpoint.undrift(t, method="xcorr"), ValueError, "method: one of rcc, aim"),
    (lambda t: pinpoint.undrift(t, window=3), TypeError, "unknown setting 'window'"),
    (lambda t: pinpoint.undrift(t, min_frame_fraction=1.5), ValueError, "min_frame_fraction"),
    (lambda t: pinpoint.undrift(t, num_frames=3), ValueError, "num_frames: must be at least"),
    (lambda t: pinpoint.undrift(t, segment_frames=2), pinpoint.Error, "localizations"),
])
def test_bad_arguments_are_named_and_the_table_is_kept(rng, call, error, message):
    locs = blinking_table(rng, frames=200)
    before = locs.copy()
    with pytest.raises(error, match=message):
        call(locs)
    assert_same_table(locs, before)


@pytest.mark.parametrize("change, message", [
    (lambda t: t.__setitem__("crlb_x", 0), "crlb_x is 0"),
    (lambda t: t["x"].__setitem__(6, np.nan), "row 6: x is not finite"),
])
def test_tables_a_step_cannot_use_are_refused(rng, change, message):
    locs = blinking_table(rng, frames=200)
    change(locs)
    for step in (pinpoint.link, pinpoint.nena):
        with pytest.raises(pinpoint.Error, match=message):
            step(locs)


def test_tables_without_the_needed_fields_are_refused():
    no_frame = np.zeros(5, [("x", np.float32), ("y", np.float32)])
    for step in (pinpoint.link, pinpoint.nena, pinpoint.frc, pinpoint.undrift,
                 lambda t: pinpoint.filter(t, where="x > 0")):
        with pytest.raises(ValueError, match="the table has no field 'frame'"):
            step(no_frame)
        with pytest.raises(TypeError, match="structured array"):
            step(np.zeros((5, 3)))
    text = np.zeros(3, [("frame", np.int32), ("x", np.float32), ("y", np.float32),
                        ("photons", "U4")])
    with pytest.raises(TypeError, match="field 'photons' is not a numeric column"):
        pinpoint.link(text)
