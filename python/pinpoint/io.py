"""Movies and localization tables in the files the `pinpoint` command-line tool reads and writes.

Movies:
    read_movie(path)            (frames, height, width) array: TIFF stacks through tifffile
                                (memory-mapped when the pixels are stored uncompressed and in one
                                piece), raw pixel files through numpy.memmap
    write_movie(path, movie)    a 3-D uint8/uint16/float32 array as a TIFF stack or as a raw file
Raw files are frames back to back without a header, described by a YAML sidecar of the same name
(movie.raw + movie.yaml) with the keys Width, Height, Frames, Data Type (uint8, uint16, float32) and
Byte Order ('<' or '>'); without one, give width, height and dtype.

Localization tables (save_locs / load_locs; the format from the extension, or `format`):
  - CSV (.csv): the columns of ThunderSTORM's results table - id and frame counted from 1, x, y,
    sigma, uncertainty and the bounds in nm (pixel_size nm per pixel) measured from the image's
    top-left corner, z in nm, intensity and offset in photons - plus log_likelihood and
    iterations (and a linked table's "length [frames]" and "count").
  - HDF5 (.hdf5, .h5): a compound dataset `locs` in camera pixels with frames counted from 0, in the
    field names and dtypes Picasso reads (frame u4; x, y, [z], photons, sx, sy, bg, lpx, lpy, [lpz],
    ellipticity f4) plus pinpoint's own columns under its own names (crlb_photons, crlb_bg, score,
    log_likelihood f4; iterations, status i4; a linked table's length and count as len and n, u4);
    and a YAML sidecar of
    two documents, the movie's description and the localization settings (load_metadata).
Tables in memory are LOCS_DTYPE records (locs_dtype(three_d)): positions in camera pixels with the
centre of pixel (column c, row r) at x = c, y = r, frames from 0. Tables of linked events
(pinpoint.link) have two more fields, length and count (pinpoint.postprocess.linked_dtype); they are
written when a table has both and read back when a file has both. A layout keeps only what it has
columns for, and loads what a file lacks (as files written before the table had those columns) as
0: neither keeps roi_x and roi_y; CSV drops score, status, crlb_photons and crlb_bg and keeps one
width (sigma_x = sigma_y = sqrt(sigma_x sigma_y)). Values are
converted exactly as the command-line tool converts them, so either side reads what the other wrote.

Spline PSF files (load_spline / save_spline): HDF5 with a `coefficients` dataset and a JSON
`metadata` attribute in Picasso's layout (written by default) or Gpuspline's (README: the spline
file), as SplineCalibration objects.

Every file is written to a temporary file beside it and renamed on success: a failed write leaves
any earlier file of that name as it was. h5py, PyYAML and tifffile are imported when first needed.
"""
import contextlib
import csv
import importlib
import os
import tempfile
import warnings

import numpy as np

from . import _validate as check
from .localization_table import localization_dtype
from .postprocess import linked_dtype
from . import _spline_file
from ._spline_file import SplineCalibration

__all__ = ["LOCS_DTYPE", "LOCS_DTYPE_3D", "locs_dtype", "read_movie", "write_movie",
           "save_locs", "load_locs", "load_metadata", "sidecar_path",
           "SplineCalibration", "load_spline", "save_spline"]


# The one localization table (pinpoint.localization_table): frame, x, y, [z], photons, bg, the
# bounds, sigma_x, sigma_y, log_likelihood, iterations, score, status, roi_x, roi_y.
locs_dtype = localization_dtype
LOCS_DTYPE = locs_dtype(False)
LOCS_DTYPE_3D = locs_dtype(True)

_PIXEL_TYPES = ("uint8", "uint16", "float32")
_F32 = np.float32


def _optional(module, purpose):
    try:
        return importlib.import_module(module)
    except ImportError:
        package = {"yaml": "pyyaml"}.get(module, module)
        raise ImportError(f"{purpose} needs the optional package {package} "
                          f"(pip install {package})") from None


def _path(name, value):
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{name}: expected a file path, got {type(value).__name__}")
    path = os.fspath(value)
    if isinstance(path, bytes):
        path = os.fsdecode(path)
    if not path:
        raise ValueError(f"{name}: the path is empty")
    return path


