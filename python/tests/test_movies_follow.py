"""A TIFF that is still being written, read on from where the movie was: the pieces of a page
(pixels, directory, the previous directory's link to it) arrive in the orders writers use, and a
page is taken only once all of it is in the file, in classic TIFF and BigTIFF; follow() keeps the
frames before a cut and says where it was cut."""
import struct
import threading
import time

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
