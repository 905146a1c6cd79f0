"""Real files of the microscope vendors' formats, read through pinpoint.movies and localized: CZI
(written with pylibCZIrw) with channels, Z and T planes, two scenes and the pixel size its
metadata records; LIF and ND2, which no package on PyPI writes, written here byte by byte (LIF in
its published layout; ND2 as its chunks, the metadata in its binary variant encoding and the
chunk map) with channels, scenes or stage positions, time points and a pixel size, read by the
readers of the `lif` and `nd2` extras. (The Imaris layout of HDF5 is written with h5py in
test_movies.py.)"""
import struct

import numpy as np
import pytest

import pinpoint
from pinpoint import movies

OPTIONS = dict(sigma=1.3, threshold=20)


def spot_frames(count, seed, height=24, width=32):
    """Frames of a few spots each on a flat background, with Poisson noise."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[:height, :width]
    frames = []
    for _ in range(count):
        image = np.full((height, width), 100.0)
        for cx, cy in rng.uniform([5, 5], [width - 5, height - 5], (3, 2)):
            image += 600 * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * 1.3 ** 2))
        frames.append(rng.poisson(image))
    return np.asarray(frames, np.uint16)


def check_vendor_movie(path, planes, pixel_size_nm, pixel_size_source, minimum_spots=10):
    """Every (position, channel) of the file at `path` reads back as planes[(position, channel)]
    (frames, height, width), with the file's pixel size and where it came from; the last one
    localizes as its frames do in memory; a channel or position past the file's is refused."""
    positions = 1 + max(p for p, _ in planes)
    channels = 1 + max(c for _, c in planes)
    for (p, c), frames in planes.items():
        with movies.open_movie(path, channel=c, position=p) as movie:
            assert (len(movie), movie.shape, movie.dtype) == (len(frames), frames.shape[1:],
                                                              np.uint16)
            assert (movie.channels, movie.positions) == (channels, positions)
            assert movie.pixel_size == pytest.approx(pixel_size_nm)
            assert movie.pixel_size_source == f"{path}: {pixel_size_source}"
            assert np.array_equal(movie[:], frames), (p, c)
            assert np.array_equal(movie[len(frames) // 2], frames[len(frames) // 2])
    p, c = positions - 1, channels - 1
    locs = pinpoint.localize(path, channel=c, position=p, **OPTIONS)
    expected = pinpoint.localize(planes[(p, c)], **OPTIONS)
    assert len(expected) >= minimum_spots
    assert np.asarray(locs).tobytes() == np.asarray(expected).tobytes()
    assert locs.metadata["pixel_size"] == pytest.approx(pixel_size_nm)
    assert (locs.metadata["channel"], locs.metadata["position"]) == (c, p)
    with pytest.raises(ValueError, match=f"channel {channels} does not exist: the movie has "
                                         f"{channels} channels"):
        movies.open_movie(path, channel=channels)
    with pytest.raises(ValueError, match=f"position {positions} does not exist"):
        movies.open_movie(path, position=positions)


def test_a_czi_file_gives_its_channels_planes_scenes_and_pixel_size(tmp_path):
    czi = pytest.importorskip("pylibCZIrw.czi")
    t_count, z_count, channels = 3, 2, 2
    # scene s, channel c: T x Z frames of their own
    planes = {(s, c): spot_frames(t_count * z_count, 10 * s + c) for s in range(2)
              for c in range(channels)}
    path = tmp_path / "cells.czi"
    with czi.create_czi(str(path), exist_ok=True) as doc:
        for (s, c), frames in planes.items():
            for t in range(t_count):
                for z in range(z_count):
                    doc.write(data=frames[t * z_count + z], plane={"C": c, "T": t, "Z": z},
                              scene=s)
        # CZI records a pixel's extent in metres (as the microscope software writes it).
        doc.write_metadata(document_name="cells", scale_x=0.117e-6, scale_y=0.117e-6,
                           scale_z=0.3e-6)
    # every Z plane of every time point a frame, T outermost
    check_vendor_movie(path, planes, 117, "CZI Scaling Distance X", minimum_spots=12)


def write_lif(path, images, pixel_size_um):
    """A LIF file of several images (the scenes, which pinpoint takes as positions), each
    frames (channels, time points, height, width) of uint16, with the given pixel size. The
    layout: a block of the XML header (test value 0x70, the block's length, 0x2A, the XML's
    length in characters, the XML in UTF-16), then memory blocks (0x70, the block's length, 0x2A,
    the data's size as 8 bytes, 0x2A, the block ID's length and the ID in UTF-16, then the data),
    one for the project and one for each image. An image's pixels: x fastest, then y, then
    channel (each channel's BytesInc its offset in a time point), then time."""
    def dimension(dim, count, length, unit, stride):
        return (f'<DimensionDescription DimID="{dim}" NumberOfElements="{count}" Origin="0" '
                f'Length="{length!r}" Unit="{unit}" BitInc="0" BytesInc="{stride}"/>')

    elements, blocks = "", [("MemBlock_0", b"")]
    for k, frames in enumerate(images, 1):
        data = np.asarray(frames, "<u2")
        channels, times, height, width = data.shape
        pixels = np.ascontiguousarray(data.transpose(1, 0, 2, 3)).tobytes()
        plane = 2 * width * height
        described = "".join(
            f'<ChannelDescription DataType="0" ChannelTag="0" Resolution="16" '
            f'NameOfMeasuredQuantity="" Min="0" Max="65535" Unit="" LUTName="Gray" '
            f'IsLUTInverted="0" BytesInc="{c * plane}" BitInc="0"/>' for c in range(channels))
        # Length: the extent from the first pixel's centre to the last one's, in metres.
        dimensions = (dimension(1, width, pixel_size_um * 1e-6 * (width - 1), "m", 2) +
                      dimension(2, height, pixel_size_um * 1e-6 * (height - 1), "m", 2 * width) +
                      dimension(4, times, float(times - 1), "s", plane * channels))
        elements += (f'<Element Name="scene {k}" Visibility="1" CopyOption="1" '
                     f'UniqueID="{k + 1}"><Data><Image TextDescription=""><ImageDescription>'
                     f'<Channels>{described}</Channels><Dimensions>{dimensions}</Dimensions>'
                     f'</ImageDescription></Image></Data><Memory Size="{len(pixels)}" '
                     f'MemoryBlockID="MemBlock_{k}"/><Children/></Element>')
        blocks.append((f"MemBlock_{k}", pixels))
    xml = ('<LMSDataContainerHeader Version="2"><Element Name="project" Visibility="1" '
           'CopyOption="1" UniqueID="1"><Data><Experiment Path="" IsSavingProgress="0"/></Data>'
           f'<Memory Size="0" MemoryBlockID="MemBlock_0"/><Children>{elements}</Children>'
           '</Element></LMSDataContainerHeader>')
    text = xml.encode("utf-16-le")
    out = struct.pack("<ii", 0x70, len(text) + 5) + b"\x2a" + struct.pack("<i", len(xml)) + text
    for ident, payload in blocks:
        head = b"\x2a" + struct.pack("<q", len(payload)) + b"\x2a" + \
            struct.pack("<i", len(ident)) + ident.encode("utf-16-le")
        out += struct.pack("<ii", 0x70, len(head) + len(payload)) + head + payload
    with open(path, "wb") as f:
        f.write(out)
    return path


def test_a_lif_file_gives_its_channels_scenes_time_points_and_pixel_size(tmp_path):
    pytest.importorskip("bioio_lif")
    # two scenes of channels x time points; scene s, channel c: frames of their own
    scenes = [np.stack([spot_frames(5, 20 + 2 * s + c) for c in range(2)]) for s in range(2)]
    path = write_lif(tmp_path / "cells.lif", scenes, 0.117)
    planes = {(p, c): scenes[p][c] for p in range(2) for c in range(2)}
    check_vendor_movie(path, planes, 117, "LIF physical pixel size X")


def _variant(items):
    """ND2's binary metadata (a variant per item: its type, the name's length in UTF-16
    characters with the terminating zero, the name, the value; a level of items holds their
    count, its length and, after them, a table of their offsets)."""
    out = b""
    for name, value in items:
        label = (name + "\0").encode("utf-16-le")
        label = bytes([len(label) // 2]) + label
        if isinstance(value, dict):  # a level: its length counts from its type byte
            inner = _variant(list(value.items()))
            length = 1 + len(label) + 12 + len(inner)
            out += b"\x0b" + label + struct.pack("<IQ", len(value), length) + inner + \
                bytes(8 * len(value))
            continue
        kind, body = (1, struct.pack("<B", value)) if isinstance(value, bool) else \
            (3, struct.pack("<I", value)) if isinstance(value, int) else \
            (6, struct.pack("<d", value)) if isinstance(value, float) else \
            (8, (value + "\0").encode("utf-16-le"))
        out += bytes([kind]) + label + body
    return out


def write_nd2(path, frames, pixel_size_um):
    """An ND2 file of frames (time points, stage positions, channels, height, width) of uint16
    with the given pixel size: chunks (0x0ABECEDA, the name's length, the data's length as 8
    bytes, the name, the data) after the signature chunk (version 3.0): the image attributes, the
    experiment (a time loop, and in it a loop over the positions), the picture metadata
    (channels, calibration in um per pixel), one chunk per time point and position (its name
    padded so that its data, a timestamp and then the pixels with the channels interleaved,
    starts 4096 bytes into the chunk), and last the chunk map (each chunk's name, offset and
    size), which the file's last 40 bytes point at."""
    data = np.asarray(frames, "<u2")
    times, positions, channels, height, width = data.shape
    data = data.reshape(times * positions, channels, height, width)  # the order of the chunks
    out, where = bytearray(), {}

    def chunk(name, payload, pad=0):
        where[name] = (len(out), len(payload))
        label = name.encode().ljust(pad, b"\0")
        out.extend(struct.pack("<IIQ", 0x0ABECEDA, len(label), len(payload)) + label + payload)

    chunk("ND2 FILE SIGNATURE CHUNK NAME01!", b"Ver3.0".ljust(64, b"\0"))
    where.clear()
    chunk("ImageAttributesLV!", _variant([("SLxImageAttributes", {
        "uiWidth": width, "uiWidthBytes": 2 * width * channels, "uiHeight": height,
        "uiComp": channels, "uiBpcInMemory": 16, "uiBpcSignificant": 16,
        "uiSequenceCount": times * positions, "uiTileWidth": width, "uiTileHeight": height,
        "eCompression": 2, "ePixelType": 1, "uiVirtualComponents": channels})]))
    points = {f"i{p:010d}": {"dPosX": 100.0 * p, "dPosY": 0.0, "dPosZ": 0.0, "pPosName": f"p{p}"}
              for p in range(positions)}
    chunk("ImageMetadataLV!", _variant([("SLxExperiment", {
        "eType": 1, "uLoopPars": {"uiCount": times, "dStart": 0.0, "dPeriod": 100.0,
                                  "dDuration": 0.0},
        "ppNextLevelEx": {"i0000000000": {"eType": 2, "uLoopPars": {"uiCount": positions,
                                                                    "Points": points}}}})]))
    planes = {f"a{c}": {"uiCompCount": 1, "sDescription": f"ch{c}", "uiColor": 0xFFFFFF,
                        "pFluorescentProbe": {"m_sName": f"ch{c}"}} for c in range(channels)}
    chunk("ImageMetadataSeqLV|0!", _variant([("SLxPictureMetadata", {
        "dCalibration": float(pixel_size_um), "bCalibrated": True,
        "sPicturePlanes": {"uiCount": channels, "uiCompCount": channels, "sPlaneNew": planes}})]))
    for t in range(times * positions):
        pixels = np.ascontiguousarray(data[t].transpose(1, 2, 0)).tobytes()
        chunk(f"ImageDataSeq|{t}!", struct.pack("<d", 100.0 * t) + pixels, pad=4072)
    signature = b"ND2 CHUNK MAP SIGNATURE 0000001!"
    at = len(out)
    chunk("ND2 FILEMAP SIGNATURE NAME 0001!", b"".join(
        name.encode() + struct.pack("<QQ", offset, size) for name, (offset, size) in
        where.items()) + signature + struct.pack("<Q", at))
    out.extend(signature + struct.pack("<Q", at))
    with open(path, "wb") as f:
        f.write(out)
    return path


def test_an_nd2_file_gives_its_channels_positions_time_points_and_pixel_size(tmp_path):
    pytest.importorskip("nd2")
    # time points x positions x channels; position p, channel c: frames of their own
    frames = np.stack([np.stack([spot_frames(5, 30 + 2 * p + c) for c in range(2)], 1)
                       for p in range(3)], 1)
    path = write_nd2(tmp_path / "cells.nd2", frames, 0.108)
    planes = {(p, c): frames[:, p, c] for p in range(3) for c in range(2)}
    check_vendor_movie(path, planes, 108, "ND2 voxel size x")


def test_a_cut_vendor_file_gives_its_complete_frames_and_says_where_it_ends(tmp_path):
    pytest.importorskip("bioio_lif")
    scenes = [np.stack([spot_frames(5, 40 + 2 * s + c) for c in range(2)]) for s in range(2)]
    whole = write_lif(tmp_path / "whole.lif", scenes, 0.117).read_bytes()
    cut = tmp_path / "cut.lif"
    cut.write_bytes(whole[:int(len(whole) * 0.95)])  # inside the last scene's last frames
    with movies.open_movie(cut, position=1, channel=1) as movie:
        complete = len(movie)
        assert 0 < complete < 5
        assert f"{cut}: frame {complete} of 5 cannot be read" in movie.truncation
        assert np.array_equal(movie[:], scenes[1][1][:complete])
    with movies.open_movie(cut, position=0, channel=0) as movie:  # before the cut: whole
        assert (len(movie), movie.truncation) == (5, "")
        assert np.array_equal(movie[:], scenes[0][0])
    with pytest.warns(UserWarning, match="cannot be read, so the file ends after"):
        locs = pinpoint.localize(cut, channel=1, position=1, **OPTIONS)
    expected = pinpoint.localize(scenes[1][1][:complete], **OPTIONS)
    assert np.asarray(locs).tobytes() == np.asarray(expected).tobytes()
    assert locs.metadata["truncation"]
    # Cut inside the first frame of a plane: nothing to localize, and the file is named.
    cut.write_bytes(whole[:int(len(whole) * 0.6)])
    with pytest.raises(ValueError, match=f"{cut}: no frame of channel 0, position 1 can be read"):
        movies.open_movie(cut, position=1, channel=0)


def test_a_cut_nd2_file_is_named_as_unreadable(tmp_path):
    pytest.importorskip("nd2")
    frames = np.stack([np.stack([spot_frames(3, 50 + c) for c in range(2)], 1)], 1)
    whole = write_nd2(tmp_path / "whole.nd2", frames, 0.108).read_bytes()
    cut = tmp_path / "cut.nd2"
    cut.write_bytes(whole[:len(whole) * 3 // 4])  # its chunk map, at the end, is gone
    with pytest.raises(ValueError, match=f"{cut}: not a readable ND2 file"):
        movies.open_movie(cut)