def sidecar_path(path):
    """The YAML sidecar of a raw movie or an HDF5 table: the same name with the extension .yaml."""
    return os.path.splitext(_path("path", path))[0] + ".yaml"


def _is_tiff(path):
    return path.lower().endswith((".tif", ".tiff"))


# The first four bytes of TIFF and BigTIFF files, in either byte order.
_TIFF_SIGNATURES = (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")


def _reads_as_tiff(path):
    """Whether a movie file is read as TIFF: by its name, or by its first bytes whatever the
    name."""
    if _is_tiff(path):
        return True
    with open(path, "rb") as f:
        return f.read(4) in _TIFF_SIGNATURES


def _umask():
    mask = os.umask(0)  # the umask can only be read by setting it
    os.umask(mask)
    return mask


@contextlib.contextmanager
def _atomic(path):
    """A temporary file beside `path`, renamed to it when the block ends without an exception.
    The file gets the permissions a plain open() would give it (mkstemp makes it private)."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(prefix=".pinpoint-", suffix=os.path.splitext(path)[1],
                                dir=folder)
    os.close(fd)
    try:
        yield temp
        os.chmod(temp, 0o666 & ~_umask())
        os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(temp)
        raise


# ---- movies ----

def _read_sidecar(sidecar):
    yaml = _optional("yaml", "reading a raw movie's sidecar")
    try:
        with open(sidecar) as f:
            docs = [d for d in yaml.safe_load_all(f)]
    except yaml.YAMLError as e:
        raise ValueError(f"{sidecar}: not valid YAML ({e})") from None
    # The first document describes the movie; later ones are other tools' settings.
    if not docs or not isinstance(docs[0], dict):
        raise ValueError(f"{sidecar}: not a YAML mapping")
    doc = docs[0]

    def value(key, kind):
        if key not in doc:
            raise ValueError(f"{sidecar}: the key '{key}' is missing")
        v = doc[key]
        if kind is int and (isinstance(v, bool) or not isinstance(v, int)):
            raise ValueError(f"{sidecar}: the value of '{key}' is not valid")
        return kind(v)

    width, height, frames = value("Width", int), value("Height", int), value("Frames", int)
    dtype = value("Data Type", str)
    if dtype not in _PIXEL_TYPES:
        raise ValueError(f"{sidecar}: unknown pixel type '{dtype}' (uint8, uint16 or float32)")
    order = str(doc.get("Byte Order", "<"))
    if order not in ("<", ">", "little", "big"):
        raise ValueError(f"{sidecar}: Byte Order must be '<' or '>', not '{order}'")
    if frames < 0:
        raise ValueError(f"{sidecar}: Frames must not be negative")
    return width, height, frames, np.dtype(dtype).newbyteorder(order[0] if len(order) == 1 else
                                                              {"little": "<", "big": ">"}[order])


def _pixel_type(dtype):
    try:
        dtype = np.dtype(dtype)
    except (TypeError, ValueError):
        raise TypeError(f"dtype: expected uint8, uint16 or float32, got {dtype!r}") from None
    if dtype.name not in _PIXEL_TYPES:
        raise ValueError(f"dtype: expected uint8, uint16 or float32, got {dtype}")
    return dtype


def _raw_movie(path, width, height, dtype):
    sidecar = sidecar_path(path)
    if os.path.isfile(sidecar):
        w, h, frames, file_dtype = _read_sidecar(sidecar)
        given = [check.integer("width", width, minimum=1) if width is not None else w,
                 check.integer("height", height, minimum=1) if height is not None else h,
                 _pixel_type(dtype) if dtype is not None else file_dtype.newbyteorder("=")]
        if given != [w, h, file_dtype.newbyteorder("=")]:
            raise ValueError(f"width, height, dtype: {sidecar} describes {w}x{h} "
                             f"{file_dtype.name}, not {given[0]}x{given[1]} {given[2].name}")
        width, height, where = w, h, sidecar
    else:
        if width is None or height is None or dtype is None:
            raise ValueError(f"{path}: no sidecar {sidecar}; give width, height and dtype")
        width = check.integer("width", width, minimum=1)
        height = check.integer("height", height, minimum=1)
        file_dtype, frames, where = _pixel_type(dtype), None, path
    if not (1 <= width <= 65536 and 1 <= height <= 65536):
        raise ValueError(f"{where}: unusable frame size {width}x{height}")
    size = os.path.getsize(path)
    frame_bytes = width * height * file_dtype.itemsize
    complete = size // frame_bytes
    if frames is not None and size > frames * frame_bytes:
        raise ValueError(f"{path}: {size} bytes, but {sidecar} describes {frames} frames of "
                         f"{frame_bytes} bytes ({frames * frame_bytes})")
    if complete == 0:
        raise ValueError(f"{path}: holds no complete frame")
    if frames is not None and complete < frames:
        warnings.warn(f"{path}: the file holds {complete} complete frames of the {frames} that "
                      f"{sidecar} describes")
    elif size % frame_bytes:
        warnings.warn(f"{path}: the file ends {size % frame_bytes} bytes into frame "
                      f"{complete + 1}")
    return np.memmap(path, file_dtype, "r", shape=(complete, height, width))


# A compressed page may declare a frame of at most this many bytes, and at most _MAX_EXPANSION
# times the file's size (with a floor, so small files of large, flat frames read): real camera
# frames compress far less; beyond is a damaged or hostile header. As the command-line tool.
_MAX_COMPRESSED_FRAME = 2**31
_MAX_EXPANSION = 4096
_MIN_COMPRESSED_LIMIT = 64 * 2**20


class _TiffStack:
    """A TIFF file's pages, every one a frame, checked to agree in size and pixel type when
    opened. Every reader error becomes a ValueError that names the file (and the page)."""

    def __init__(self, path):
        tifffile = _optional("tifffile", "reading a TIFF movie")
        self.path = path
        try:
            self.tiff = tifffile.TiffFile(path)
        except Exception as e:  # tifffile raises many kinds for a damaged file
            raise ValueError(f"{path}: not a readable TIFF movie ({type(e).__name__}: {e})") from None
        try:
            self.count, self.shape, self.dtype = self._check_pages()
        except BaseException:
            self.tiff.close()
            raise

    def _check_pages(self):
        shape = dtype = None
        index = 0
        try:
            count = len(self.tiff.pages)
            for index in range(count):
                page = self.tiff.pages[index]
                if len(page.shape) != 2:
                    raise ValueError(f"{self.path}: page {index + 1} has shape {page.shape}; "
                                     f"only single-channel pages are read")
                self._check_declared_size(index, page)
                if shape is None:
                    shape, dtype = page.shape, page.dtype
                elif (page.shape, page.dtype) != (shape, dtype):
                    raise ValueError(f"{self.path}: page {index + 1} is {self._describe(page)} "
                                     f"but page 1 is {shape[1]}x{shape[0]} {dtype}")
        except ValueError:
            raise
        except Exception as e:
            raise ValueError(f"{self.path}: page {index + 1} cannot be read "
                             f"({type(e).__name__}: {e})") from None
        if shape is None:
            raise ValueError(f"{self.path}: holds no page")
        return count, shape, dtype

    def _check_declared_size(self, index, page):
        """The frame a page declares must fit the data it stores, before any frame is read:
        uncompressed data must hold every byte of it, compressed data can expand only so far."""
        stored = sum(int(n) for n in page.databytecounts)
        declared = int(np.prod(page.shape)) * page.dtype.itemsize
        problem = None
        if int(page.compression) == 1:  # none
            if stored < declared:
                problem = f"stores {stored} bytes of uncompressed pixels"
        else:
            file_size = os.path.getsize(self.path)
            limit = min(_MAX_COMPRESSED_FRAME, max(_MIN_COMPRESSED_LIMIT, _MAX_EXPANSION * file_size))
            if declared > limit:
                problem = (f"more than {limit} bytes can come from {stored} compressed bytes in a "
                           f"file of {file_size}")
        if problem:
            raise ValueError(f"{self.path}: page {index + 1} declares {self._describe(page)} "
                             f"pixels ({declared} bytes) but {problem}")

    @staticmethod
    def _describe(page):
        return f"{page.shape[1]}x{page.shape[0]} {page.dtype}"

    def page(self, index):
        try:
            return self.tiff.pages[index].asarray()
        except Exception as e:
            raise ValueError(f"{self.path}: page {index + 1} cannot be read "
                             f"({type(e).__name__}: {e})") from None

    def memmap(self):
        """All pages memory-mapped as one (frames, height, width) array, or None when their
        pixels are compressed or not stored in one piece."""
        tifffile = _optional("tifffile", "reading a TIFF movie")
        try:
            movie = tifffile.memmap(self.path, mode="r")
        except Exception:
            return None
        movie = movie[np.newaxis] if movie.ndim == 2 else movie
        if movie.shape != (self.count,) + self.shape or movie.dtype != self.dtype:
            return None  # the first series holds only some of the pages
        return movie

    def frames(self):
        with self.tiff:
            for index in range(self.count):
                yield self.page(index)

    def close(self):
        self.tiff.close()


def _tiff_movie(path):
    stack = _TiffStack(path)
    try:
        movie = stack.memmap()
        if movie is None:
            movie = np.empty((stack.count,) + stack.shape, stack.dtype)
            for index in range(stack.count):
                movie[index] = stack.page(index)
    finally:
        stack.close()
    return movie


def read_movie(path, *, width=None, height=None, dtype=None):
    """A movie file as a (frames, height, width) array, memory-mapped where possible (read-only).
    TIFF files (by the name .tif/.tiff or by their first bytes) are stacks of which every page is
    a frame (pages that differ in size or pixel type are refused); anything else is raw,
    described by its sidecar or by width, height and dtype."""
    path = _path("path", path)
    if not os.path.isfile(path):
        raise ValueError(f"{path}: no such file")
    if _reads_as_tiff(path):
        return _tiff_movie(path)
    return _raw_movie(path, width, height, dtype)


def _iter_frames(path):
    """(iterator over the frames of a movie file, frame count), reading one frame at a time where
    the file cannot be memory-mapped."""
    if _reads_as_tiff(path):
        stack = _TiffStack(path)
        movie = stack.memmap()
        if movie is not None:
            stack.close()
            return iter(movie), len(movie)
        return stack.frames(), stack.count  # compressed or scattered pixels: page by page
    movie = _raw_movie(path, None, None, None)
    return iter(movie), len(movie)


def _frame_count(path):
    """The number of frames of a movie file, without reading its pixels."""
    path = _path("path", path)
    if not os.path.isfile(path):
        raise ValueError(f"{path}: no such file")
    if not _reads_as_tiff(path):
        return len(_raw_movie(path, None, None, None))
    stack = _TiffStack(path)
    stack.close()
    return stack.count


def _movie_array(movie):
    movie = np.asarray(movie)
    if movie.dtype.name not in _PIXEL_TYPES:
        raise TypeError(f"movie: expected uint8, uint16 or float32 pixels, got dtype {movie.dtype}")
    if movie.ndim != 3 or 0 in movie.shape:
        raise ValueError(f"movie: expected a non-empty (frames, height, width) array, got shape "
                         f"{movie.shape}")
    check.check_count("movie", movie.size)
    return np.ascontiguousarray(movie)


def write_movie(path, movie):
    """Writes a (frames, height, width) uint8/uint16/float32 movie: a TIFF stack for .tif/.tiff,
    otherwise a raw file (native little-endian pixels) with its YAML sidecar."""
    path = _path("path", path)
    movie = _movie_array(movie)
    if _is_tiff(path):
        tifffile = _optional("tifffile", "writing a TIFF movie")
        with _atomic(path) as temp:
            tifffile.imwrite(temp, movie, photometric="minisblack")
        return
    yaml = _optional("yaml", "writing a raw movie's sidecar")
    frames, height, width = movie.shape
    with _atomic(path) as temp, _atomic(sidecar_path(path)) as temp_sidecar:
        movie.astype(movie.dtype.newbyteorder("<"), copy=False).tofile(temp)
        with open(temp_sidecar, "w") as f:
            yaml.safe_dump({"Byte Order": "<", "Data Type": movie.dtype.name, "Frames": frames,
                            "Height": height, "Width": width}, f, sort_keys=False)


# ---- localization tables ----

def _table_format(path, format):
    if format is None:
        lower = path.lower()
        if lower.endswith(".csv"):
            return "csv"
        if lower.endswith((".hdf5", ".h5")):
            return "hdf5"
        raise ValueError(f"path: {path}: the table format comes from the extension (.csv, .hdf5 or "
                         f".h5); give format='csv' or 'hdf5' for another name")
    if not isinstance(format, str) or format not in ("csv", "hdf5"):
        raise ValueError(f"format: expected 'csv' or 'hdf5', got {format!r}")
    return format


def _table(name, locs):
    check.localization_table(name, locs)
    three_d = "z" in locs.dtype.names
    linked = "length" in locs.dtype.names and "count" in locs.dtype.names
    table = np.zeros(len(locs), linked_dtype(three_d) if linked else locs_dtype(three_d))
    for field in table.dtype.names:
        if field in locs.dtype.names:
            if locs.dtype[field].kind not in "fiu":
                raise TypeError(f"{name}: field '{field}' is not numeric ({locs.dtype[field]})")
            table[field] = locs[field]
    if len(table) and table["frame"].min() < 0:
        raise ValueError(f"{name}: frame numbers must not be negative")
    return table


# CSV columns: name, only in 3D tables, value written (table, nm per pixel) and how a column is
# read back into the table (None: not read). float32 arithmetic as in the command-line tool.
_CORNER = _F32(0.5)  # CSV origin at the image corner; pixel centres at integers here
_MAX_FRAME = np.iinfo(np.int32).max  # the largest frame number a table's int32 field holds
_NM_PER_Z = _F32(1000)


def _set(field, scale=None, corner=False):
    def read(table, values, px):
        v = values if scale is None else values / (px if scale == "px" else float(_NM_PER_Z))
        v = v.astype(_F32)
        table[field] = v - _CORNER if corner else v
    return read


def _read_int(field, shift=0):
    def read(table, values, px):
        table[field] = values.astype(np.int64) + shift  # truncated, as C's int()
    return read


def _read_sigma(table, values, px):
    table["sigma_x"] = table["sigma_y"] = (values / px).astype(_F32)


def _uncertainty(t):
    return np.sqrt(_F32(0.5) * (t["crlb_x"] * t["crlb_x"] + t["crlb_y"] * t["crlb_y"]))


_CSV_COLUMNS = [
    ("id", False, None, None),
    ("frame", False, lambda t, px: t["frame"].astype(np.int64) + 1, _read_int("frame", -1)),
    ("x [nm]", False, lambda t, px: (t["x"] + _CORNER) * px, _set("x", "px", True)),
    ("y [nm]", False, lambda t, px: (t["y"] + _CORNER) * px, _set("y", "px", True)),
    ("z [nm]", True, lambda t, px: t["z"] * _NM_PER_Z, _set("z", "z")),
    ("sigma [nm]", False, lambda t, px: np.sqrt(t["sigma_x"] * t["sigma_y"]) * px, _read_sigma),
    ("intensity [photon]", False, lambda t, px: t["photons"], _set("photons")),
    ("offset [photon]", False, lambda t, px: t["bg"], _set("bg")),
    ("uncertainty [nm]", False, lambda t, px: _uncertainty(t) * px, None),
    ("crlb_x [nm]", False, lambda t, px: t["crlb_x"] * px, _set("crlb_x", "px")),
    ("crlb_y [nm]", False, lambda t, px: t["crlb_y"] * px, _set("crlb_y", "px")),
    ("crlb_z [nm]", True, lambda t, px: t["crlb_z"] * _NM_PER_Z, _set("crlb_z", "z")),
    ("log_likelihood", False, lambda t, px: t["log_likelihood"], _set("log_likelihood")),
    ("iterations", False, lambda t, px: t["iterations"], _read_int("iterations")),
]


# A linked table's two last columns (whole numbers from 1), and their HDF5 fields.
_LINKED_CSV = (("length [frames]", "length"), ("count", "count"))
_LINKED_HDF5 = (("len", "length"), ("n", "count"))


def _is_linked(table):
    return "length" in table.dtype.names and "count" in table.dtype.names


def _format_number(value):
    # printf's %.7g of the double value, as the command-line tool writes it.
    text = format(float(value), ".7g")
    return {"nan": "nan", "inf": "inf", "-inf": "-inf"}.get(text, text)


def _save_csv(table, temp, px):
    three_d = "z" in table.dtype.names
    columns = [c for c in _CSV_COLUMNS if three_d or not c[1]]
    values = [c[2](table, _F32(px)) for c in columns[1:]]
    linked = [table[field] for _, field in _LINKED_CSV] if _is_linked(table) else []
    names = [c[0] for c in columns] + ([name for name, _ in _LINKED_CSV] if linked else [])
    with open(temp, "w", newline="") as f:
        f.write(",".join(f'"{name}"' for name in names) + "\n")
        for row in range(len(table)):
            f.write(",".join([str(row + 1)] + [_format_number(v[row]) for v in values] +
                             [str(int(v[row])) for v in linked]) + "\n")


def _load_csv(path, px):
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = next(reader, None)
        if header is None:
            raise ValueError(f"{path}: empty file")
        if "x [nm]" not in header or "y [nm]" not in header:
            raise ValueError(f'{path}: no "x [nm]" and "y [nm]" columns')
        readers = {c[0]: c[3] for c in _CSV_COLUMNS if c[3] is not None}
        linked = all(name in header for name, _ in _LINKED_CSV)
        if linked:
            readers.update({name: _read_int(field) for name, field in _LINKED_CSV})
        rows = []
        for line_number, fields in enumerate(reader, start=2):
            if not fields:
                continue
            if len(fields) != len(header):
                raise ValueError(f"{path}: line {line_number} has {len(fields)} fields, the "
                                 f"header {len(header)}")
            row = []
            for name, text in zip(header, fields):
                if name not in readers:
                    continue
                try:
                    value = float(text)
                except ValueError:
                    raise ValueError(f"{path}: line {line_number}: '{text}' is not a "
                                     f"number") from None
                if name == "frame" and not (1 <= value <= _MAX_FRAME and value.is_integer()):
                    raise ValueError(f"{path}: line {line_number}: frame '{text}' is not a whole "
                                     f"number from 1 (CSV frames count from 1)")
                if linked and name in dict(_LINKED_CSV) and not (1 <= value <= _MAX_FRAME and
                                                                 value.is_integer()):
                    raise ValueError(f"{path}: line {line_number}: {name} '{text}' is not a whole "
                                     f"number from 1")
                row.append(value)
            rows.append(row)
    used = [name for name in header if name in readers]
    data = np.array(rows, np.float64).reshape(len(rows), len(used))
    three_d = "z [nm]" in header
    table = np.zeros(len(rows), linked_dtype(three_d) if linked else locs_dtype(three_d))
    for k, name in enumerate(used):
        readers[name](table, data[:, k], float(px))
    return table


# The HDF5 record: (file field, table field or None for the derived ellipticity, dtype, 3D only).
_HDF5_FIELDS = [
    ("frame", "frame", np.uint32, False), ("x", "x", _F32, False), ("y", "y", _F32, False),
    ("z", "z", _F32, True), ("photons", "photons", _F32, False), ("sx", "sigma_x", _F32, False),
    ("sy", "sigma_y", _F32, False), ("bg", "bg", _F32, False), ("lpx", "crlb_x", _F32, False),
    ("lpy", "crlb_y", _F32, False), ("lpz", "crlb_z", _F32, True),
    ("ellipticity", None, _F32, False), ("crlb_photons", "crlb_photons", _F32, False),
    ("crlb_bg", "crlb_bg", _F32, False), ("score", "score", _F32, False),
    ("log_likelihood", "log_likelihood", _F32, False), ("iterations", "iterations", np.int32, False),
    ("status", "status", np.int32, False),
]


def _save_hdf5(table, temp, temp_sidecar, movie_info, settings):
    h5py = _optional("h5py", "writing an HDF5 table")
    yaml = _optional("yaml", "writing an HDF5 table's sidecar")
    three_d = "z" in table.dtype.names
    fields = [f for f in _HDF5_FIELDS if three_d or not f[3]]
    if _is_linked(table):
        fields += [(name, field, np.uint32, False) for name, field in _LINKED_HDF5]
    records = np.zeros(len(table), [(f[0], f[2]) for f in fields])
    for name, source, _, _ in fields:
        if source is not None and source in table.dtype.names:
            records[name] = table[source]
    s_max = np.maximum(table["sigma_x"], table["sigma_y"])
    s_min = np.minimum(table["sigma_x"], table["sigma_y"])
    with np.errstate(invalid="ignore", divide="ignore"):
        records["ellipticity"] = np.where(s_max > 0, (s_max - s_min) / s_max, _F32(0))
    with h5py.File(temp, "w") as f:
        f.create_dataset("locs", data=records)
    with open(temp_sidecar, "w") as f:
        yaml.safe_dump_all([movie_info, settings], f, explicit_start=True, sort_keys=False)


def _load_hdf5(path):
    h5py = _optional("h5py", "reading an HDF5 table")
    try:
        f = h5py.File(path, "r")
    except OSError:
        raise ValueError(f"{path}: not an HDF5 file") from None
    with f:
        if "locs" not in f:
            raise ValueError(f"{path}: no dataset 'locs'")
        dataset = f["locs"]
        if not isinstance(dataset, h5py.Dataset) or dataset.dtype.names is None:
            raise ValueError(f"{path}: 'locs' is not a table")
        if dataset.ndim != 1:
            raise ValueError(f"{path}: 'locs' is not one-dimensional")
        for needed in ("frame", "x", "y"):
            if needed not in dataset.dtype.names:
                raise ValueError(f"{path}: 'locs' has no field '{needed}'")
        try:
            records = dataset[()]
        except (OSError, RuntimeError, ValueError) as e:
            raise ValueError(f"{path}: cannot read 'locs' ({e})") from None
    too_large = np.flatnonzero(records["frame"].astype(np.int64) > _MAX_FRAME)
    if len(too_large):
        row = too_large[0]
        raise ValueError(f"{path}: row {row + 1}: frame {records['frame'][row]} is out of range")
    three_d = "z" in records.dtype.names
    linked = all(name in records.dtype.names for name, _ in _LINKED_HDF5)
    table = np.zeros(len(records), linked_dtype(three_d) if linked else locs_dtype(three_d))
    for name, source, dtype, _ in _HDF5_FIELDS:
        if source is not None and name in records.dtype.names and source in table.dtype.names:
            table[source] = records[name].astype(dtype)
    for name, field in _LINKED_HDF5 if linked else ():
        values = records[name].astype(np.int64)
        bad = np.flatnonzero((values < 1) | (values > _MAX_FRAME))
        if len(bad):
            raise ValueError(f"{path}: row {bad[0] + 1}: {name} {records[name][bad[0]]} is out of "
                             f"range")
        table[field] = values
    return table


def _metadata(name, value):
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise TypeError(f"{name}: expected a dict, got {type(value).__name__}")
    return {str(k): v if isinstance(v, (str, int, float, bool)) else str(v)
            for k, v in value.items()}


def _recorded(locs):
    """The sidecar documents of a table that records its movie (pinpoint.localize's
    LocalizationTable.metadata), in the keys the command-line tool writes; ({}, {}) otherwise."""
    meta = getattr(locs, "metadata", None)
    if not isinstance(meta, dict) or not meta:
        return {}, {}
    keys = [("Data Type", "dtype"), ("Frames", "frames"), ("Height", "height"),
            ("Width", "width"), ("File", "file"), ("Channel", "channel"),
            ("Position", "position")]
    movie_info = {key: meta[name] for key, name in keys if meta.get(name) is not None}
    settings = {key: meta[name] for key, name in (("Pixelsize", "pixel_size"),
                                                   ("Pixelsize Source", "pixel_size_source"))
                if meta.get(name) is not None}
    return movie_info, settings


def save_locs(path, locs, *, pixel_size=None, format=None, movie_info=None, settings=None):
    """Writes a localization table (locs_dtype fields; missing ones are written as 0). pixel_size:
    nm per pixel, for the CSV's nm columns; by default the one the table records (a table of
    pinpoint.localize), else 100. movie_info and settings: dicts for the two documents of the HDF5
    table's YAML sidecar; by default what the table records (its movie, the pixel size and its
    source)."""
    path = _path("path", path)
    format = _table_format(path, format)
    recorded_info, recorded_settings = _recorded(locs)
    table = _table("locs", locs)
    if pixel_size is None:
        pixel_size = recorded_settings.get("Pixelsize", 100.0)
    px = check.real("pixel_size", pixel_size, positive=True)
    movie_info = _metadata("movie_info", movie_info) if movie_info is not None else recorded_info
    settings = _metadata("settings", settings) if settings is not None else recorded_settings
    if format == "csv":
        with _atomic(path) as temp:
            _save_csv(table, temp, px)
    else:
        with _atomic(path) as temp, _atomic(sidecar_path(path)) as temp_sidecar:
            _save_hdf5(table, temp, temp_sidecar, movie_info, settings)


def load_locs(path, *, pixel_size=100.0, format=None):
    """Reads a localization table written by save_locs or by the command-line tool, as a
    locs_dtype table (3D when the file has z)."""
    path = _path("path", path)
    format = _table_format(path, format)
    px = check.real("pixel_size", pixel_size, positive=True)
    if not os.path.isfile(path):
        raise ValueError(f"{path}: no such file")
    return _load_csv(path, px) if format == "csv" else _load_hdf5(path)


def load_metadata(path):
    """The two documents of an HDF5 table's YAML sidecar: (movie_info, settings) dicts."""
    sidecar = sidecar_path(path)
    yaml = _optional("yaml", "reading an HDF5 table's sidecar")
    if not os.path.isfile(sidecar):
        raise ValueError(f"{sidecar}: no such file")
    with open(sidecar) as f:
        try:
            docs = list(yaml.safe_load_all(f))
        except yaml.YAMLError as e:
            raise ValueError(f"{sidecar}: not valid YAML ({e})") from None
    docs = [d if isinstance(d, dict) else {} for d in docs] + [{}, {}]
    return docs[0], docs[1]


