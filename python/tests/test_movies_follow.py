"""A TIFF that is still being written, read on from where the movie was: the pieces of a page
(pixels, directory, the previous directory's link to it) arrive in the orders writers use, and a
page is taken only once all of it is in the file, in classic TIFF and BigTIFF; follow() keeps the
frames before a cut and says where it was cut. A series of files is followed file by file (a
Micro-Manager continuation file, the files an OME-XML series names), and follow() ends when the
writer closes the file being written."""
import os
import struct
import threading
import time
import warnings

import numpy as np
import pytest

import pinpoint
from pinpoint import movies

SIDE = 8
PAGE_BYTES = SIDE * SIDE * 2


def frame_of(page):
    return (1000 + 100 * page + np.arange(SIDE * SIDE, dtype=np.uint16)).reshape(SIDE, SIDE)


class PageWriter:
    """Writes a little-endian TIFF of 8x8 uint16 pages a piece at a time, each piece flushed."""

    def __init__(self, path, big, description=""):
        self.big, self.description = big, description
        self.f = open(path, "wb+")
        self.f.write(b"II+\0\x08\0\0\0" + bytes(8) if big else b"II*\0" + bytes(4))
        self.f.flush()
        self.link, self.end = (8 if big else 4), self.f.tell()

    def plan(self, page, directory_first=False, image=None):
        image = frame_of(page) if image is None else image
        height, width = image.shape
        text = (self.description.encode() + b"\0") if page == 0 and self.description else b""
        entries = 10 if text else 9
        size = (16 + 20 * entries if self.big else 6 + 12 * entries) + len(text)
        at = self.end
        data = image.astype("<u2").tobytes()
        directory_at, pixels_at = (at, at + size) if directory_first else (at + len(data), at)
        fmt = "<HHQQ" if self.big else "<HHII"
        tags = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 1, 16), (259, 3, 1, 1),
                (262, 3, 1, 1)]
        if text:
            tags.append((270, 2, len(text), directory_at + size - len(text)))
        tags += [(273, 4, 1, pixels_at), (277, 3, 1, 1), (278, 3, 1, height),
                 (279, 4, 1, len(data))]
        directory = struct.pack("<Q" if self.big else "<H", entries) + \
            b"".join(struct.pack(fmt, *t) for t in tags)
        link_at = directory_at + len(directory)
        directory += bytes(8 if self.big else 4) + text
        self.end = at + size + len(data)
        return dict(pixels=data, pixels_at=pixels_at,
                    directory=directory, directory_at=directory_at, link_at=link_at)

    def _at(self, offset, data):
        self.f.seek(offset)
        self.f.write(data)
        self.f.flush()

    def pixels(self, p, start=0, stop=None):
        self._at(p["pixels_at"] + start, p["pixels"][start:stop])

    def directory(self, p, start=0, stop=None):
        self._at(p["directory_at"] + start, p["directory"][start:stop])

    def linked(self, p):
        self._at(self.link, struct.pack("<Q" if self.big else "<I", p["directory_at"]))
        self.link = p["link_at"]

    def whole(self, page, image=None):
        p = self.plan(page, image=image)
        self.pixels(p)
        self.directory(p)
        self.linked(p)

    def close(self):
        self.f.close()


