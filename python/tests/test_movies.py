"""pinpoint.movies: what TIFF, raw, Zarr and array movies say about themselves (pixel size with
its source, channels, positions, series across files), the planes localize then reads, the
optional readers named when missing, and the tool and Python reading the same files alike."""
import json
import re
import subprocess
import sys

import numpy as np
import pytest

import pinpoint
from conftest import cli_program
from pinpoint import io, movies

tifffile = pytest.importorskip("tifffile")
pytest.importorskip("yaml")

CAMERA = dict(offset=100.0, gain=2.0, read_noise=1.5)
OPTIONS = dict(sigma=1.3, camera=pinpoint.Camera(**CAMERA))
OME_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>'
            '<OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06" UUID="urn:uuid:0">')


def page_frames(count, first=0, width=6, height=5):
    """Frames whose pixel (x, y) of page p is p * 100 + x + y: a frame shows its page."""
    y, x = np.mgrid[:height, :width]
    return [(100 * (first + p) + x + y).astype(np.uint16) for p in range(count)]


def pages_of(movie):
    pages = [int(frame[0, 0]) // 100 for frame in movie]
    for page, frame in zip(pages, movie):
        assert frame[-1, -1] == 100 * page + frame.shape[0] + frame.shape[1] - 2
    return pages


def write_tiff(path, frames, description=None, camera_json=None, resolution=None,
               bigtiff=False):
    """A TIFF written page by page with exactly the given description (first page), Micro-Manager
    tag (per page) and resolution: tifffile adds no metadata of its own."""
    with tifffile.TiffWriter(path, ome=False, bigtiff=bigtiff) as tiff:
        for p, frame in enumerate(frames):
            extra = [(51123, "s", 0, camera_json[p], True)] if camera_json else []
            tiff.write(frame, description=description if p == 0 else None, metadata=None,
                       contiguous=False, extratags=extra, software=False,
                       resolution=(resolution, resolution) if resolution else None)
    return str(path)


def sizes(c, z, t, order="XYCZT", dtype="uint16", width=6, height=5):
    return (f'DimensionOrder="{order}" SizeX="{width}" SizeY="{height}" SizeC="{c}" '
            f'SizeZ="{z}" SizeT="{t}" Type="{dtype}"')


def ome_xml(*pixels):
    return OME_HEAD + "".join(f'<Image ID="Image:{i}"><Pixels ID="Pixels:{i}" {p}</Pixels></Image>'
                              for i, p in enumerate(pixels)) + "</OME>"


MM_SIZE = json.dumps({"Camera": "cam", "PixelSizeUm": 0.065, "ChannelIndex": 0})
IMAGEJ = "ImageJ=1.54f\nimages=3\nframes=3\nunit=micron\n"


@pytest.mark.parametrize("name, description, camera, resolution, nm, key", [
    ("ome", ome_xml(sizes(1, 1, 3) + ' PhysicalSizeX="0.16" PhysicalSizeY="0.16">'), None, None,
     160, "OME-XML PhysicalSizeX"),
    ("omeNm", ome_xml(sizes(1, 1, 3) + ' PhysicalSizeX="108" PhysicalSizeXUnit="nm">'), None,
     None, 108, "OME-XML PhysicalSizeX"),
    ("imagej", IMAGEJ, None, 1 / 0.117, 117, "ImageJ unit=micron with XResolution"),
    ("mm", None, [MM_SIZE] * 3, None, 65, "Micro-Manager metadata PixelSizeUm"),
    # Micro-Manager's own value comes before the ImageJ description it also writes
    ("both", IMAGEJ, [MM_SIZE] * 3, 1 / 0.117, 65, "Micro-Manager metadata PixelSizeUm"),
    ("plain", None, None, None, None, None),
])
def test_the_pixel_size_comes_from_the_tiff_s_metadata_with_its_source(tmp_path, name,
                                                                         description, camera,
                                                                         resolution, nm, key):
    path = write_tiff(tmp_path / f"{name}.tif", page_frames(3), description, camera, resolution)
    with movies.open_movie(path) as movie:
        assert len(movie) == 3 and pages_of(movie) == [0, 1, 2]
        if nm is None:
            assert movie.pixel_size is None and movie.pixel_size_source is None
        else:
            assert movie.pixel_size == pytest.approx(nm, abs=0.01)
            assert movie.pixel_size_source == f"{path}: {key}"


@pytest.mark.parametrize("sidecar, nm, key", [
    ({"Pixelsize": 130}, 130, "Pixelsize"),
    ({"Camera": {"Pixelsize": 117.5, "Gain": 2}}, 117.5, "Camera.Pixelsize"),
    ({"Camera.Pixelsize": 65}, 65, "Camera.Pixelsize"),
    ({}, None, None),
])
def test_a_raw_movie_s_sidecar_gives_its_pixel_size(tmp_path, sidecar, nm, key):
    yaml = pytest.importorskip("yaml")
    frames = np.stack(page_frames(4))
    io.write_movie(tmp_path / "m.raw", frames)
    described = yaml.safe_load((tmp_path / "m.yaml").read_text())
    (tmp_path / "m.yaml").write_text(yaml.safe_dump(dict(described, **sidecar)))
    with movies.open_movie(tmp_path / "m.raw") as movie:
        assert pages_of(movie) == [0, 1, 2, 3]
        assert movie.pixel_size == nm
        assert movie.pixel_size_source == (f"{tmp_path / 'm.yaml'}: {key}" if key else None)


def test_a_raw_sidecar_s_unusable_pixel_size_is_refused(tmp_path):
    io.write_movie(tmp_path / "m.raw", np.stack(page_frames(2)))
    with open(tmp_path / "m.yaml", "a") as f:
        f.write("Pixelsize: -3\n")
    with pytest.raises(ValueError, match="m.yaml: the value of 'Pixelsize' is not a positive "
                                         "pixel size in nm"):
        movies.open_movie(tmp_path / "m.raw")


@pytest.mark.parametrize("bigtiff", [False, True], ids=["tiff", "bigtiff"])
@pytest.mark.parametrize("order, channel, position, pages", [
    ("XYCZT", 0, 0, [0, 2, 4]), ("XYCZT", 1, 0, [1, 3, 5]), ("XYCZT", 1, 1, [7, 9, 11]),
    ("XYTCZ", 1, 0, [3, 4, 5]), ("XYZTC", 0, 1, [6, 7, 8])])
def test_ome_channels_and_positions_select_their_planes(tmp_path, order, channel, position,
                                                        pages, bigtiff):
    # Two positions of 2 channels x 3 time points; the pages hold position 0's planes, then 1's.
    path = write_tiff(tmp_path / "m.ome.tif", page_frames(12),
                      ome_xml(sizes(2, 1, 3, order) + ">", sizes(2, 1, 3, order) + ">"),
                      bigtiff=bigtiff)
    with movies.open_movie(path, channel=channel, position=position) as movie:
        assert pages_of(movie) == pages
        assert (movie.channels, movie.positions) == (2, 2)
        assert movie.truncation == ""


def test_imagej_and_micro_manager_channels_select_their_pages(tmp_path):
    path = write_tiff(tmp_path / "ij.tif", page_frames(6),
                      "ImageJ=1.54f\nimages=6\nchannels=2\nframes=3\nhyperstack=true\n")
    with movies.open_movie(path, channel=1) as movie:
        assert pages_of(movie) == [1, 3, 5]
    # A Micro-Manager series: positions and channels on every page, continued in name_1.ome.tif.
    tags = [json.dumps({"ChannelIndex": p % 2, "PositionIndex": p // 4, "FrameIndex": p % 4 // 2})
            for p in range(8)]
    first = write_tiff(tmp_path / "s_MMStack_Pos0.ome.tif", page_frames(4), None, tags[:4])
    write_tiff(tmp_path / "s_MMStack_Pos0_1.ome.tif", page_frames(4, first=4), None, tags[4:])
    with movies.open_movie(first, channel=1, position=1) as series:
        assert pages_of(series) == [5, 7]
        assert (series.channels, series.positions) == (2, 2)


def test_ome_tiff_data_places_planes_across_the_files_of_a_series(tmp_path):
    head = (ome_xml(sizes(1, 1, 5) + '><TiffData IFD="0" PlaneCount="2"><UUID FileName='
                    '"a.ome.tif">urn:uuid:1</UUID></TiffData><TiffData FirstT="2" IFD="0" '
                    'PlaneCount="3"><UUID FileName="b.ome.tif">urn:uuid:2</UUID></TiffData>'))
    path = write_tiff(tmp_path / "a.ome.tif", page_frames(2), head)
    write_tiff(tmp_path / "b.ome.tif", page_frames(3, first=2))
    with movies.open_movie(path) as movie:
        assert pages_of(movie) == [0, 1, 2, 3, 4]
    # the second file cut after two of its pages: the frames before the cut, and the cut said
    write_tiff(tmp_path / "b.ome.tif", page_frames(2, first=2))
    with movies.open_movie(path) as cut:
        assert pages_of(cut) == [0, 1, 2, 3]
        assert "describes 5 frames" in cut.truncation
        assert "b.ome.tif ends after 2 pages" in cut.truncation


@pytest.mark.parametrize("name, description, options, message", [
    ("order", ome_xml(sizes(1, 1, 3, "XYZZT") + ">"), {},
     "DimensionOrder 'XYZZT' is not XY followed by C, Z and T"),
    ("size", ome_xml('DimensionOrder="XYCZT" SizeX="7" SizeY="5" SizeT="3">'), {},
     "its OME-XML Image 0 is 7x5 pixels but its pages are 6x5"),
    ("type", ome_xml(sizes(1, 1, 3, dtype="uint8") + ">"), {},
     "holds uint8 pixels but its pages are uint16"),
    ("pages", ome_xml(sizes(1, 1, 2) + ">"), {},
     "holds 3 pages but its OME-XML describes 2 planes"),
    ("count", ome_xml(sizes(1, 1, 0) + ">"), {}, "SizeT '0' is not a whole number from 1"),
    ("xml", ome_xml(sizes(1, 1, 3) + ">")[:200], {}, "the OME-XML description is damaged"),
    ("file", ome_xml(sizes(1, 1, 3) + '><TiffData><UUID FileName="gone.ome.tif">u</UUID>'
                                      '</TiffData>'), {},
     "places planes in gone.ome.tif, which is not beside it"),
    ("channel", ome_xml(sizes(2, 1, 1) + ">"), {"channel": 2},
     r"channel 2 does not exist: the movie has 2 channels \(0-1\)"),
    ("position", ome_xml(sizes(1, 1, 3) + ">"), {"position": 1},
     "position 1 does not exist: the movie has 1 position"),
    ("imagej", "ImageJ=1.54f\nimages=4\nchannels=2\nframes=3\n", {},
     "images=4 but channels x slices x frames = 2 x 1 x 3"),
    ("imagejPages", "ImageJ=1.54f\nimages=2\nframes=2\n", {},
     "holds 3 pages but its ImageJ description says images=2"),
    ("plainChannel", None, {"channel": 2}, "channel 2 does not exist: the movie has 1 channel"),
])
def test_metadata_that_does_not_fit_the_data_is_refused(tmp_path, name, description, options,
                                                        message):
    path = write_tiff(tmp_path / f"{name}.tif", page_frames(3), description)
    with pytest.raises(ValueError, match=message) as caught:
        movies.open_movie(path, **options)
    assert str(caught.value).startswith(path)
    with pytest.raises(ValueError, match=message):
        pinpoint.localize(path, **OPTIONS, **options)


def simulated(frames, seed, width=48, height=40):
    movie, _ = pinpoint.simulate(frames, width, height, emitters=8, duty_cycle=0.4, seed=seed,
                                 **CAMERA)
    return movie


def two_channel_ome(tmp_path, order="XYCZT"):
    """An OME-TIFF of two channels x 12 time points of different simulated content, 0.108 um
    pixels; returns (path, the frames of channel 0, of channel 1)."""
    first, second = simulated(12, 1), simulated(12, 2)
    planes = [None] * 24
    image = movies._OmeImage("", _pixels(sizes(2, 1, 12, order, width=48, height=40) + ">"), 0)
    for t in range(12):
        planes[image.plane_index(0, 0, t)] = first[t]
        planes[image.plane_index(1, 0, t)] = second[t]
    description = ome_xml(sizes(2, 1, 12, order, width=48, height=40) +
                          ' PhysicalSizeX="0.108" PhysicalSizeXUnit="um">')
    return write_tiff(tmp_path / "two.ome.tif", planes, description), first, second


def _pixels(attributes):
    import xml.etree.ElementTree as ElementTree
    return ElementTree.fromstring(f"<Pixels {attributes}</Pixels>")


def test_localize_reads_the_chosen_channel_and_records_the_pixel_size(tmp_path):
    path, first, second = two_channel_ome(tmp_path, "XYTCZ")
    for channel, frames in ((0, first), (1, second)):
        locs = pinpoint.localize(path, channel=channel, **OPTIONS)
        assert len(locs) > 10
        assert locs.tobytes() == pinpoint.localize(frames, **OPTIONS).tobytes()
        assert locs.metadata["channel"] == channel and locs.metadata["channels"] == 2
        assert locs.metadata["pixel_size"] == pytest.approx(108)
        assert locs.metadata["pixel_size_source"] == f"{path}: OME-XML PhysicalSizeX"
        assert locs[locs["photons"] > 0].metadata == locs.metadata  # selections keep it
    given = pinpoint.localize(path, channel=1, pixel_size=65, **OPTIONS)
    assert (given.metadata["pixel_size"], given.metadata["pixel_size_source"]) == \
        (65, "pixel_size=")
    plain = pinpoint.localize(second, **OPTIONS)
    assert (plain.metadata["pixel_size"], plain.metadata["pixel_size_source"]) == \
        (100, "default")


def test_a_cut_ome_movie_localizes_its_complete_frames_and_says_so(tmp_path):
    frames = simulated(5, 3)
    description = ome_xml(sizes(1, 1, 8, width=48, height=40) + ">")
    path = write_tiff(tmp_path / "cut.ome.tif", frames, description)
    with pytest.warns(UserWarning, match="OME-XML Image 0 describes 8 frames; .* ends after "
                                         "5 pages"):
        locs = pinpoint.localize(path, **OPTIONS)
    assert locs.tobytes() == pinpoint.localize(frames, **OPTIONS).tobytes()
    assert locs.metadata["truncation"]


def _tool(tmp_path, movie, *options):
    out = tmp_path / "tool.hdf5"
    subprocess.run([cli_program(), "localize", str(movie), "-o", str(out), "-q", "--sigma", "1.3",
                    "--offset", "100", "--gain", "2", "--readnoise", "1.5", *options],
                   check=True, capture_output=True, text=True)
    return io.load_locs(out), io.load_metadata(out)


def test_the_tool_and_python_read_the_same_files_alike(tmp_path):
    pytest.importorskip("h5py")
    yaml = pytest.importorskip("yaml")
    path, _, _ = two_channel_ome(tmp_path)
    # a Micro-Manager file of two channels (the pixel size in its tag) and a raw movie whose
    # sidecar records the camera's pixel size
    tags = [json.dumps({"ChannelIndex": p % 2, "PositionIndex": 0, "PixelSizeUm": 0.117})
            for p in range(20)]
    mm = write_tiff(tmp_path / "s_MMStack_Pos0.ome.tif", simulated(20, 4), None, tags)
    io.write_movie(tmp_path / "r.raw", simulated(10, 5))
    with open(tmp_path / "r.yaml", "a") as f:
        f.write(yaml.safe_dump({"Camera": {"Pixelsize": 160}}))
    for movie, channel in ((path, 1), (path, 0), (mm, 1), (str(tmp_path / "r.raw"), 0)):
        tool, (movie_info, settings) = _tool(tmp_path, movie, "--channel", str(channel))
        python = pinpoint.localize(movie, channel=channel, **OPTIONS)
        assert len(python) > 5
        for name in set(python.dtype.names) - {"roi_x", "roi_y"}:
            np.testing.assert_array_equal(tool[name], python[name], err_msg=name)
        assert float(settings["Pixelsize"]) == pytest.approx(python.metadata["pixel_size"])
        assert settings["Pixelsize Source"] == python.metadata["pixel_size_source"]
        assert int(movie_info["Frames"]) == python.metadata["frames"]


class ChunkedOnly:
    """An array-like that hands out frames only in slices and counts the largest one: a movie
    that is never turned into one array whole."""

    def __init__(self, frames):
        self.frames, self.largest = frames, 0
        self.shape, self.dtype, self.ndim = frames.shape, frames.dtype, frames.ndim

    def __getitem__(self, index):
        part = self.frames[index]
        self.largest = max(self.largest, len(part) if part.ndim == 3 else 1)
        return part

    def __array__(self, *args, **kwargs):
        raise AssertionError("the whole movie was asked for")


def test_array_likes_are_read_in_chunks_and_give_the_array_s_table(tmp_path):
    frames = simulated(150, 6)
    expected = pinpoint.localize(frames, **OPTIONS).tobytes()
    chunked = ChunkedOnly(frames)
    assert pinpoint.localize(chunked, **OPTIONS).tobytes() == expected
    assert 1 < chunked.largest < len(frames)
    mapped = np.lib.format.open_memmap(tmp_path / "m.npy", "w+", frames.dtype, frames.shape)
    mapped[:] = frames
    sources = {"memmap": mapped}
    da = pytest.importorskip("dask.array")
    sources["dask"] = da.from_array(frames, chunks=(16, 40, 48))
    try:
        import zarr
        z = zarr.open_array(str(tmp_path / "m.zarr"), mode="w", shape=frames.shape,
                            chunks=(8, 40, 48), dtype=frames.dtype)
        z[:] = frames
        sources["zarr array"] = z
        sources["zarr path"] = str(tmp_path / "m.zarr")
    except ImportError:
        pass
    for name, source in sources.items():
        assert pinpoint.localize(source, **OPTIONS).tobytes() == expected, name


def test_arrays_of_more_dimensions_name_their_axes():
    first, second = simulated(10, 7), simulated(10, 8)
    tcyx = np.stack([first, second], axis=1)
    locs = pinpoint.localize(tcyx, axes="TCYX", channel=1, **OPTIONS)
    assert locs.tobytes() == pinpoint.localize(second, **OPTIONS).tobytes()
    # positions (P) and Z planes as frames in the array's order
    ptzyx = np.stack([np.stack([first[:5], second[:5]], axis=1)] * 2)
    with movies.open_movie(ptzyx, axes="PTZYX", position=1) as movie:
        assert len(movie) == 10 and movie.positions == 2
        np.testing.assert_array_equal(movie[1], second[0])
        np.testing.assert_array_equal(movie[2], first[1])
    # any order of the axes: frames last, x before y
    with movies.open_movie(np.transpose(tcyx, (1, 3, 2, 0)), axes="CXYT", channel=1) as xyt:
        np.testing.assert_array_equal(xyt[0:10], second)
    with pytest.raises(ValueError, match=r"needs axes= \(e.g. 'TCYX'\)"):
        pinpoint.localize(tcyx, **OPTIONS)
    with pytest.raises(ValueError, match="axes 'TYX' do not describe an array of shape"):
        movies.open_movie(tcyx, axes="TYX")
    with pytest.raises(ValueError, match="channel 2 does not exist: the movie has 2 channels"):
        movies.open_movie(tcyx, axes="TCYX", channel=2)
    with pytest.raises(ValueError, match=r"hold 2 samples per pixel \(S, colour\)"):
        movies.open_movie(np.moveaxis(tcyx, 1, 3), axes="TYXS")
    with movies.open_movie(tcyx[..., None][:, :1], axes="TCYXS") as single:  # one sample
        np.testing.assert_array_equal(single[3], first[3])


@pytest.mark.parametrize("zarr_format", [2, 3], ids=["ngff-0.4", "ngff-0.5"])
def test_ome_zarr_chooses_its_channel_and_gives_its_pixel_size(tmp_path, zarr_format):
    # written by the field's OME-Zarr writer: (t, c, z, y, x) with a scale per axis
    writers = pytest.importorskip("bioio_ome_zarr.writers")
    first, second = simulated(10, 9), simulated(10, 10)
    data = np.stack([first, second], axis=1)[:, :, np.newaxis]
    path = str(tmp_path / "m.ome.zarr")
    writer = writers.OMEZarrWriter(
        path, level_shapes=data.shape, dtype=data.dtype, zarr_format=zarr_format,
        axes_names=["t", "c", "z", "y", "x"], axes_types=["time", "channel", "space", "space",
                                                          "space"],
        axes_units=[None, None, "micrometer", "micrometer", "micrometer"],
        physical_pixel_size=[1, 1, 0.5, 0.13, 0.13])
    writer.write_full_volume(data)
    locs = pinpoint.localize(path, channel=1, **OPTIONS)
    assert locs.tobytes() == pinpoint.localize(second, **OPTIONS).tobytes()
    assert locs.metadata["pixel_size"] == pytest.approx(130)
    assert locs.metadata["pixel_size_source"] == f"{path}: OME-Zarr scale of x"
    with pytest.raises(ValueError, match="channel 2 does not exist: the movie has 2 channels"):
        movies.open_movie(path, channel=2)


@pytest.mark.parametrize("name, module, extra", [
    ("m.nd2", "nd2", "nd2"), ("m.czi", "pylibCZIrw.czi", "czi"), ("m.lif", "bioio", "lif"),
    ("m.zarr", "zarr", "zarr")])
def test_a_format_whose_reader_is_missing_names_its_extra(tmp_path, monkeypatch, name, module,
                                                          extra):
    path = tmp_path / name
    if name.endswith(".zarr"):
        path.mkdir()
    else:
        path.write_bytes(b"\0" * 64)
    monkeypatch.setitem(sys.modules, module, None)  # importing it now fails
    with pytest.raises(ImportError, match=rf"pip install 'pinpoint\[{extra}\]'"):
        pinpoint.localize(path, **OPTIONS)


@pytest.mark.parametrize("name, module", [("m.nd2", "nd2"), ("m.czi", "pylibCZIrw.czi"),
                                          ("m.lif", "bioio_lif")])
def test_a_damaged_file_of_a_reader_s_format_is_named(tmp_path, name, module):
    pytest.importorskip(module)
    path = tmp_path / name
    path.write_bytes(np.random.default_rng(3).integers(0, 256, 4096, np.uint8).tobytes())
    with pytest.raises(ValueError, match=f"{path}: not a readable {name[2:].upper()} file"):
        movies.open_movie(path)


def _write_slowly(path, frames, pause, kind):
    """Writes the movie a batch of frames at a time, flushed, as a camera does."""
    import time
    if kind == "tiff":
        with open(path, "wb") as f, tifffile.TiffWriter(f, ome=False) as tiff:
            for k, frame in enumerate(frames):
                tiff.write(frame, contiguous=False, metadata=None, software=False)
                f.flush()
                if k % 5 == 4:
                    time.sleep(pause)
    else:
        with open(path, "wb") as f:
            for k, frame in enumerate(frames):
                f.write(frame.astype("<u2").tobytes())
                f.flush()
                if k % 5 == 4:
                    time.sleep(pause)


@pytest.mark.parametrize("kind", ["tiff", "raw"])
def test_follow_localizes_a_movie_while_it_is_written(tmp_path, kind):
    import threading
    import time
    frames = simulated(40, 11)
    path = tmp_path / ("m.tif" if kind == "tiff" else "m.raw")
    if kind == "raw":
        (tmp_path / "m.yaml").write_text("Width: 48\nHeight: 40\nData Type: uint16\n"
                                         "Frames: 40\nPixelsize: 117\n")
    writer = threading.Thread(target=_write_slowly, args=(path, frames, 0.15, kind))
    writer.start()
    started, arrivals, tables = time.monotonic(), [], []
    try:
        for table in movies.follow(path, timeout=1.0, threshold=20, **OPTIONS):
            arrivals.append((time.monotonic() - started, table.metadata["frames"],
                             writer.is_alive()))
            tables.append(table)
    finally:
        writer.join()
    # the rows came while the file was growing, and the whole movie was localized in the end
    assert sum(1 for _, _, writing in arrivals if writing) >= 2
    assert arrivals[-1][1] == 40
    followed = np.concatenate(tables)
    expected = pinpoint.localize(frames, threshold=20, **OPTIONS)
    assert len(expected) > 20
    assert followed.tobytes() == expected.tobytes()
    if kind == "raw":
        assert tables[-1].metadata["pixel_size"] == 117


def test_follow_ends_when_the_file_stops_growing_and_says_what_is_missing(tmp_path):
    import time
    frames = simulated(6, 12)
    (tmp_path / "m.yaml").write_text("Width: 48\nHeight: 40\nData Type: uint16\nFrames: 10\n")
    with open(tmp_path / "m.raw", "wb") as f:
        f.write(frames.astype("<u2").tobytes() + b"\0" * 100)  # a frame begun, never finished
    started = time.monotonic()
    with pytest.warns(UserWarning, match="holds 6 complete frames of the 10"):
        tables = list(movies.follow(tmp_path / "m.raw", timeout=0.3, threshold=20, **OPTIONS))
    assert time.monotonic() - started < 10
    assert np.concatenate(tables).tobytes() == \
        pinpoint.localize(frames, threshold=20, **OPTIONS).tobytes()
    with pytest.raises(ValueError, match="no such file"):
        list(movies.follow(tmp_path / "none.tif", timeout=0.2, **OPTIONS))


def test_a_table_keeps_its_metadata_through_pickling():
    import pickle
    table = movies.LocalizationTable(np.zeros(3, pinpoint.localization_dtype(False)),
                                     {"pixel_size": 65.0, "channel": 1})
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        copy = pickle.loads(pickle.dumps(table, protocol=protocol))
        assert copy.metadata == table.metadata and copy.tobytes() == table.tobytes()


def test_follow_ends_as_soon_as_the_movie_holds_the_frames_its_metadata_declares(tmp_path):
    import threading
    import time
    frames = simulated(10, 13)
    description = ome_xml(sizes(1, 1, 10, width=48, height=40) + ' PhysicalSizeX="0.1">')
    path = tmp_path / "m.ome.tif"

    def write():
        with open(path, "wb") as f, tifffile.TiffWriter(f, ome=False) as tiff:
            for k, frame in enumerate(frames):
                tiff.write(frame, description=description if k == 0 else None, metadata=None,
                           contiguous=False, software=False)
                f.flush()
                time.sleep(0.05)
            time.sleep(30)  # the camera keeps the file open well past the last frame

    threading.Thread(target=write, daemon=True).start()
    time.sleep(0.2)
    started = time.monotonic()
    tables = list(movies.follow(path, timeout=20.0, threshold=20, **OPTIONS))
    assert time.monotonic() - started < 10
    assert tables[-1].metadata["pixel_size"] == pytest.approx(100)
    assert np.concatenate(tables).tobytes() == \
        pinpoint.localize(frames, threshold=20, **OPTIONS).tobytes()


def test_a_saved_table_records_its_movie_and_pixel_size_as_the_tool_does(tmp_path):
    pytest.importorskip("h5py")
    path, _, second = two_channel_ome(tmp_path)
    locs = pinpoint.localize(path, channel=1, **OPTIONS)
    io.save_locs(tmp_path / "locs.hdf5", locs)
    movie_info, settings = io.load_metadata(tmp_path / "locs.hdf5")
    assert (movie_info["File"], movie_info["Channel"], movie_info["Frames"]) == (path, 1, 12)
    assert settings["Pixelsize"] == pytest.approx(108)
    assert settings["Pixelsize Source"] == f"{path}: OME-XML PhysicalSizeX"
    # the CSV's nm columns at the recorded pixel size, unless one is given
    io.save_locs(tmp_path / "locs.csv", locs)
    np.testing.assert_allclose(io.load_locs(tmp_path / "locs.csv", pixel_size=108)["x"],
                               locs["x"], atol=1e-3)
    io.save_locs(tmp_path / "given.csv", locs, pixel_size=50)
    np.testing.assert_allclose(io.load_locs(tmp_path / "given.csv", pixel_size=50)["x"],
                               locs["x"], atol=1e-3)


def _chars(text):
    return np.array([c.encode() for c in text], dtype="S1")  # as Imaris stores numbers


def imaris_movie(path, channels, time_points, z=3, pad=(1, 8, 8)):
    """An Imaris file: every (z, y, x) block padded past the image's size, as its chunks are."""
    h5py = pytest.importorskip("h5py")
    content = {}
    with h5py.File(path, "w") as f:
        image = f.create_group("DataSetInfo/Image")
        for key, value in (("X", "48"), ("Y", "40"), ("Z", str(z)), ("ExtMin0", "0"),
                           ("ExtMax0", "5.184")):
            image.attrs.create(key, _chars(value))
        for t in range(time_points):
            for c in range(channels):
                planes = simulated(z, 100 + 10 * t + c)
                block = np.zeros((z + pad[0], 40 + pad[1], 48 + pad[2]), np.uint16)
                block[:z, :40, :48] = planes
                f[f"DataSet/ResolutionLevel 0/TimePoint {t}/Channel {c}/Data"] = block
                content.setdefault(c, []).extend(planes)
    return {c: np.stack(frames) for c, frames in content.items()}


def test_hdf5_movies_named_or_in_the_imaris_layout(tmp_path):
    h5py = pytest.importorskip("h5py")
    frames = simulated(9, 14)
    with h5py.File(tmp_path / "plain.h5", "w") as f:
        f["acquisition/movie"] = frames
        f["acquisition/movie"].attrs["element_size_um"] = [1.0, 0.117, 0.117]
    path = str(tmp_path / "plain.h5")
    locs = pinpoint.localize(path, dataset="acquisition/movie", **OPTIONS)
    assert locs.tobytes() == pinpoint.localize(frames, **OPTIONS).tobytes()
    assert locs.metadata["pixel_size"] == pytest.approx(117)
    assert locs.metadata["pixel_size_source"] == f"{path}: acquisition/movie element_size_um"

    content = imaris_movie(tmp_path / "m.ims", channels=2, time_points=3)
    with movies.open_movie(tmp_path / "m.ims", channel=1) as movie:
        assert len(movie) == 9 and movie.channels == 2
        np.testing.assert_array_equal(movie[0:9], content[1])
        assert movie.pixel_size == pytest.approx(108)
    for kwargs, message in [({"channel": 2}, "channel 2 does not exist: the movie has 2 channels"),
                            ({}, "is not in the Imaris layout"),
                            ({"dataset": "nothing"}, "has no dataset 'nothing'")]:
        target = tmp_path / ("m.ims" if kwargs.get("channel") else "plain.h5")
        with pytest.raises(ValueError, match=message):
            movies.open_movie(target, **kwargs)
    with pytest.raises(ValueError, match="dataset= names a dataset inside an HDF5 file"):
        movies.open_movie(write_tiff(tmp_path / "m.tif", page_frames(2)), dataset="movie")


def test_the_tool_and_python_read_hdf5_movies_alike(tmp_path):
    h5py = pytest.importorskip("h5py")
    frames = simulated(9, 15)
    with h5py.File(tmp_path / "plain.h5", "w") as f:
        f["movie"] = frames
        f["movie"].attrs["element_size_um"] = [0.16, 0.16]
    imaris_movie(tmp_path / "m.ims", channels=2, time_points=2)
    for movie, options in ((tmp_path / "plain.h5", dict(dataset="movie")),
                           (tmp_path / "m.ims", dict(channel=1))):
        args = [f"--{k}={v}" for k, v in options.items()]
        tool, (movie_info, settings) = _tool(tmp_path, movie, *args)
        python = pinpoint.localize(movie, **options, **OPTIONS)
        assert len(python) > 5
        for name in set(python.dtype.names) - {"roi_x", "roi_y"}:
            np.testing.assert_array_equal(tool[name], python[name], err_msg=name)
        assert float(settings["Pixelsize"]) == pytest.approx(python.metadata["pixel_size"])
        assert settings["Pixelsize Source"] == python.metadata["pixel_size_source"]


@pytest.mark.parametrize("cut", ["inside the last page", "inside the IFD chain"])
def test_a_tiff_cut_short_localizes_its_complete_frames_and_says_where_it_ends(tmp_path, cut):
    frames = simulated(10, 16)
    path = write_tiff(tmp_path / "whole.tif", frames)
    data = open(path, "rb").read()
    end = len(data) - 100 if cut == "inside the last page" else len(data) // 2
    (tmp_path / "cut.tif").write_bytes(data[:end])
    with movies.open_movie(tmp_path / "cut.tif") as movie:
        complete = len(movie)
        assert 0 < complete < 10 and movie.truncation
        assert ("run past the end of the file" in movie.truncation) == \
            (cut == "inside the last page")
    with pytest.warns(UserWarning, match="cut.tif: the "):
        locs = pinpoint.localize(tmp_path / "cut.tif", **OPTIONS)
    assert locs.tobytes() == pinpoint.localize(frames[:complete], **OPTIONS).tobytes()


def test_a_series_going_on_past_a_cut_file_is_refused_as_the_tool_refuses_it(tmp_path):
    # Frames after the cut would go missing from the middle of the movie, with no frame numbers
    # to say so: the tool refuses the series, and so does Python, with the same words.
    tags = [json.dumps({"ChannelIndex": 0, "PositionIndex": 0, "FrameIndex": p}) for p in range(8)]
    whole = write_tiff(tmp_path / "whole.tif", page_frames(4), None, tags[:4])
    data = open(whole, "rb").read()
    first = tmp_path / "s_MMStack_Pos0.ome.tif"
    first.write_bytes(data[:len(data) - 100])
    write_tiff(tmp_path / "s_MMStack_Pos0_1.ome.tif", page_frames(4, first=4), None, tags[4:])
    expected = f"{first} is cut off ("
    with pytest.raises(ValueError, match=re.escape(expected)) as refused:
        movies.open_movie(first)
    assert "but the series goes on in " + str(tmp_path / "s_MMStack_Pos0_1.ome.tif") in str(refused.value)
    run = subprocess.run([cli_program(), "localize", str(first), "-o", str(tmp_path / "l.csv"),
                          "--sigma", "1.3", "-q"], capture_output=True, text=True)
    assert run.returncode == 2
    assert expected in run.stderr and "but the series goes on in" in run.stderr


class _FakeNd2File:
    """What pinpoint reads of nd2.ND2File (sizes in the file's axis order, the data lazily as
    one array in that order, the voxel size in um), over an array: this checks how the reader's
    answers become frames, channels, positions and a pixel size (test_movies_vendor.py writes
    real ND2 files of channels, positions and time points, and LIF files of channels and time
    points)."""
    data = sizes = None
    closed = 0

    def __init__(self, path):
        self.path = path

    def to_dask(self):
        return ChunkedOnly(_FakeNd2File.data)  # read in slices only, never whole

    def voxel_size(self):
        import collections
        return collections.namedtuple("VoxelSize", "x y z")(0.065, 0.065, 0.2)

    def close(self):
        _FakeNd2File.closed += 1


class _FakeBioImage:
    """What pinpoint reads of bioio.BioImage: scenes (positions), dims.order, dask_data of the
    current scene and physical_pixel_sizes in um."""
    scenes_data = None

    def __init__(self, path, reader=None):
        import types
        self.scenes = [f"Scene {k}" for k in range(len(self.scenes_data))]
        self.scene = 0
        self.dims = types.SimpleNamespace(order="TCZYX")
        self.physical_pixel_sizes = types.SimpleNamespace(Z=0.2, Y=0.108, X=0.108)

    def set_scene(self, index):
        self.scene = index

    @property
    def dask_data(self):
        return self.scenes_data[self.scene]


def test_nd2_and_bioio_answers_become_the_chosen_plane_and_pixel_size(tmp_path, monkeypatch):
    import types
    a, b, c = simulated(6, 20), simulated(6, 21), simulated(6, 22)
    # ND2: T, P, C, Y, X; position 1, channel 1 is c
    _FakeNd2File.data = np.stack([np.stack([a, b], 1), np.stack([b, c], 1)], 1)
    _FakeNd2File.sizes = {"T": 6, "P": 2, "C": 2, "Y": 40, "X": 48}
    _FakeNd2File.closed = 0
    monkeypatch.setitem(sys.modules, "nd2", types.SimpleNamespace(ND2File=_FakeNd2File))
    (tmp_path / "m.nd2").write_bytes(b"\0")
    locs = pinpoint.localize(tmp_path / "m.nd2", channel=1, position=1, **OPTIONS)
    assert locs.tobytes() == pinpoint.localize(c, **OPTIONS).tobytes()
    assert locs.metadata["pixel_size"] == pytest.approx(65)
    assert locs.metadata["pixel_size_source"] == f"{tmp_path / 'm.nd2'}: ND2 voxel size x"
    assert (locs.metadata["channels"], locs.metadata["positions"]) == (2, 2)
    assert _FakeNd2File.closed == 1
    with pytest.raises(ValueError, match="position 2 does not exist: the movie has 2 positions"):
        movies.open_movie(tmp_path / "m.nd2", position=2)
    # LIF through bioio: scenes are positions, T and Z frames, C the channel
    _FakeBioImage.scenes_data = [np.stack([a, b], 1)[:, :, None],
                                 np.stack([b, c], 1)[:, :, None]]
    monkeypatch.setitem(sys.modules, "bioio", types.SimpleNamespace(BioImage=_FakeBioImage))
    monkeypatch.setitem(sys.modules, "bioio_lif", types.SimpleNamespace(Reader=object))
    (tmp_path / "m.lif").write_bytes(b"\0")
    locs = pinpoint.localize(tmp_path / "m.lif", channel=0, position=1, **OPTIONS)
    assert locs.tobytes() == pinpoint.localize(b, **OPTIONS).tobytes()
    assert locs.metadata["pixel_size"] == pytest.approx(108)
    assert (locs.metadata["position"], locs.metadata["positions"]) == (1, 2)
    with pytest.raises(ValueError, match="channel 2 does not exist: the movie has 2 channels"):
        movies.open_movie(tmp_path / "m.lif", channel=2)
