"""Movies as microscopes write them, read a chunk of frames at a time.

    with pinpoint.movies.open_movie("cells.ome.tif", channel=1) as movie:
        print(len(movie), movie.shape, movie.pixel_size, movie.pixel_size_source)
        for chunk in movie.chunks(64):       # (<= 64, height, width) arrays
            ...
    locs = pinpoint.localize("cells.ome.tif", channel=1)   # the same movie, localized
    locs.metadata["pixel_size"], locs.metadata["pixel_size_source"]

open_movie reads what the file says about itself, as the command-line tool does:
  - TIFF: OME-XML in the first page's description (one Image per stage position; DimensionOrder
    and SizeC/Z/T place the planes, TiffData blocks map them to pages, possibly in other files of
    the series; PhysicalSizeX with its unit), ImageJ's description (channels vary fastest, then
    slices, then frames; unit= with XResolution), Micro-Manager's per-page tag (ChannelIndex,
    PositionIndex, PixelSizeUm; a series continued in name_1.ome.tif, name_2.ome.tif, ...);
    a plain stack is every page;
  - raw pixel files with their YAML sidecar (pinpoint.io.read_movie), the pixel size from its
    Pixelsize, Camera: {Pixelsize} or Camera.Pixelsize (nm);
  - HDF5 (h5py): a (frames, height, width) dataset named with dataset= (pixel size from its
    element_size_um), or Imaris' layout (DataSet/ResolutionLevel 0/TimePoint T/Channel C/Data,
    every z plane of every time point a frame, cropped to DataSetInfo/Image X, Y, Z; pixel size
    from ExtMin0, ExtMax0 and X);
  - through the field's readers, installed as the package's optional extras: ND2 (nd2;
    pinpoint[nd2]), CZI (libCZI's pylibCZIrw; pinpoint[czi]), LIF (bioio with bioio-lif;
    pinpoint[lif]), Zarr and OME-Zarr (zarr; pinpoint[zarr]). Their Z and T are frames, C the
    channel, and ND2's P / CZI's and bioio's scenes the position; a CZI's pixel size is its
    Scaling Distance X;
  - any array-like of shape (frames, height, width): numpy arrays and memmaps, dask and zarr
    arrays (or, with axes=, one of more dimensions, e.g. axes="TCYX").
The frames are the planes of one channel and one position (channel=, position=, counted from 0),
in the file's own order of Z and T. Frames are read when asked for, so a movie of any size is
never held whole. A file whose metadata promises more planes than it holds keeps its complete
frames and says what was cut (`truncation`, and a warning when localized).

follow(path, timeout=...) localizes a movie that a camera is still writing: it yields the table
of each batch of new frames as they appear and ends when the file holds every frame its metadata
declares, when its writer closes it (Linux: inotify through libc), or when it has not changed for
`timeout` seconds. A TIFF is read on from its last complete page, and a series in the file being
written only (each look costs the same however long the movie is); a page is taken once all of
it is written.
"""
import logging
import os
import re
import select
import struct
import sys
import time
import warnings
import xml.etree.ElementTree as ElementTree

import numpy as np

from . import io

__all__ = ["Movie", "LocalizationTable", "open_movie", "follow", "EXTRAS"]

# The optional extra that installs each format's reader.
EXTRAS = {"nd2": "nd2", "czi": "czi", "lif": "lif", "zarr": "zarr"}
_READER_PACKAGES = {"nd2": "nd2", "bioio": "bioio",
                    "bioio_lif": "bioio-lif", "zarr": "zarr", "pylibCZIrw.czi": "pylibCZIrw"}


def _reader(module, fmt):
    """The optional reader of a format, or an ImportError that says which extra installs it."""
    import importlib
    try:
        return importlib.import_module(module)
    except ImportError:
        extra = EXTRAS[fmt]
        raise ImportError(f"reading {fmt.upper() if fmt != 'zarr' else 'Zarr'} movies needs the "
                          f"optional package {_READER_PACKAGES[module]}: pip install "
                          f"'pinpoint[{extra}]'") from None


class LocalizationTable(np.ndarray):
    """A localization table (pinpoint.localization_dtype) that carries `metadata`: what the movie
    said about itself and what the run used (file, frames, width, height, dtype, channel,
    channels, position, positions, pixel_size in nm and pixel_size_source). Views, slices and
    selections keep the metadata; np.asarray(table) is the plain structured array."""

    def __new__(cls, table, metadata=None):
        obj = np.asarray(table).view(cls)
        obj.metadata = dict(metadata or {})
        return obj

    def __array_finalize__(self, obj):
        self.metadata = dict(getattr(obj, "metadata", None) or {})

    def __reduce_ex__(self, protocol):
        # The plain table pickles as numpy pickles it (out of band where the protocol can), and
        # the metadata travels beside it: a table localized on a Dask worker keeps it.
        return LocalizationTable, (np.asarray(self), self.metadata)


# Length units microscopes record, in nm (OME's symbols, ImageJ's names, NGFF's long names).
_UNITS_NM = {"nm": 1.0, "\u00b5m": 1e3, "um": 1e3, "micron": 1e3, "microns": 1e3, "\\u00B5m": 1e3,
             "mm": 1e6, "cm": 1e7, "m": 1e9, "pm": 1e-3, "\u00c5": 0.1, "angstrom": 0.1,
             "\u03bcm": 1e3, "nanometer": 1.0, "micrometer": 1e3, "millimeter": 1e6,
             "centimeter": 1e7, "meter": 1e9, "picometer": 1e-3}


def _count_of(n, what):
    return f"{n} {what}{'' if n == 1 else 's'}"


def _check_choice(path, what, chosen, available):
    if 0 <= chosen < available:
        return
    span = f" (0-{available - 1})" if available > 1 else ""
    raise ValueError(f"{path}: {what} {chosen} does not exist: the movie has "
                     f"{_count_of(available, what)}{span}")


class Movie:
    """The frames of one channel and position of a movie, read a chunk at a time.

    len(movie) frames of movie.shape (height, width) and movie.dtype; movie[i] a frame,
    movie[a:b] a (frames, height, width) array, movie.read(start, stop), movie.chunks(n) and
    iter(movie). Attributes: path (None for arrays), pixel_size (nm, None when the file does not
    record one) and pixel_size_source ("<file>: <key>"), channel, channels, position, positions,
    declared_frames (0 when the file does not say) and truncation ("" or what was cut off)."""

    def __init__(self, read, count, shape, dtype, *, path=None, pixel_size=None,
                 pixel_size_source=None, channel=0, channels=1, position=0, positions=1,
                 declared_frames=0, truncation="", close=None, grow=None, files=None):
        self._read, self._count, self._close = read, int(count), close
        self._grow, self._files = grow, files
        self.shape, self.dtype = tuple(int(n) for n in shape), np.dtype(dtype)
        self.path = path
        self.pixel_size = None if not pixel_size else float(pixel_size)
        self.pixel_size_source = pixel_size_source if self.pixel_size else None
        self.channel, self.channels = channel, channels
        self.position, self.positions = position, positions
        self.declared_frames, self.truncation = declared_frames, truncation

    def __len__(self):
        return self._count

    def read(self, start, stop):
        """Frames [start, stop) as a (frames, height, width) array."""
        start, stop = max(0, int(start)), min(self._count, int(stop))
        if stop <= start:
            return np.zeros((0,) + self.shape, self.dtype)
        frames = np.asarray(self._read(start, stop))
        if frames.shape != (stop - start,) + self.shape:
            raise ValueError(f"{self.describe()}: frames {start}-{stop - 1} read as shape "
                             f"{frames.shape}, not {(stop - start,) + self.shape}")
        return frames

    def __getitem__(self, index):
        if isinstance(index, slice):
            start, stop, step = index.indices(self._count)
            if step != 1:
                return self.read(0, self._count)[index] if self._count else self.read(0, 0)
            return self.read(start, stop)
        index = int(index)
        if index < 0:
            index += self._count
        if not 0 <= index < self._count:
            raise IndexError(f"{self.describe()}: frame {index} does not exist (it has "
                             f"{self._count} frames)")
        return self.read(index, index + 1)[0]

    def chunks(self, size, start=0, stop=None):
        """(<= size, height, width) arrays of the frames [start, stop), one after another."""
        stop = self._count if stop is None else min(int(stop), self._count)
        for first in range(int(start), stop, int(size)):
            yield self.read(first, min(first + int(size), stop))

    def __iter__(self):
        # Chunks of a few MiB, handed out frame by frame; the next chunk is read on a thread of
        # its own while this one is used (two chunks held at most).
        from concurrent.futures import ThreadPoolExecutor
        size = int(np.clip((8 << 20) // max(1, self.dtype.itemsize * self.shape[0] *
                                            self.shape[1]), 1, 64))
        starts = range(0, self._count, size)
        if len(starts) <= 1:
            for chunk in self.chunks(size):
                yield from chunk
            return
        with ThreadPoolExecutor(1, thread_name_prefix="pinpoint-read") as reader:
            ahead = reader.submit(self.read, 0, size)
            for start in starts:
                chunk = ahead.result()
                if start + size < self._count:
                    ahead = reader.submit(self.read, start + size, start + 2 * size)
                yield from chunk

    def describe(self):
        return self.path if self.path is not None else "movie"

    def metadata(self):
        """What the movie says about itself, as LocalizationTable.metadata records it."""
        return {"file": self.path, "frames": self._count, "height": self.shape[0],
                "width": self.shape[1], "dtype": self.dtype.name, "channel": self.channel,
                "channels": self.channels, "position": self.position,
                "positions": self.positions, "pixel_size": self.pixel_size,
                "pixel_size_source": self.pixel_size_source, "truncation": self.truncation}

    def _follow(self):
        """Takes the frames written to the file since it was opened or last looked at (see
        follow): whether there are more, or None when the file must be opened anew."""
        if self._grow is None:
            return None
        grown = self._grow()
        if grown is None:
            return None
        self._count, self.truncation = grown["frames"], grown["truncation"]
        self.channels, self.positions = grown["channels"], grown["positions"]
        return grown["more"]

    def _growing(self):
        """(the file the next frames are written to, the file the movie would go on in after
        it or None), for a movie that is still being written."""
        return self._files() if self._files is not None else (self.path, None)

    def close(self):
        if self._close is not None:
            self._close()
            self._close = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return (f"Movie({self.describe()!r}, {self._count} frames of {self.shape[1]}x"
                f"{self.shape[0]} {self.dtype.name}, channel {self.channel}/{self.channels}, "
                f"position {self.position}/{self.positions})")