# ---- the cubic-spline PSF file (layout in pinpoint._spline_file) ----

def load_spline(path):
    """Reads a spline PSF file (HDF5: `coefficients` and a JSON `metadata` attribute in Picasso's
    layout or Gpuspline's; written by the command-line tool, save_spline, Picasso or other spline
    tools) as a SplineCalibration (coefficients in the library's order, the PSF's fraction of the
    light per sample, z in um). A Picasso file's grid gains one pixel of zero voxels a side, so its
    whole box can be fitted."""
    path = _path("path", path)
    return _spline_file.load_spline(path, _optional("h5py", "reading a spline PSF file"))


def save_spline(path, spline, *, z_start=None, z_step=None, samples_per_pixel=1,
                pixel_size=None, layout="picasso"):
    """Writes a spline PSF file: `spline` a SplineCalibration, or the coefficients
    (nz, ny, nx, 64) in the library's order with z_start and z_step in um, samples_per_pixel and
    pixel_size (nm per camera pixel). layout "picasso" (Picasso loads and fits with the file; its
    coefficients are the natural cubic spline through the same samples) or "gpuspline" (the
    coefficients as they are, in Gpuspline's order)."""
    path = _path("path", path)
    if layout not in ("picasso", "gpuspline"):
        raise ValueError(f"layout: {layout!r} is not 'picasso' or 'gpuspline'")
    if not isinstance(spline, SplineCalibration):
        for name, value in (("z_start", z_start), ("z_step", z_step), ("pixel_size", pixel_size)):
            if value is None:
                raise TypeError(f"{name}: required with an array of coefficients")
        spline = SplineCalibration(spline, z_start=z_start, z_step=z_step,
                                   samples_per_pixel=samples_per_pixel, pixel_size=pixel_size)
    h5py = _optional("h5py", "writing a spline PSF file")
    with _atomic(path) as temp:
        _spline_file.save_spline(path, spline, temp, h5py, layout)