def _half_directory(w, p):
    w.pixels(p), w.linked(p), w.directory(p, 0, len(p["directory"]) // 2)


# (what is written before the movie looks, the rest, whether the directory comes first, what the
# movie then says is not yet complete)
HALF_PAGES = {
    "linked before its directory is written": (
        lambda w, p: (w.pixels(p), w.linked(p)), lambda w, p: w.directory(p), False,
        "its next page lies past the end"),
    "half its directory written": (
        _half_directory, lambda w, p: w.directory(p, len(p["directory"]) // 2), False,
        "its next page cannot be read yet"),
    "directory and link before its pixels": (
        lambda w, p: (w.directory(p), w.linked(p)), lambda w, p: w.pixels(p), True,
        "the pixels of page 3 (frame 3) run past the end of the file"),
    "half its pixels written": (
        lambda w, p: (w.directory(p), w.linked(p), w.pixels(p, 0, PAGE_BYTES // 2)),
        lambda w, p: w.pixels(p, PAGE_BYTES // 2), True,
        "the pixels of page 3 (frame 3) run past the end of the file"),
    "written but not yet linked": (
        lambda w, p: (w.pixels(p), w.directory(p)), lambda w, p: w.linked(p), False, ""),
}


@pytest.mark.parametrize("big", [False, True], ids=["tiff", "bigtiff"])
@pytest.mark.parametrize("half", list(HALF_PAGES))
def test_a_page_is_taken_only_once_all_of_it_is_written(tmp_path, half, big):
    before, after, directory_first, says = HALF_PAGES[half]
    writer = PageWriter(tmp_path / "live.tif", big)
    writer.whole(0), writer.whole(1)
    with movies.open_movie(tmp_path / "live.tif") as movie:
        assert len(movie) == 2
        third = writer.plan(2, directory_first)
        before(writer, third)
        assert movie._follow() is False
        assert len(movie) == 2 and says in movie.truncation and bool(says) == bool(
            movie.truncation)
        assert np.array_equal(movie[1], frame_of(1))
        after(writer, third)
        assert movie._follow() is True
        assert len(movie) == 3 and movie.truncation == ""
        assert np.array_equal(movie[2], frame_of(2))
        for page in range(3, 7):  # several at once, then none; read in any order
            writer.whole(page)
        assert movie._follow() is True and movie._follow() is False
        assert len(movie) == 7
        for f in (5, 0, 6, 2, 3, 1, 4):
            assert np.array_equal(movie[f], frame_of(f)), f
        assert np.array_equal(movie[:], np.stack([frame_of(f) for f in range(7)]))
    writer.close()


def test_a_later_page_of_another_size_is_not_taken(tmp_path):
    writer = PageWriter(tmp_path / "live.tif", False)
    writer.whole(0)
    with movies.open_movie(tmp_path / "live.tif") as movie:
        odd = writer.plan(1)
        odd["directory"] = odd["directory"][:10] + bytes([SIDE + 1]) + odd["directory"][11:]
        writer.pixels(odd), writer.directory(odd), writer.linked(odd)
        assert movie._follow() is False
        assert len(movie) == 1 and "page 2 is 9x8 uint16 but page 1 is 8x8 uint16" in \
            movie.truncation
    writer.close()


def spots(page):
    """A frame with one bright spot, so that every frame gives a row."""
    y, x = np.mgrid[:24, :24]
    return (100 + 400 * np.exp(-((x - 8 - page % 5) ** 2 + (y - 11) ** 2) / (2 * 1.3 ** 2))
            ).astype(np.uint16)


def test_follow_keeps_the_frames_before_a_cut_and_says_where(tmp_path):
    """The camera stopped inside the fourth page: the three before are localized, the cut said;
    a movie that holds the frames its ImageJ description declares ends at once."""
    import tifffile
    frames = np.stack([spots(p) for p in range(4)])
    path = tmp_path / "cut.tif"
    with tifffile.TiffWriter(path, bigtiff=True) as tiff:
        for frame in frames:
            tiff.write(frame, contiguous=False, metadata=None, software=False)
    data = path.read_bytes()
    last = tifffile.TiffFile(path).pages[3].dataoffsets[0]
    path.write_bytes(data[:last + 100])  # the fourth page's pixels cut off
    options = dict(sigma=1.3, threshold=20)
    with pytest.warns(UserWarning, match=r"the pixels of page 4 \(frame 4\) run past the end"):
        tables = list(movies.follow(path, timeout=0.3, **options))
    assert tables[-1].metadata["frames"] == 3
    assert np.concatenate(tables).tobytes() == \
        pinpoint.localize(frames[:3], **options).tobytes()


def test_follow_ends_at_the_declared_frames_while_the_camera_writes(tmp_path):
    path = tmp_path / "declared.tif"
    writer = PageWriter(path, True, "ImageJ=1.54f\nimages=3\nframes=3\n")
    writer.whole(0, spots(0))

    def camera():
        for page in (1, 2):
            time.sleep(0.15)
            p = writer.plan(page, directory_first=True, image=spots(page))
            writer.directory(p), writer.linked(p)  # the directory first, the pixels later
            time.sleep(0.1)
            writer.pixels(p)

    thread = threading.Thread(target=camera)
    thread.start()
    started = time.monotonic()
    try:
        tables = list(movies.follow(path, timeout=30.0, sigma=1.3, threshold=20))
    finally:
        thread.join()
        writer.close()
    assert time.monotonic() - started < 10
    assert tables[-1].metadata["frames"] == 3
    expected = pinpoint.localize(np.stack([spots(p) for p in range(3)]), sigma=1.3,
                                 threshold=20)
    assert len(expected) == 3  # a spot in each frame: a page taken before its pixels would differ
    assert np.concatenate(tables).tobytes() == expected.tobytes()


# ---- series of files, and the end at the writer's close ----

def write_finished(path, frames, description=None, camera_json=None):
    """A finished TIFF, page by page, with exactly the given description and per-page
    Micro-Manager tags."""
    import tifffile
    with tifffile.TiffWriter(path, ome=False) as tiff:
        for p, frame in enumerate(frames):
            extra = [(51123, "s", 0, camera_json[p], True)] if camera_json else []
            tiff.write(frame, description=description if p == 0 else None, metadata=None,
                       contiguous=False, extratags=extra, software=False)
    return str(path)


def page_ends(path):
    """Where each page of a finished file ends: its pages are written one after another, so a
    page is whole once the file reaches the next page's first byte."""
    import tifffile
    with tifffile.TiffFile(path) as tif:
        starts = [min([page.offset] + [int(o) for o in page.dataoffsets]) for page in tif.pages]
    return starts[1:] + [os.path.getsize(path)]


class Replay:
    """Writes a finished file again a page at a time, through one descriptor kept open."""

    def __init__(self, finished, live):
        self.data, self.ends = open(finished, "rb").read(), page_ends(finished)
        self.fd, self.written = os.open(live, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 0

    def to(self, page, extra=0):
        end = min(len(self.data), self.ends[page - 1] + extra)
        if end > self.written:
            os.pwrite(self.fd, self.data[self.written:end], self.written)
            self.written = end

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def mm_json(channel):
    return '{"ChannelIndex": %d, "PositionIndex": 0}' % channel


OME_SERIES = (
    '<?xml version="1.0" encoding="UTF-8"?><OME xmlns="http://www.openmicroscopy.org/Schemas/OME/'
    '2016-06"><Image ID="Image:0"><Pixels ID="Pixels:0" DimensionOrder="XYCZT" SizeX="8" '
    'SizeY="8" SizeC="1" SizeZ="1" SizeT="5" Type="uint16"><TiffData IFD="0" PlaneCount="2">'
    '<UUID FileName="o.ome.tif">urn:uuid:1</UUID></TiffData><TiffData FirstT="2" IFD="0" '
    'PlaneCount="3"><UUID FileName="o_b.ome.tif">urn:uuid:2</UUID></TiffData></Pixels></Image>'
    '</OME>')

# name: (the files of the series (name, first page, pages, description, per-page channels),
# channel, the pages over the series its frames are, what it waits for once a file is written
# to its end and the next one is there but empty)
SERIES = {
    "a Micro-Manager series into its continuation file": (
        [("m_MMStack_Pos0.ome.tif", 0, 4, None, [0, 1, 0, 1]),
         ("m_MMStack_Pos0_1.ome.tif", 4, 4, None, [0, 1, 0, 1])], 1, [1, 3, 5, 7],
        "the series goes on in"),
    "an OME-XML series into the file its TiffData names": (
        [("o.ome.tif", 0, 2, OME_SERIES, None), ("o_b.ome.tif", 2, 3, None, None)], 0,
        [0, 1, 2, 3, 4], "o_b.ome.tif"),
    "an ImageJ hyperstack's second channel": (
        [("ij.tif", 0, 6, "ImageJ=1.54f\nimages=6\nchannels=2\nframes=3\nhyperstack=true\n",
          None)], 1, [1, 3, 5], None),
}


@pytest.mark.parametrize("case", list(SERIES))
def test_each_look_takes_the_new_pages_of_the_file_being_written(tmp_path, case):
    """A series written page by page: each look takes the new pages without opening the series
    anew (the look answers, it never asks for the file to be opened again), and the frames are
    the finished series'."""
    files, channel, pages, waits_for = SERIES[case]
    (tmp_path / "finished").mkdir(), (tmp_path / "live").mkdir()
    for name, first, count, description, channels in files:
        write_finished(tmp_path / "finished" / name, [frame_of(first + p) for p in range(count)],
                       description, [mm_json(c) for c in channels] if channels else None)
    path = str(tmp_path / "live" / files[0][0])
    movie, written, writers = None, 0, []
    try:
        for k, (name, _, count, _, _) in enumerate(files):
            writers.append(Replay(tmp_path / "finished" / name, tmp_path / "live" / name))
            if movie is not None:  # the next file started, nothing in it yet
                assert movie._follow() is False
                assert waits_for in movie.truncation
            for p in range(1, count + 1):
                writers[-1].to(p)
                written += 1
                expected = sum(g < written for g in pages)
                if movie is None:
                    if expected:
                        movie = movies._tiff(path, channel, 0, follow=True)
                else:
                    before = len(movie)
                    assert movie._follow() is (expected > before), written
                if movie is not None:
                    assert len(movie) == expected, written
                    if p < count:
                        assert movie._growing()[0] == str(tmp_path / "live" / name)
            writers[-1].close()
        assert movie._follow() is False and movie.truncation == ""
        assert [int(f[0, 0] - 1000) // 100 for f in movie] == pages
        assert np.array_equal(movie[:], np.stack([frame_of(g) for g in pages]))
    finally:
        for writer in writers:
            writer.close()
        if movie is not None:
            movie.close()


def test_a_continuation_after_a_cut_file_is_not_taken(tmp_path):
    (tmp_path / "finished").mkdir(), (tmp_path / "live").mkdir()
    names = ["c_MMStack.ome.tif", "c_MMStack_1.ome.tif"]
    write_finished(tmp_path / "finished" / names[0], [frame_of(p) for p in range(3)], None,
                   [mm_json(0)] * 3)
    write_finished(tmp_path / "finished" / names[1], [frame_of(p) for p in range(3, 5)], None,
                   [mm_json(0)] * 2)
    first = Replay(tmp_path / "finished" / names[0], tmp_path / "live" / names[0])
    first.to(2, 250)  # two pages, then the third's directory and part of its pixels
    with movies._tiff(str(tmp_path / "live" / names[0]), 0, 0, follow=True) as movie:
        second = Replay(tmp_path / "finished" / names[1], tmp_path / "live" / names[1])
        second.to(2)
        assert movie._follow() is False and len(movie) == 2
        assert "is cut off" in movie.truncation
        assert "but the series goes on in " + str(tmp_path / "live" / names[1]) in \
            movie.truncation
    first.close(), second.close()


# A writer process: replays finished files (argv: a JSON list of steps) and prints the monotonic
# time (shared by the processes of the machine) of its last write.
WRITER = r"""
import json, os, sys, time
sys.path.insert(0, sys.argv[2])
from test_movies_follow import Replay
writers = {}
for step in json.loads(sys.argv[1]):
    if step[0] == "to":
        _, finished, live, page, extra = step
        if live not in writers:
            writers[live] = Replay(finished, live)
        writers[live].to(page, extra)
    elif step[0] == "close":
        writers[step[1]].close()
    elif step[0] == "sleep":
        time.sleep(step[1])
    elif step[0] == "stamp":
        print(time.monotonic(), flush=True)
"""


def run_writer(steps):
    import json
    import subprocess
    import sys
    return subprocess.Popen([sys.executable, "-c", WRITER, json.dumps(steps),
                             os.path.dirname(os.path.abspath(__file__))],
                            stdout=subprocess.PIPE, text=True)


# name: (pages written whole, bytes of the next page after them, whether the writer closes the
# file (else it keeps it open for 3 s more), timeout, the cut it reports ("" none))
ENDINGS = {
    "closed after its pages": (6, 0, True, 60.0, ""),
    "kept open after its pages": (6, 0, False, 1.5, ""),
    "closed inside its seventh page": (6, 40, True, 60.0, "the file ends after page 6"),
}


@pytest.mark.parametrize("case", list(ENDINGS))
def test_follow_ends_when_the_writer_closes_the_file(tmp_path, case):
    """Another process writes the movie a page at a time, 60 ms apart: following ends soon after
    it closes the file (long before the timeout), with every frame; a file kept open ends by the
    timeout; a file closed inside a page keeps the frames before it and says where it was cut."""
    pages, cut, closes, timeout, says = ENDINGS[case]
    frames = np.stack([spots(p) for p in range(pages + 1)])
    finished, live = str(tmp_path / "finished.tif"), str(tmp_path / "live.tif")
    write_finished(finished, frames[:pages + (1 if cut else 0)])
    first = Replay(finished, live)
    first.to(1)
    first.close()
    steps = [["to", finished, live, 1, 0]]
    for p in range(2, pages + 1):
        steps += [["sleep", 0.06], ["to", finished, live, p, 0]]
    if cut:
        steps.append(["to", finished, live, pages, cut])
    steps.append(["stamp"])
    steps += [["close", live]] if closes else [["sleep", 3.0]]
    writer = run_writer(steps)
    options = dict(sigma=1.3, threshold=20)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            tables = list(movies.follow(live, timeout=timeout, **options))
        ended = time.monotonic()
    finally:
        last_write = float(writer.stdout.readline())
        writer.wait()
    assert tables[-1].metadata["frames"] == pages
    assert np.concatenate(tables).tobytes() == \
        pinpoint.localize(frames[:pages], **options).tobytes()
    messages = [str(w.message) for w in caught]
    if says:
        assert any(says in m and "when its writer closed it" in m for m in messages), messages
    else:
        assert not messages
    if closes:
        assert ended - last_write < timeout / 6, "the close was not taken as the end"
    else:
        assert ended - last_write >= timeout, "ended before the timeout"


def test_a_closed_file_of_a_series_leads_on_to_the_next(tmp_path):
    """A Micro-Manager file closed when the series goes on in its next file (started 0.1 s
    later): following goes on into that file and ends at its close."""
    (tmp_path / "finished").mkdir(), (tmp_path / "live").mkdir()
    names = ["s_MMStack.ome.tif", "s_MMStack_1.ome.tif"]
    frames = np.stack([spots(p) for p in range(6)])
    for k, name in enumerate(names):
        write_finished(tmp_path / "finished" / name, frames[3 * k:3 * k + 3], None,
                       [mm_json(0)] * 3)
    finished = [str(tmp_path / "finished" / n) for n in names]
    live = [str(tmp_path / "live" / n) for n in names]
    first = Replay(finished[0], live[0])
    first.to(1)
    first.close()
    steps = [["to", finished[0], live[0], 1, 0]]
    for p in (2, 3):
        steps += [["sleep", 0.06], ["to", finished[0], live[0], p, 0]]
    steps += [["close", live[0]], ["sleep", 0.1]]
    for p in (1, 2, 3):
        steps += [["to", finished[1], live[1], p, 0], ["sleep", 0.06]]
    steps += [["stamp"], ["close", live[1]]]
    writer = run_writer(steps)
    options = dict(sigma=1.3, threshold=20)
    try:
        tables = list(movies.follow(live[0], timeout=60.0, **options))
        ended = time.monotonic()
    finally:
        last_write = float(writer.stdout.readline())
        writer.wait()
    assert tables[-1].metadata["frames"] == 6
    assert np.concatenate(tables).tobytes() == pinpoint.localize(frames, **options).tobytes()
    assert ended - last_write < 10