# ---- TIFF metadata ----

def _json_number(record, key):
    """A number of Micro-Manager's JSON tag (a dict when tifffile decoded it, else its text)."""
    if isinstance(record, dict):
        value = record.get(key)
        try:
            return float(value)
        except (TypeError, ValueError):
            return None
    if not isinstance(record, str):
        return None
    match = re.search(r'"' + re.escape(key) + r'"\s*:\s*"?\s*([-+0-9.eE]+)', record)
    if not match:
        return None
    try:
        return float(match.group(1))
    except ValueError:
        return None


def _json_index(record):
    def index(key):
        value = _json_number(record, key)
        return int(value) if value is not None and 0 <= value < 1e9 else -1
    return index("ChannelIndex"), index("PositionIndex")


def _tag(page, code):
    tag = page.tags.get(code)
    return None if tag is None else tag.value


def _whole(path, element, key, fallback, minimum):
    text = element.get(key)
    if text is None:
        return fallback
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not np.isfinite(value) or value != np.floor(value) or value < minimum \
            or value > 1e9:
        raise ValueError(f"{path}: OME-XML: {key} '{text}' is not a whole number from {minimum}")
    return int(value)


def _local(tag):
    return tag.rsplit("}", 1)[-1]


def _children(element, name):
    return [child for child in element if _local(child.tag) == name]


class _OmeImage:
    def __init__(self, path, pixels, index):
        fail = f"{path}: OME-XML: Image {index}: "
        self.order = pixels.get("DimensionOrder", "XYCZT")
        if len(self.order) != 5 or self.order[:2] != "XY" or sorted(self.order[2:]) != list("CTZ"):
            raise ValueError(f"{fail}DimensionOrder '{self.order}' is not XY followed by C, Z "
                             f"and T")
        self.size_x = _whole(path, pixels, "SizeX", 0, 1)
        self.size_y = _whole(path, pixels, "SizeY", 0, 1)
        self.sizes = {d: _whole(path, pixels, "Size" + d, 1, 1) for d in "CZT"}
        if self.planes > 1e9:
            raise ValueError(f"{fail}SizeC x SizeZ x SizeT is too large")
        self.type = pixels.get("Type", "")
        self.pixel_size, self.pixel_size_key = 0.0, ""
        size = pixels.get("PhysicalSizeX")
        if size is not None:
            unit = pixels.get("PhysicalSizeXUnit")
            try:
                value = float(size)
            except ValueError:
                value = float("nan")
            if not value > 0 or not np.isfinite(value):
                raise ValueError(f"{path}: OME-XML: PhysicalSizeX '{size}' is not a positive "
                                 f"number")
            if unit is not None and unit not in _UNITS_NM:
                raise ValueError(f"{path}: OME-XML: PhysicalSizeXUnit '{unit}' is not a length "
                                 f"unit")
            self.pixel_size = value * _UNITS_NM.get(unit, 1e3)
            self.pixel_size_key = "OME-XML PhysicalSizeX"
        self.tiff_data = [self._tiff_data(path, block, fail)
                          for block in _children(pixels, "TiffData")]

    @property
    def planes(self):
        return self.sizes["C"] * self.sizes["Z"] * self.sizes["T"]

    def plane_index(self, c, z, t):
        index, at = 0, {"C": c, "Z": z, "T": t}
        for d in reversed(self.order[2:]):  # the slowest dimension (last letter) first
            index = index * self.sizes[d] + at[d]
        return index

    def channel_of(self, plane):
        stride = 1
        for d in self.order[2:]:
            if d == "C":
                break
            stride *= self.sizes[d]
        return (plane // stride) % self.sizes["C"]

    def _tiff_data(self, path, block, fail):
        placed = any(block.get(k) is not None for k in ("IFD", "FirstC", "FirstZ", "FirstT",
                                                        "PlaneCount"))
        ifd = _whole(path, block, "IFD", 0, 0)
        c, z, t = (_whole(path, block, k, 0, 0) for k in ("FirstC", "FirstZ", "FirstT"))
        if c >= self.sizes["C"] or z >= self.sizes["Z"] or t >= self.sizes["T"]:
            raise ValueError(f"{fail}a TiffData starts at C={c} Z={z} T={t}, outside "
                             f"SizeC/SizeZ/SizeT")
        first = self.plane_index(c, z, t)
        count = _whole(path, block, "PlaneCount", 1 if placed else self.planes, 1)
        if first + count > self.planes:
            raise ValueError(f"{fail}a TiffData maps {count} planes from plane {first}, past the "
                             f"image's {self.planes}")
        name = ""
        for uuid in _children(block, "UUID"):
            name = uuid.get("FileName", "")
        if "/" in name or name == "..":
            raise ValueError(f"{fail}TiffData FileName '{name}' is not a file beside the movie")
        return ifd, first, count, name


def _ome_images(path, text):
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError as e:
        raise ValueError(f"{path}: the OME-XML description is damaged ({e})") from None
    if _local(root.tag) != "OME":
        raise ValueError(f"{path}: the OME-XML description has no OME root element")
    images = []
    for image in _children(root, "Image"):
        pixels = _children(image, "Pixels")
        if not pixels:
            raise ValueError(f"{path}: OME-XML: an Image has no Pixels")
        images.append(_OmeImage(path, pixels[0], len(images)))
    if not images:
        raise ValueError(f"{path}: OME-XML: no Image")
    return images


def _imagej(path, text, x_resolution):
    """(channels, images, pixel size nm, its key) of ImageJ's description."""
    counts = {"channels": 1, "slices": 1, "frames": 1, "images": 0}
    unit = ""
    for line in text.splitlines():
        key, eq, value = line.partition("=")
        if not eq:
            continue
        if key == "unit":
            unit = value
        if key not in counts:
            continue
        try:
            number = float(value)
        except ValueError:
            number = float("nan")
        if not (1 <= number <= 1e9) or number != np.floor(number):
            raise ValueError(f"{path}: ImageJ description: {key}={value} is not a whole number "
                             f"from 1")
        counts[key] = int(number)
    product = counts["channels"] * counts["slices"] * counts["frames"]
    images = counts["images"] or int(min(product, 1e9))
    if product != images:
        raise ValueError(f"{path}: ImageJ description: images={images} but channels x slices x "
                         f"frames = {counts['channels']} x {counts['slices']} x "
                         f"{counts['frames']}")
    nm, key = 0.0, ""
    if unit in _UNITS_NM and x_resolution and x_resolution > 0 and np.isfinite(x_resolution):
        nm, key = _UNITS_NM[unit] / x_resolution, f"ImageJ unit={unit} with XResolution"
    return counts["channels"], images, nm, key


def _resolution(value):
    if isinstance(value, tuple) and len(value) == 2:
        return value[0] / value[1] if value[1] else 0.0
    try:
        return float(value)
    except (TypeError, ValueError):
        return 0.0


def _continuation(path, k):
    for ext in (".ome.tif", ".ome.tiff", ".tif", ".tiff"):
        if path.endswith(ext) and len(path) > len(ext):
            return f"{path[:-len(ext)]}_{k}{ext}"
    return ""


class _TiffSeries:
    """The frames of one channel and position of a TIFF movie (and the files of its series), as
    the command-line tool chooses them. A series still being written (follow=True) is read on in
    the file being written only: the files before it are complete and not looked at again, and
    a file its OME-XML names that is not there yet holds no frame so far."""

    def __init__(self, path, channel, position, follow=False):
        self.path, self.follow = path, follow
        # The files of the series (None: named by the OME-XML, not readable yet), their paths,
        # why they are not readable yet, the index in the series of each one's first page, and
        # the pages already looked at for frames.
        self.stacks, self.paths, self.pending, self.bases, self.looked = [], [], [], [], []
        self.names, self.truncation = {}, ""
        self.channel, self.position = channel, position
        self.planned, self.imagej = None, None
        try:
            first = self._open(path)
            self.shape, self.dtype = first.shape, first.dtype
            try:
                page = first.tiff.pages[0]
                description, camera = _tag(page, 270), _tag(page, 51123)
                x_resolution = _resolution(_tag(page, 282))
            except Exception as e:  # tifffile raises many kinds for a damaged file
                raise ValueError(f"{path}: the first page's tags cannot be read "
                                 f"({type(e).__name__}: {e})") from None
            description = description if isinstance(description, str) else ""
            self.pixel_size, self.pixel_size_source = 0.0, None
            self.channels = self.positions = 1
            self.declared = 0
            self.micro_manager = camera is not None
            mm_size = 0.0
            for key in ("PixelSizeUm", "PixelSize_um"):
                um = _json_number(camera, key)
                if not mm_size and um is not None and um > 0 and np.isfinite(um):
                    mm_size, mm_key = um * 1e3, f"Micro-Manager metadata {key}"
            text = description.lstrip(" \t\r\n")
            if text.startswith("<") and "<OME" in text:
                self.planned = self._ome(_ome_images(path, description), channel, position)
                if not self.pixel_size and mm_size:
                    self._set_pixel_size(mm_size, mm_key)
                self.frames = self._take(self.planned)
            else:
                if mm_size:
                    self._set_pixel_size(mm_size, mm_key)
                self._pages(description, x_resolution, channel, position)
            if not self.frames:
                of = f" of channel {channel}" if self.channels > 1 else ""
                cut = f" ({self.truncation})" if self.truncation else ""
                raise ValueError(f"{path}: holds no complete frame{of}{cut}")
        except BaseException:
            self.close()
            raise

    def _open_stack(self, path):
        quiet = logging.getLogger("tifffile")
        level = quiet.level
        quiet.setLevel(logging.CRITICAL)  # a cut IFD chain is said below, once, in our words
        try:
            stack = io._TiffStack(path)
            try:
                stack.cut = _cut_pages(stack)
            except BaseException:
                stack.close()
                raise
        finally:
            quiet.setLevel(level)
        if self.stacks and (stack.shape, stack.dtype) != (self.shape, self.dtype):
            stack.close()
            raise ValueError(f"{self.path}: {path} of the same series holds {stack.shape[1]}x"
                             f"{stack.shape[0]} {stack.dtype} pages")
        return stack

    def _add(self, stack, path):
        """Appends a file to the series (None: not readable yet); its index."""
        previous = self.stacks[-1] if self.stacks else None
        self.bases.append(self.bases[-1] + previous.count if previous is not None else 0)
        self.stacks.append(stack)
        self.paths.append(path)
        self.pending.append("")
        self.looked.append(0)
        self.names[os.path.basename(path)] = len(self.stacks) - 1
        return len(self.stacks) - 1

    def _open(self, path):
        stack = self._open_stack(path)
        self._add(stack, path)
        if stack.cut:
            self.truncation = f"{path}: {stack.cut}" if self.stacks[0] is not stack else stack.cut
        return stack

    def _open_pending(self, index):
        """Opens a file the OME-XML names that was not readable before; False (the reason kept
        for the truncation) while it still is not."""
        path = self.paths[index]
        if not os.path.isfile(path):
            self.pending[index] = f"{path} is not there yet"
            return False
        try:
            self.stacks[index] = self._open_stack(path)
        except ValueError as e:
            self.pending[index] = f"{e} (so far)"
            return False
        self.pending[index] = ""
        return True

    def _set_pixel_size(self, nm, key):
        if nm > 0:
            self.pixel_size, self.pixel_size_source = nm, f"{self.path}: {key}"

    def _file(self, name):
        if not name or name == os.path.basename(self.path):
            return 0
        if name in self.names:
            return self.names[name]
        other = os.path.join(os.path.dirname(self.path), name)
        if self.follow:
            index = self._add(None, other)
            self._open_pending(index)
            return index
        if not os.path.isfile(other):
            raise ValueError(f"{self.path}: its OME-XML places planes in {name}, which is not "
                             f"beside it")
        self._open(other)
        return self.names[name]

    def _ome(self, images, channel, position):
        self.positions = len(images)
        _check_choice(self.path, "position", position, self.positions)
        image = images[position]
        name = f"OME-XML Image {position}"
        self.channels = image.sizes["C"]
        _check_choice(self.path, "channel", channel, self.channels)
        height, width = self.shape
        if (image.size_x, image.size_y) != (width, height):
            raise ValueError(f"{self.path}: its {name} is {image.size_x}x{image.size_y} pixels "
                             f"but its pages are {width}x{height}")
        if image.type and image.type != self.dtype.name:
            raise ValueError(f"{self.path}: its {name} holds {image.type} pixels but its pages "
                             f"are {self.dtype.name}")
        self._set_pixel_size(image.pixel_size, image.pixel_size_key)
        planes = [None] * image.planes
        if not image.tiff_data:
            base = sum(i.planes for i in images[:position])
            total = sum(i.planes for i in images)
            planes = [(0, base + p) for p in range(image.planes)]
            pages = self.stacks[0].count
            if pages > total:
                raise ValueError(f"{self.path}: holds {_count_of(pages, 'page')} but its OME-XML "
                                 f"describes {_count_of(total, 'plane')} (SizeC x SizeZ x SizeT "
                                 f"over its images)")
        for ifd, first, count, file_name in image.tiff_data:
            file = self._file(file_name)
            for k in range(count):
                planes[first + k] = (file, ifd + k)
        refs = []
        for p in range(image.planes):
            if image.channel_of(p) != channel:
                continue
            if planes[p] is None:
                raise ValueError(f"{self.path}: its {name} maps no page to plane {p}")
            refs.append(planes[p])
        self.declared, self.described = len(refs), f"its {name}"
        return refs

    def _indices(self, f):
        """Micro-Manager's (ChannelIndex, PositionIndex) of each page of file f ((-1, -1) where
        a page has none), read once per page."""
        stack = self.stacks[f]
        indices = stack.__dict__.setdefault("indices", [])
        growth = getattr(stack, "growth", None)
        for p in range(len(indices), stack.count):
            page = growth.page(p) if growth is not None and p >= growth.first else \
                stack.tiff.pages[p]
            indices.append(_json_index(_tag(page, 51123)) if self.micro_manager else (-1, -1))
        return indices

    def _pages(self, description, x_resolution, channel, position):
        imagej = description.startswith("ImageJ=")
        if imagej:
            ij_channels, ij_images, nm, key = _imagej(self.path, description, x_resolution)
            if not self.pixel_size:
                self._set_pixel_size(nm, key)
        if self.micro_manager:
            for k in range(1, 1 << 20):
                following = _continuation(self.path, k)
                if not following or not os.path.isfile(following):
                    break
                last = self.stacks[-1]
                if last.cut:  # frames after the cut would be missing from the middle of the movie
                    raise ValueError(f"{last.path} is cut off ({last.cut}) but the series goes on "
                                     f"in {following}")
                try:
                    self._open(following)
                except ValueError:
                    if self.follow:  # not readable yet: grow() takes it up
                        break
                    raise
        indexed, pages = False, 0
        for f, stack in enumerate(self.stacks):
            for c, s in self._indices(f):
                indexed |= c >= 0 or s >= 0
                self.channels, self.positions = max(self.channels, c + 1), \
                    max(self.positions, s + 1)
            pages += stack.count
        self.described = "the file"
        if imagej and not indexed:
            self.channels, self.declared = ij_channels, ij_images // ij_channels
            if pages > ij_images:
                raise ValueError(f"{self.path}: holds {_count_of(pages, 'page')} but its "
                                 f"ImageJ description says images={ij_images}")
            self.imagej = (ij_channels, ij_images)
            self.described = "its ImageJ description"
        _check_choice(self.path, "position", position, self.positions)
        _check_choice(self.path, "channel", channel, self.channels)
        self.frames = []
        for f in range(len(self.stacks)):
            self._take_pages(f)
        self._note_page_cut()

    def _take_pages(self, f):
        """The frames among the pages of file f not looked at yet: by Micro-Manager's indices,
        or (an ImageJ hyperstack without them) every channels-th page of the series."""
        stack = self.stacks[f]
        indices = None if self.imagej else self._indices(f)
        for p in range(self.looked[f], stack.count):
            if self.imagej:
                g, (channels, images) = self.bases[f] + p, self.imagej
                if g < images and g % channels == self.channel:
                    self.frames.append((f, p))
                continue
            c, s = indices[p]
            self.channels, self.positions = max(self.channels, c + 1), max(self.positions, s + 1)
            if (max(c, 0), max(s, 0)) == (self.channel, self.position):
                self.frames.append((f, p))
        self.looked[f] = stack.count

    def _note_cuts(self):
        for f, stack in enumerate(self.stacks):
            if stack is not None and stack.cut:
                self.truncation = f"{stack.path}: {stack.cut}" if f else stack.cut

    def _note_page_cut(self):
        self.truncation = ""
        last = self.stacks[-1]
        if self.imagej and len(self.frames) < self.declared:
            self.truncation = (f"{self.described} describes {_count_of(self.declared, 'frame')}; "
                               f"{last.path} ends after {_count_of(last.count, 'page')}")
        else:
            self._note_cuts()

    def _take(self, refs, taken=None):
        """The frames of refs whose pages the files hold, continuing `taken` (the frames taken
        before the file grew)."""
        taken = [] if taken is None else taken
        for file, page in refs[len(taken):]:
            stack = self.stacks[file]
            if stack is None or page >= stack.count:
                self.truncation = (f"{self.described} describes {_count_of(len(refs), 'frame')}; "
                                   + (self.pending[file] if stack is None else
                                      f"{stack.path} ends after {_count_of(stack.count, 'page')}"))
                break
            taken.append((file, page))
        return taken

    def _growth(self, f):
        stack = self.stacks[f]
        if getattr(stack, "growth", None) is None:
            stack.growth = _Growth(stack)
        return stack.growth

    def growing_file(self):
        """The file the next frames go to: the file of the next frame the OME-XML places, else
        the last file of the series."""
        if self.planned is None:
            return self.stacks[-1].path
        refs = self.planned
        return self.paths[refs[len(self.frames)][0] if len(self.frames) < len(refs) else
                          refs[-1][0]]

    def next_file(self):
        """The file a Micro-Manager series goes on in after its last one (None for others)."""
        return _continuation(self.path, len(self.stacks)) if self.micro_manager else None

    def grow(self):
        """Takes the pages written since the file was opened or last grown, reading only those
        (a _Growth on from the last complete page) in the file being written: for a series whose
        OME-XML places the frames, the file of the next frame (opened once it is there); else the
        last file, and a Micro-Manager series' continuation file once it appears. Whether there
        are more frames; None when the first file was rewritten from its start (to be opened
        anew)."""
        if self._growth(0).rewritten():
            return None
        before = len(self.frames)
        if (self._grow_pages() if self.planned is None else self._grow_planned()) is None:
            return None
        return len(self.frames) > before

    def _grow_pages(self):
        cut = ""
        while True:
            last = len(self.stacks) - 1
            # Looked for before the last file is read on: its last pages, written before the
            # continuation was started, are taken first.
            following = self.next_file()
            continued = bool(following) and os.path.isfile(following)
            stack = self.stacks[last]
            if not self._growth(last).extend():
                return None
            self._take_pages(last)
            if not continued:
                break
            if stack.cut:
                cut = f"{stack.path} is cut off ({stack.cut}) but the series goes on in {following}"
                break
            try:
                self._open(following)
            except ValueError as e:
                cut = f"the series goes on in {following}, which cannot be read yet ({e})"
                break
        self._note_page_cut()
        if cut:
            self.truncation = cut
        return True

    def _grow_planned(self):
        looked = set()
        while len(self.frames) < len(self.planned):
            f = self.planned[len(self.frames)][0]
            if f in looked:
                break
            looked.add(f)
            if self.stacks[f] is None:
                if not self._open_pending(f):
                    break
            elif not self._growth(f).extend():
                return None
            before = len(self.frames)
            self._take(self.planned, self.frames)
            if len(self.frames) == before:
                break
        self.truncation = ""
        self._note_cuts()
        self._take(self.planned, self.frames)  # says what the next frame still waits for
        return True

    def read(self, start, stop):
        # Pages are read from the file, not mapped: a mapping would keep every page it touched
        # resident, so a long movie would grow the process by its own size.
        out = np.empty((stop - start,) + self.shape, self.dtype)
        for k, (file, page) in enumerate(self.frames[start:stop]):
            stack = self.stacks[file]
            growth = getattr(stack, "growth", None)
            out[k] = growth.pixels(page) if growth is not None and page >= growth.first \
                else stack.page(page)
        return out

    def close(self):
        for stack in self.stacks:
            if stack is None:
                continue
            if getattr(stack, "growth", None) is not None:
                stack.growth.close()
            stack.close()


class _Growth:
    """The pages a TIFF gains while it is written, found from the link field of its last
    complete page's directory: each look reads that field and the directories written since,
    never the chain from the start, so it costs the same however long the file is. The new pages
    are parsed through a handle opened afresh for each look (one that knows the file's new size),
    and are kept as their directories' offsets."""

    def __init__(self, stack):
        tiff = stack.tiff
        self.stack, self.path = stack, stack.path
        self.first = stack.count  # pages from here on are the grown ones
        self.offsets = []
        self.big = tiff.tiff.offsetsize == 8
        self.order = "little" if tiff.byteorder == "<" else "big"
        self.fd = os.open(self.path, os.O_RDONLY)
        self.first_ifd = self._number(8 if self.big else 4, 8 if self.big else 4)
        self.link = self._link_of(tiff.pages[stack.count - 1].offset)
        self.handle, self.parsed = None, {}

    def _number(self, offset, size):
        raw = os.pread(self.fd, size, offset)
        return int.from_bytes(raw, self.order) if len(raw) == size else None

    def _link_of(self, ifd):
        entries = self._number(ifd, 8 if self.big else 2)
        if entries is None:
            return None
        return ifd + (8 + 20 * entries if self.big else 2 + 12 * entries)

    def rewritten(self):
        """Whether the file's header no longer points at the first page it had."""
        return self._number(8 if self.big else 4, 8 if self.big else 4) != self.first_ifd

    def extend(self):
        """Scans the pages written since; False when the file now starts elsewhere (rewritten).
        A page not yet whole (its directory or pixels past the end, a directory that cannot be
        read yet, another size or type) is not taken and is said in stack.cut."""
        import tifffile
        if self._number(8 if self.big else 4, 8 if self.big else 4) != self.first_ifd:
            return False
        stack = self.stack
        stack.cut = ""
        following = self._number(self.link, 8 if self.big else 4) if self.link else None
        if not following:
            return True
        size = os.fstat(self.fd).st_size
        if self.handle is not None:
            self.handle.close()
        self.handle, self.parsed = None, {}
        quiet = logging.getLogger("tifffile")
        level = quiet.level
        quiet.setLevel(logging.CRITICAL)  # an unfinished page is said in our words
        try:
            self.handle = tifffile.TiffFile(self.path)
            while following:
                after = f"the file ends after page {stack.count}"
                if following >= size:
                    stack.cut = f"{after}: its next page lies past the end"
                    break
                index = stack.count
                try:
                    self.handle.filehandle.seek(following)
                    page = tifffile.TiffPage(self.handle, index=index)
                    stored = list(zip(page.dataoffsets, page.databytecounts))
                except Exception as e:  # tifffile raises many kinds for a part-written page
                    stack.cut = (f"{after}: its next page cannot be read yet "
                                 f"({type(e).__name__}: {e})")
                    break
                if len(page.shape) != 2 or (page.shape, page.dtype) != (stack.shape,
                                                                         stack.dtype):
                    stack.cut = (f"page {index + 1} is {io._TiffStack._describe(page)} but page 1 "
                                 f"is {stack.shape[1]}x{stack.shape[0]} {stack.dtype}")
                    break
                try:
                    stack._check_declared_size(index, page)
                except ValueError as e:
                    stack.cut = str(e).split(": ", 1)[-1]
                    break
                if not stored or any(int(o) + int(n) > size for o, n in stored):
                    stack.cut = (f"the pixels of page {index + 1} (frame {index + 1}) run past "
                                 f"the end of the file; the {index} pages before it are complete")
                    break
                self.offsets.append(following)
                self.parsed[index] = page
                stack.count += 1
                self.link = self._link_of(following)
                following = self._number(self.link, 8 if self.big else 4) if self.link else None
        finally:
            quiet.setLevel(level)
        return True

    def page(self, index):
        """The grown page `index`, parsed through the current handle."""
        import tifffile
        page = self.parsed.get(index)
        if page is None:  # a page parsed at an earlier look: its handle is gone
            self.handle.filehandle.seek(self.offsets[index - self.first])
            page = self.parsed[index] = tifffile.TiffPage(self.handle, index=index)
        return page

    def pixels(self, index):
        try:
            page = self.page(index)
            self.parsed.pop(index, None)  # read once: the pages of a long look are not kept
            return page.asarray()
        except Exception as e:
            raise ValueError(f"{self.path}: page {index + 1} cannot be read "
                             f"({type(e).__name__}: {e})") from None

    def close(self):
        if self.handle is not None:
            self.handle.close()
            self.handle = None
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def _cut_pages(stack):
    """Drops the pages of a TIFF whose pixels run past the end of the file, and says what was cut
    ("" when nothing): a camera's file cut short ends inside a page's pixels, or with an IFD link
    that points past its end."""
    size = os.path.getsize(stack.path)
    try:
        for index in range(stack.count):
            page = stack.tiff.pages[index]
            if any(int(o) + int(n) > size for o, n in zip(page.dataoffsets, page.databytecounts)):
                stack.count = index
                return (f"the pixels of page {index + 1} (frame {index + 1}) run past the end of "
                        f"the file; the {index} pages before it are complete")
        following = stack.tiff.pages._nextpageoffset  # where the last page links to the next
        handle, width = stack.tiff.filehandle, stack.tiff.tiff.offsetsize
        handle.seek(following)
        link = int.from_bytes(handle.read(width), stack.tiff.byteorder.replace("<", "little")
                              .replace(">", "big"))
        if link >= size:
            return (f"the file is cut off after page {stack.count}: its next page lies past the "
                    f"end")
    except (AttributeError, TypeError, OSError, ValueError):
        pass  # a reader without these details: the pages it reads are the movie
    return ""


def _tiff(path, channel, position, follow=False):
    series = _TiffSeries(path, channel, position, follow)

    def grow():
        more = series.grow()
        return None if more is None else {
            "more": more, "frames": len(series.frames), "truncation": series.truncation,
            "channels": series.channels, "positions": series.positions}

    return Movie(series.read, len(series.frames), series.shape, series.dtype, path=path,
                 pixel_size=series.pixel_size, pixel_size_source=series.pixel_size_source,
                 channel=channel, channels=series.channels, position=position,
                 positions=series.positions, declared_frames=series.declared,
                 truncation=series.truncation, close=series.close, grow=grow,
                 files=lambda: (series.growing_file(), series.next_file()))


# ---- raw files ----

def _sidecar_pixel_size(sidecar):
    """(nm, "<sidecar>: <key>") where a raw movie's sidecar records its pixel size, else
    (None, None)."""
    if not os.path.isfile(sidecar):
        return None, None
    yaml = io._optional("yaml", "reading a raw movie's sidecar")
    with open(sidecar) as f:
        doc = next(iter(yaml.safe_load_all(f)), None)
    if not isinstance(doc, dict):
        return None, None
    camera = doc.get("Camera")
    for value, key in ((doc.get("Pixelsize"), "Pixelsize"),
                       (camera.get("Pixelsize") if isinstance(camera, dict) else None,
                        "Camera.Pixelsize"),
                       (doc.get("Camera.Pixelsize"), "Camera.Pixelsize")):
        if value is None:
            continue
        try:
            nm = float(value) if not isinstance(value, bool) else float("nan")
        except (TypeError, ValueError):
            nm = float("nan")
        if not nm > 0 or not np.isfinite(nm):
            raise ValueError(f"{sidecar}: the value of '{key}' is not a positive pixel size in "
                             f"nm")
        return nm, f"{sidecar}: {key}"
    return None, None


def _raw(path, channel, position, width, height, dtype):
    _check_choice(path, "channel", channel, 1)
    _check_choice(path, "position", position, 1)
    with warnings.catch_warnings(record=True) as caught:  # a cut is said once, by the caller
        warnings.simplefilter("always")
        frames = io._raw_movie(path, width, height, dtype)
    sidecar = io.sidecar_path(path)
    declared = io._read_sidecar(sidecar)[2] if os.path.isfile(sidecar) else 0
    nm, source = _sidecar_pixel_size(sidecar)
    cut = "; ".join(str(w.message).split(": ", 1)[-1] for w in caught)
    count, shape, file_dtype = len(frames), frames.shape[1:], frames.dtype
    del frames  # read from the file, not through the mapping (see _TiffSeries.read)
    handle = open(path, "rb")

    def read(start, stop):
        handle.seek(start * shape[0] * shape[1] * file_dtype.itemsize)
        pixels = np.fromfile(handle, file_dtype, (stop - start) * shape[0] * shape[1])
        if len(pixels) != (stop - start) * shape[0] * shape[1]:
            raise ValueError(f"{path}: frames {start}-{stop - 1} cannot be read: the file is "
                             f"shorter than it was")
        return pixels.reshape((stop - start,) + shape)

    return Movie(read, count, shape, file_dtype, path=path, pixel_size=nm,
                 pixel_size_source=source, declared_frames=declared, truncation=cut,
                 close=handle.close)


# ---- arrays and the readers of other formats ----

class _AxesMovie:
    """Frames of an array of named axes (T, C, Z, Y, X, and P for positions; any order): every
    combination of the other axes is a frame, in the array's order (an S axis of samples per
    pixel must have one)."""

    def __init__(self, array, axes, channel, position, where):
        axes = "".join(axes).upper()
        if len(axes) != array.ndim or len(set(axes)) != len(axes) or "Y" not in axes or \
                "X" not in axes:
            raise ValueError(f"{where}: axes '{axes}' do not describe an array of shape "
                             f"{tuple(array.shape)} (one letter per dimension, with Y and X)")
        self.array, self.axes = array, axes
        sizes = dict(zip(axes, (int(n) for n in array.shape)))
        self.channels = sizes.get("C", 1)
        if sizes.get("S", 1) > 1:
            raise ValueError(f"{where}: axes '{axes}' hold {sizes['S']} samples per pixel (S, "
                             f"colour); localization needs single-channel frames")
        self.position_axis = "P" if "P" in axes else None
        self.positions = sizes.get(self.position_axis, 1)
        _check_choice(where, "position", position, self.positions)
        _check_choice(where, "channel", channel, self.channels)
        self.fixed = {"C": channel, self.position_axis: position, "S": 0}
        self.frame_axes = [a for a in axes if a not in "YX" and a not in self.fixed]
        self.frame_sizes = [sizes[a] for a in self.frame_axes]
        self.count = int(np.prod(self.frame_sizes)) if self.frame_axes else 1
        self.shape = (sizes["Y"], sizes["X"])
        self.transposed = axes.index("Y") > axes.index("X")

    def _index(self, frame_slice):
        index = []
        for a in self.axes:
            if a in "YX":
                index.append(slice(None))
            elif a in self.fixed:
                index.append(self.fixed[a])
            else:
                index.append(frame_slice.pop(0))
        return tuple(index)

    def read(self, start, stop):
        out = []
        if len(self.frame_axes) == 1:  # one slice of the frame axis
            out = np.asarray(self.array[self._index([slice(start, stop)])])
            kept = [a for a in self.axes if a in "YX" or a == self.frame_axes[0]]
            return np.transpose(out, [kept.index(a) for a in (self.frame_axes[0], "Y", "X")])
        for frame in range(start, stop):
            position = list(np.unravel_index(frame, self.frame_sizes)) if self.frame_axes else []
            plane = np.asarray(self.array[self._index([int(i) for i in position])])
            out.append(plane.T if self.transposed else plane)
        return np.stack(out)


def _array(array, axes, channel, position, **info):
    where = info.get("path") or "movie"
    shape = getattr(array, "shape", None)
    if shape is None or not hasattr(array, "__getitem__") or not hasattr(array, "dtype"):
        raise TypeError(f"movie: expected an array-like with shape, dtype and slicing, got "
                        f"{type(array).__name__}")
    if axes is None:
        if len(shape) != 3:
            raise ValueError(f"{where}: expected a (frames, height, width) array; one of shape "
                             f"{tuple(shape)} needs axes= (e.g. 'TCYX') to say which dimensions "
                             f"are frames, channels and positions")
        axes = "TYX"
    frames = _AxesMovie(array, axes, channel, position, where)
    dtype = np.dtype(array.dtype)
    if dtype.kind not in "fiu":
        raise TypeError(f"{where}: frames must be real numbers, got dtype {dtype}")
    return Movie(frames.read, frames.count, frames.shape, dtype, channel=channel,
                 channels=frames.channels, position=position, positions=frames.positions,
                 **info)


def _readable_frames(movie):
    """movie, cut to the frames its reader can read: a vendor file cut short (a copy or a
    recording that stopped) still lists every frame its header describes, and the reader fails
    only when it reaches the missing bytes. The last frame is read once on opening; when that
    fails, the frames before the first that cannot be read are kept and the cut is said in
    movie.truncation (frames lie in the file in their order, so the readable ones are a prefix)."""
    def readable(k):
        try:
            movie.read(k, k + 1)
            return True
        except Exception as e:  # the reader's own error for bytes that are not there
            failures[k] = f"{type(e).__name__}: {e}"
            return False

    failures = {}
    n = len(movie)
    if n == 0 or readable(n - 1):
        return movie
    low, high = 0, n - 1  # frames before low read; frame high does not
    if not readable(0):
        movie.close()
        raise ValueError(f"{movie.path}: no frame of channel {movie.channel}, position "
                         f"{movie.position} can be read ({failures[0]})")
    low = 1
    while low < high:
        middle = (low + high) // 2
        if readable(middle):
            low = middle + 1
        else:
            high = middle
    movie._count = low
    movie.truncation = (f"{movie.path}: frame {low} of {n} cannot be read, so the file ends "
                        f"after {_count_of(low, 'complete frame')} ({failures[low]})")
    return movie


def _nd2(path, channel, position):
    nd2 = _reader("nd2", "nd2")
    f = None
    try:  # the reader may find the file damaged only when asked for its layout
        f = nd2.ND2File(path)
        sizes = dict(f.sizes)
        data = f.to_dask()
        voxel = f.voxel_size()
    except Exception as e:
        if f is not None:
            f.close()
        raise ValueError(f"{path}: not a readable ND2 file ({type(e).__name__}: {e})") from None
    try:
        nm = float(voxel.x) * 1e3 if voxel and voxel.x and voxel.x > 0 else None
        axes = "".join(k[0] for k in sizes)
        movie = _array(data, axes, channel, position, path=path, pixel_size=nm,
                       pixel_size_source=f"{path}: ND2 voxel size x" if nm else None,
                       close=f.close)
    except BaseException:
        f.close()
        raise
    return _readable_frames(movie)


# CZI pixel types of one sample that a localization reads.
_CZI_TYPES = {"Gray8": np.uint8, "Gray16": np.uint16, "Gray32Float": np.float32}


def _czi_pixel_size(xml):
    """(nm, key) of the pixel's extent in x that a CZI's metadata records (in metres)."""
    try:
        root = ElementTree.fromstring(xml)
    except ElementTree.ParseError:
        return None, None
    for distance in root.iter("Distance"):
        if distance.get("Id") == "X":
            try:
                metres = float(distance.findtext("Value"))
            except (TypeError, ValueError):
                return None, None
            if metres > 0 and np.isfinite(metres):
                return metres * 1e9, "CZI Scaling Distance X"
    return None, None


def _czi(path, channel, position):
    """A CZI through libCZI's reader (pylibCZIrw): each scene a position, its bounding rectangle
    the frame (tiles of a mosaic composed), every Z plane of every time point a frame (T
    outermost), C the channel."""
    czi = _reader("pylibCZIrw.czi", "czi")
    try:
        doc = czi.CziReader(str(path))
    except Exception as e:
        raise ValueError(f"{path}: not a readable CZI file ({type(e).__name__}: {e})") from None
    try:
        box = doc.total_bounding_box
        scenes = doc.scenes_bounding_rectangle or {0: doc.total_bounding_rectangle}
        names = sorted(scenes)
        _check_choice(path, "position", position, len(names))
        channels = box.get("C", (0, 1))[1] - box.get("C", (0, 1))[0]
        _check_choice(path, "channel", channel, channels)
        kind = doc.get_channel_pixel_type(box.get("C", (0, 1))[0] + channel)
        if kind not in _CZI_TYPES:
            raise ValueError(f"{path}: channel {channel} holds {kind} pixels; only single-sample "
                             f"Gray8, Gray16 and Gray32Float pixels are localized")
        rect = scenes[names[position]]
        t0, t1 = box.get("T", (0, 1))
        z0, z1 = box.get("Z", (0, 1))
        planes = [{"C": box.get("C", (0, 1))[0] + channel, "T": t, "Z": z}
                  for t in range(t0, t1) for z in range(z0, z1)]
        nm, key = _czi_pixel_size(doc.raw_metadata)
        scene = names[position] if doc.scenes_bounding_rectangle else None
        dtype = _CZI_TYPES[kind]

        def read(start, stop):
            out = np.empty((stop - start, rect.h, rect.w), dtype)
            for k, plane in enumerate(planes[start:stop]):
                try:
                    pixels = doc.read(roi=(rect.x, rect.y, rect.w, rect.h), plane=plane,
                                      scene=scene) if scene is not None else \
                        doc.read(roi=(rect.x, rect.y, rect.w, rect.h), plane=plane)
                except Exception as e:
                    raise ValueError(f"{path}: plane {plane} cannot be read "
                                     f"({type(e).__name__}: {e})") from None
                out[k] = pixels.reshape(rect.h, rect.w)
            return out

        movie = Movie(read, len(planes), (rect.h, rect.w), dtype, path=path, pixel_size=nm,
                      pixel_size_source=f"{path}: {key}" if nm else None, channel=channel,
                      channels=channels, position=position, positions=len(names),
                      close=doc.close)
    except BaseException:
        doc.close()
        raise
    return _readable_frames(movie)


def _bioio(path, fmt, channel, position):
    bioio = _reader("bioio", fmt)
    plugin = _reader(f"bioio_{fmt}", fmt)
    try:
        image = bioio.BioImage(path, reader=plugin.Reader)
        scenes = list(image.scenes)
    except Exception as e:
        raise ValueError(f"{path}: not a readable {fmt.upper()} file ({type(e).__name__}: "
                         f"{e})") from None
    _check_choice(path, "position", position, len(scenes))
    image.set_scene(position)
    size = image.physical_pixel_sizes.X
    nm = float(size) * 1e3 if size and size > 0 else None
    movie = _array(image.dask_data, image.dims.order, channel, 0, path=path, pixel_size=nm,
                   pixel_size_source=f"{path}: {fmt.upper()} physical pixel size X" if nm else None)
    movie.position, movie.positions = position, len(scenes)
    return _readable_frames(movie)


_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
_IMARIS_LEVEL = "DataSet/ResolutionLevel 0"


def _is_hdf5(path):
    if path.lower().endswith((".h5", ".hdf5", ".ims", ".he5")):
        return True
    with open(path, "rb") as f:
        return f.read(8) == _HDF5_SIGNATURE


def _text_attribute(node, name):
    """A string attribute, stored as one string or as an array of characters (Imaris)."""
    if name not in node.attrs:
        return None
    value = node.attrs[name]
    if isinstance(value, np.ndarray):
        value = b"".join(v if isinstance(v, bytes) else str(v).encode() for v in value.ravel())
    return value.decode(errors="replace") if isinstance(value, bytes) else str(value)


def _number_attribute(node, name):
    try:
        value = float(_text_attribute(node, name))
    except (TypeError, ValueError):
        return None
    return value if np.isfinite(value) else None


class _Hdf5Planes:
    """Planes of (z, y, x) or (frames, y, x) datasets, read one hyperslab at a time."""

    def __init__(self, planes, shape):
        self.planes, self.shape = planes, shape

    def read(self, start, stop):
        height, width = self.shape
        out = []
        for dataset, index in self.planes[start:stop]:
            out.append(dataset[index, :height, :width] if index is not None else
                       dataset[:height, :width])
        return np.stack(out)


def _hdf5(path, dataset, channel, position):
    h5py = io._optional("h5py", "reading an HDF5 movie")
    try:
        f = h5py.File(path, "r")
    except OSError as e:
        raise ValueError(f"{path}: cannot open as HDF5 (not an HDF5 file, or damaged or cut "
                         f"short: {e})") from None
    try:
        _check_choice(path, "position", position, 1)
        nm = key = None
        if dataset is not None:
            if dataset not in f:
                raise ValueError(f"{path}: has no dataset '{dataset}'")
            data = f[dataset]
            if not isinstance(data, h5py.Dataset):
                raise ValueError(f"{path}: '{dataset}' is not a dataset")
            if data.ndim not in (2, 3) or data.dtype.kind not in "fiu":
                raise ValueError(f"{path}: '{dataset}' has {data.ndim} dimensions of "
                                 f"{data.dtype}; a movie is (frames, height, width) or one "
                                 f"(height, width) frame of numbers")
            _check_choice(path, "channel", channel, 1)
            planes = [(data, k) for k in range(data.shape[0])] if data.ndim == 3 else \
                [(data, None)]
            shape, channels = data.shape[-2:], 1
            sizes = np.ravel(data.attrs.get("element_size_um", []))
            if 2 <= len(sizes) <= 3 and np.isfinite(sizes[-1]) and sizes[-1] > 0:
                nm, key = float(sizes[-1]) * 1e3, f"{dataset} element_size_um"
        else:
            if _IMARIS_LEVEL not in f:
                raise ValueError(f"{path}: is not in the Imaris layout ({_IMARIS_LEVEL}/...); "
                                 f"name the movie's dataset with dataset=")
            level = f[_IMARIS_LEVEL]
            channels = 0
            while f"TimePoint 0/Channel {channels}" in level:
                channels += 1
            if channels == 0:
                raise ValueError(f"{path}: has no TimePoint 0/Channel 0 under {_IMARIS_LEVEL}")
            _check_choice(path, "channel", channel, channels)
            image = f["DataSetInfo/Image"] if "DataSetInfo/Image" in f else None
            size = [_number_attribute(image, k) for k in "XYZ"] if image is not None else []
            sized = len(size) == 3 and all(v is not None for v in size)
            if sized:
                low, high = (_number_attribute(image, k) for k in ("ExtMin0", "ExtMax0"))
                if low is not None and high is not None and high > low and size[0] >= 1:
                    nm = (high - low) / size[0] * 1e3
                    key = "DataSetInfo/Image ExtMin0, ExtMax0 and X"
            planes, t = [], 0
            while f"TimePoint {t}/Channel {channel}/Data" in level:
                name = f"{_IMARIS_LEVEL}/TimePoint {t}/Channel {channel}/Data"
                data = level[f"TimePoint {t}/Channel {channel}/Data"]
                if data.ndim != 3:
                    raise ValueError(f"{path}: '{name}' is not a (z, y, x) block")
                x, y, z = (int(v) for v in size) if sized else data.shape[::-1]
                if x > data.shape[2] or y > data.shape[1] or z > data.shape[0] or z < 1:
                    raise ValueError(f"{path}: DataSetInfo/Image gives {x}x{y}x{z} voxels, more "
                                     f"than '{name}' holds")
                planes += [(data, k) for k in range(z)]
                shape, t = (y, x), t + 1
        if not planes:
            raise ValueError(f"{path}: holds no complete frame")
        frames = _Hdf5Planes(planes, tuple(int(n) for n in shape))
        dtype = planes[0][0].dtype
        return Movie(frames.read, len(planes), frames.shape, dtype, path=path, pixel_size=nm,
                     pixel_size_source=f"{path}: {key}" if nm else None, channel=channel,
                     channels=channels, close=f.close)
    except BaseException:
        f.close()
        raise


def _is_zarr(path):
    if path.rstrip("/").lower().endswith(".zarr"):
        return True
    return os.path.isdir(path) and any(os.path.exists(os.path.join(path, name))
                                       for name in (".zarray", ".zgroup", "zarr.json"))


def _zarr(path, channel, position):
    zarr = _reader("zarr", "zarr")
    try:
        node = zarr.open(path, mode="r")
    except Exception as e:
        raise ValueError(f"{path}: not a readable Zarr store ({type(e).__name__}: {e})") from None
    if hasattr(node, "shape"):
        return _array(node, None, channel, position, path=path)
    attrs = dict(node.attrs)
    multiscales = attrs.get("multiscales") or attrs.get("ome", {}).get("multiscales")
    if not multiscales:
        raise ValueError(f"{path}: a Zarr group without OME-Zarr multiscales; open the array "
                         f"inside it (zarr.open(...)[name]) and pass that")
    scale = multiscales[0]
    axes = [a if isinstance(a, dict) else {"name": a} for a in scale.get("axes", "tczyx")]
    dataset = scale["datasets"][0]
    array = node[dataset["path"]]
    nm = source = None
    names = "".join(str(a["name"])[0].upper() for a in axes)
    for t in dataset.get("coordinateTransformations", []):
        if t.get("type") == "scale" and "X" in names:
            unit = axes[names.index("X")].get("unit")
            value = float(t["scale"][names.index("X")])
            if value > 0 and (unit is None or unit in _UNITS_NM):
                nm = value * _UNITS_NM.get(unit, 1e3)
                source = f"{path}: OME-Zarr scale of x"
    return _array(array, names, channel, position, path=path, pixel_size=nm,
                  pixel_size_source=source)


def open_movie(movie, *, channel=0, position=0, axes=None, dataset=None, width=None,
               height=None, dtype=None):
    """A Movie of one channel and position (see the module documentation). movie: a file path
    (TIFF, raw with its sidecar or width/height/dtype, HDF5, .nd2, .czi, .lif, .zarr), an
    array-like or a Movie (returned as it is). axes: the dimensions of an array of more than
    three. dataset: the movie's dataset inside an HDF5 file (by default the Imaris layout)."""
    from . import _validate as check
    channel = check.integer("channel", channel, minimum=0)
    position = check.integer("position", position, minimum=0)
    if isinstance(movie, Movie):
        if (channel, position) != (movie.channel, movie.position):
            raise ValueError(f"channel, position: the Movie is opened for channel "
                             f"{movie.channel}, position {movie.position}")
        return movie
    if not isinstance(movie, (str, os.PathLike)):
        return _array(movie, axes, channel, position)
    path = io._path("movie", movie)
    lower = path.lower().rstrip("/")
    if _is_zarr(path):
        return _zarr(path, channel, position)
    if not os.path.isfile(path):
        raise ValueError(f"{path}: no such file")
    if lower.endswith(".nd2"):
        return _nd2(path, channel, position)
    if lower.endswith(".czi"):
        return _czi(path, channel, position)
    if lower.endswith(".lif"):
        return _bioio(path, "lif", channel, position)
    tiff = io._reads_as_tiff(path)
    if dataset is not None and (tiff or not _is_hdf5(path)):
        raise ValueError(f"{path}: dataset= names a dataset inside an HDF5 file; this is not one")
    if tiff:
        return _tiff(path, channel, position)
    if _is_hdf5(path):
        return _hdf5(path, dataset, channel, position)
    return _raw(path, channel, position, width, height, dtype)


# ---- a movie still being written ----

def _state(path):
    if path is None:
        return None
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_size, st.st_mtime_ns


# How long, after the camera software closes a file of a series that may go on in another file,
# follow waits for that file to appear before it takes the close as the movie's end.
_CONTINUATION_WAIT = 0.5


class _CloseWatch:
    """The files of a folder that a writer closed, as the OS reports them: on Linux, inotify's
    IN_CLOSE_WRITE on the folder (through libc with ctypes; a folder watch also covers files of
    a series that do not exist yet). Elsewhere, or without an inotify instance or watch to be
    had, it reports none and waiting is sleeping."""

    _IN_CLOSE_WRITE = 0x8
    _EVENT = struct.Struct("iIII")  # wd, mask, cookie, len; then len bytes of the name

    def __init__(self, folder):
        self.fd, self.closed = None, set()
        if not sys.platform.startswith("linux"):
            return
        try:
            import ctypes
            import ctypes.util
            libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
            fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        except (OSError, AttributeError):
            return
        if fd < 0:
            return
        if libc.inotify_add_watch(fd, os.fsencode(folder), self._IN_CLOSE_WRITE) < 0:
            os.close(fd)
            return
        self.fd = fd

    def wait(self, seconds):
        """Waits up to `seconds` for news of a close (sleeps where there is no watch)."""
        if self.fd is None:
            time.sleep(seconds)
            return
        select.select([self.fd], [], [], seconds)
        self._take()

    def closed_file(self, path):
        """Whether a writer closed the file at `path` (in the watched folder) since the watch
        began."""
        self._take()
        return os.path.basename(path) in self.closed

    def _take(self):
        while self.fd is not None:
            try:
                data = os.read(self.fd, 4096)
            except (BlockingIOError, InterruptedError):
                return
            at = 0
            while at + self._EVENT.size <= len(data):
                _, mask, _, length = self._EVENT.unpack_from(data, at)
                name = data[at + self._EVENT.size:at + self._EVENT.size + length].rstrip(b"\0")
                if mask & self._IN_CLOSE_WRITE and name:
                    self.closed.add(os.fsdecode(name))
                at += self._EVENT.size + length

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def follow(path, *, timeout=5.0, poll=0.05, channel=0, position=0, **options):
    """Localizes a movie file that is still being written and yields a LocalizationTable for each
    batch of frames that appeared (possibly empty), in frame order with the movie's frame
    numbers. Ends when the file holds every frame its metadata declares, when its writer closes
    it (on Linux, where the OS reports the close; for a series, the file being written, and a
    Micro-Manager file only if no continuation file appears within half a second), or when it
    has not changed for `timeout` seconds; frames still incomplete then are reported in a
    warning. A writer that closes the file between pages ends it at its first close. options:
    those of pinpoint.localize (the defaults are resolved from the first batch's frames)."""
    from . import _validate as check
    from .localization import _localized_batches
    timeout = check.real("timeout", timeout, positive=True)
    poll = check.real("poll", poll, positive=True)
    path = io._path("path", path)
    state = {"done": 0, "movie": None, "error": None, "opened": 0.0, "cost": 0.0,
             "closed": False}
    # Set up before the file is first opened, so that no close goes unseen.
    watch = _CloseWatch(os.path.dirname(os.path.abspath(path)))

    def refresh():
        """Takes what the file holds now, reading on from where the movie was where its reader
        can (a TIFF from its last complete page, a series in the file being written), else
        opening it again; whether it then holds more frames than were taken."""
        state["opened"] = time.monotonic()
        try:
            movie = state["movie"]
            if movie is not None:
                try:
                    grown = movie._follow()
                except (ValueError, OSError) as e:
                    state["error"] = e
                    return False
                if grown is not None:
                    state["error"] = None
                    return len(movie) > state["done"]
            return _reopen()
        finally:
            state["cost"] = time.monotonic() - state["opened"]

    def _reopen():
        if state["movie"] is not None:
            state["movie"].close()
            state["movie"] = None
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                if os.path.isfile(path) and io._reads_as_tiff(path):
                    # files of the series not there yet hold no frame so far
                    state["movie"] = _tiff(path, channel, position, follow=True)
                else:
                    state["movie"] = open_movie(path, channel=channel, position=position)
            state["error"] = None
        except (ValueError, OSError) as e:
            state["error"] = e
            return False
        return len(state["movie"]) > state["done"]

    def complete():
        movie = state["movie"]
        return movie is not None and 0 < movie.declared_frames <= len(movie)

    def growing():
        movie = state["movie"]
        return movie._growing() if movie is not None else (path, None)

    def files_state():
        written, following = growing()
        return _state(written), _state(following)

    def end_at_close():
        """The writer closed the file being written: the frames it holds now are taken, and the
        movie ends there, unless they lead on to another file (the next file an OME-XML series
        names) or the series goes on in a continuation file that then appears."""
        closed_file = growing()[0]
        while True:
            before = len(state["movie"]) if state["movie"] is not None else -1
            refresh()
            if state["movie"] is None or len(state["movie"]) <= before:
                break
        written, following = growing()
        if written != closed_file:
            return
        if following is not None:
            until = time.monotonic() + min(timeout, _CONTINUATION_WAIT)
            while time.monotonic() < until and not os.path.exists(following):
                time.sleep(poll)
            if os.path.exists(following):
                time.sleep(poll)  # a later look takes the new file
                return
        state["closed"] = True

    def batches():
        last, changed = files_state(), time.monotonic()
        while True:
            if state["movie"] is not None and len(state["movie"]) > state["done"]:
                movie = state["movie"]
                first, stop = state["done"], len(movie)
                state["done"] = stop
                yield movie.read(first, stop)
                continue
            if complete() or state["closed"]:
                return
            now = files_state()
            if now != last:
                # A file that has to be opened again (a reader that cannot read on) costs its
                # whole opening: between two looks at least as long passes as the last one took,
                # so at most half the time goes there.
                rest = state["cost"] - (time.monotonic() - state["opened"])
                if rest > 0:
                    time.sleep(rest)
                last, changed = files_state(), time.monotonic()
                refresh()
                continue
            if watch.closed_file(growing()[0]):
                end_at_close()
                last, changed = files_state(), time.monotonic()
                continue
            if time.monotonic() - changed > timeout:
                refresh()  # the last change may have been no change of size or time
                if state["movie"] is not None and len(state["movie"]) > state["done"]:
                    continue
                return
            watch.wait(poll)

    refresh()
    try:
        for table in _localized_batches(batches(), options):
            yield LocalizationTable(table, dict(
                state["movie"].metadata() if state["movie"] else {"file": path},
                frames=state["done"]))
        movie = state["movie"]
        if state["done"] == 0:
            error = state["error"]
            raise ValueError(str(error) if error else f"{path}: holds no complete frame")
        ended = "when its writer closed it" if state["closed"] else \
            f"when it went quiet for {timeout} s"
        if movie is not None and movie.truncation:
            warnings.warn(f"{path}: {movie.truncation} {ended}", stacklevel=2)
        elif movie is not None and movie.declared_frames > state["done"]:
            warnings.warn(f"{path}: the movie declares {movie.declared_frames} frames but "
                          f"{state['done']} had appeared {ended}", stacklevel=2)
        elif state["error"] is not None:
            warnings.warn(f"{path}: after {state['done']} frames: {state['error']}",
                          stacklevel=2)
    finally:
        watch.close()
        if state["movie"] is not None:
            state["movie"].close()
