"""Post-processing of localization tables by the library (postprocess.h): linking of blinking
events, row filters, the table's precision (NeNA) and its resolution (FRC).

    events = pinpoint.link(locs, max_dark=1)                       # one row per event
    bright = pinpoint.filter(locs, where="photons > 500 and crlb_x < 0.05")
    dense = pinpoint.filter(locs, min_neighbors=5, radius=0.5)     # local density
    pinpoint.nena(locs).precision                                  # pixels
    pinpoint.frc(locs, block_frames=100).resolution                # pixels

Tables are structured arrays of the one localization table (pinpoint.localization_dtype; frame,
x, y are needed, fields a table lacks count as 0). Lengths are in camera pixels, as the table's
positions; multiply by the pixel size for nm. Each function computes what the `pinpoint` tool's
link, filter, precision and resolution commands compute on the same table. The input table is
never modified.

A linked table (`link`) is the localization table with two more fields: length (frames from the
event's first localization to its last, both counted) and count (localizations merged);
pinpoint.io writes and reads them.
"""
import collections
import ctypes

import numpy as np

from . import _validate as check
from ._native import call
from .localization_table import ROW_DTYPE, localization_dtype

__all__ = ["link", "filter", "nena", "frc", "linked_dtype", "LINKED_FIELDS", "Nena", "Frc"]

# The two columns of a linked table, after the localization table's own.
LINKED_FIELDS = [("length", np.int32), ("count", np.int32)]


def linked_dtype(three_d):
    """The table of linked events: the localization table's fields, then length and count."""
    return np.dtype(localization_dtype(three_d).descr + LINKED_FIELDS)


def _table(name, locs):
    check.localization_table(name, locs)
    check.check_count(name, len(locs))
    return locs


def _rows(name, locs):
    """The library's LocalizationRow records of a table: its fields where it has them, else 0."""
    rows = np.zeros(len(locs), ROW_DTYPE)
    for field in ROW_DTYPE.names:
        if field in locs.dtype.names:
            if locs.dtype[field].kind not in "fiub" or locs.dtype[field].shape:
                raise TypeError(f"{name}: field '{field}' is not a numeric column "
                                f"({locs.dtype[field]})")
            rows[field] = locs[field]
    return rows


class _LinkSettings(ctypes.Structure):
    _fields_ = [("radius", ctypes.c_float), ("maxDark", ctypes.c_int32)]


def link(locs, radius=None, max_dark=1, return_index=False):
    """Merges the localizations of each blinking event into one row.

    A localization joins an event whose last localization is at most max_dark + 1 frames before it
    and whose mean position so far lies within `radius` pixels (None: 4 times the combined
    precision of the two, from crlb_x and crlb_y). An event's row has its first frame, positions
    weighted by 1 / crlb^2 with the precision of those means, photons summed, its length and
    count. Returns the linked table (linked_dtype: 3D when locs has z), and with return_index
    also the event of each input row.
    """
    locs = _table("locs", locs)
    settings = _LinkSettings()
    settings.radius = 0.0 if radius is None else check.real("radius", radius, positive=True)
    settings.maxDark = check.integer("max_dark", max_dark, minimum=0)
    rows = _rows("locs", locs)
    n = len(rows)
    # The library writes the events it finds and every row's event; the room beyond the events
    # is never read, so none of it is initialised (np.zeros would touch every page up front).
    events = np.empty(n, ROW_DTYPE)
    lengths = np.empty(n, np.int32)
    counts = np.empty(n, np.int32)
    event_of_row = np.empty(n, np.int32)
    count = call("Postprocess_Link", rows.ctypes.data, n, ctypes.byref(settings),
                 events.ctypes.data, lengths.ctypes.data, counts.ctypes.data,
                 event_of_row.ctypes.data)
    three_d = "z" in locs.dtype.names
    table = np.empty(count, linked_dtype(three_d))  # every field written below
    for field in localization_dtype(three_d).names:
        table[field] = events[field][:count]
    table["length"] = lengths[:count]
    table["count"] = counts[:count]
    return (table, event_of_row) if return_index else table


def _columns(locs):
    """The columns an expression may name: every numeric field of the table, as doubles."""
    names, values = [], []
    for field in locs.dtype.names:
        kind = locs.dtype[field]
        if kind.kind in "fiub" and not kind.shape:
            names.append(field)
            values.append(np.ascontiguousarray(locs[field], dtype=np.float64))
    return names, values


def filter(locs, where=None, *, min_neighbors=None, radius=None):
    """The rows of `locs` that pass the filters (a copy, in their order, of the same dtype).

    where: an expression over the table's columns by their field names (frame, x, y, photons,
    bg, crlb_x, sigma_x, ..., length and count of a linked table; lpx, lpy, sx, sy for crlb_x,
    crlb_y, sigma_x, sigma_y), comparisons, arithmetic, and / or / not, e.g.
    "photons > 500 and crlb_x < 0.05". min_neighbors and radius (pixels) go together: a row is
    kept when at least min_neighbors other rows lie within radius of it. Both filters given: a row
    must pass both. An expression that does not parse, names an unknown column or reads a value
    that is not finite raises pinpoint.Error naming it.
    """
    locs = _table("locs", locs)
    density = min_neighbors is not None or radius is not None
    if where is None and not density:
        raise ValueError("filter: give where, or min_neighbors and radius")
    if density and (min_neighbors is None or radius is None):
        raise ValueError("min_neighbors and radius go together")
    n = len(locs)
    keep = np.ones(n, bool)
    if where is not None:
        if not isinstance(where, str):
            raise TypeError(f"where: expected an expression (str), got {type(where).__name__}")
        names, values = _columns(locs)
        encoded = [name.encode() for name in names]
        name_array = (ctypes.c_char_p * len(names))(*encoded)
        value_array = (ctypes.c_void_p * len(names))(*[v.ctypes.data for v in values])
        step = np.zeros(n, np.uint8)
        call("Postprocess_FilterExpression", where.encode(), name_array, value_array, len(names),
             n, step.ctypes.data)
        keep &= step.astype(bool)
    if density:
        min_neighbors = check.integer("min_neighbors", min_neighbors, minimum=0)
        radius = check.real("radius", radius, positive=True)
        x = np.ascontiguousarray(locs["x"], dtype=np.float32)
        y = np.ascontiguousarray(locs["y"], dtype=np.float32)
        step = np.zeros(n, np.uint8)
        call("Postprocess_FilterDensity", x.ctypes.data, y.ctypes.data, n, radius, min_neighbors,
             step.ctypes.data)
        keep &= step.astype(bool)
    return locs[keep]


class _NenaSettings(ctypes.Structure):
    _fields_ = [("searchRadius", ctypes.c_float), ("bins", ctypes.c_int32)]


class _NenaResult(ctypes.Structure):
    _fields_ = [("precision", ctypes.c_float), ("pairFraction", ctypes.c_float),
                ("backgroundSlope", ctypes.c_float), ("searchRadius", ctypes.c_float),
                ("pairs", ctypes.c_int32), ("bins", ctypes.c_int32)]


Nena = collections.namedtuple("Nena", ["precision", "pair_fraction", "background_slope",
                                       "search_radius", "pairs", "distance", "histogram",
                                       "model"])
Nena.__doc__ = """Result of `nena`.

precision: the fitted per-axis deviation s (pixels); pair_fraction, background_slope: the fit's A
and B; search_radius: as used (pixels); pairs: the distances found; distance, histogram, model:
the bin centres (pixels), the normalised histogram of the distances (per pixel) and the fitted
distribution there."""

# The most bins the library chooses by itself.
_MAX_AUTOMATIC_BINS = 200


def nena(locs, search_radius=None, bins=None):
    """NeNA precision of a table: the distances of each localization to the nearest one of the
    next frame within search_radius (pixels; None: 8 times the median precision) histogrammed in
    `bins` bins (None: pairs / 50, within 20 ... 200) and fitted with the distance distribution
    of two localizations of one emitter, A d / (2 s^2) exp(-d^2 / (4 s^2)), plus B d. Returns a
    Nena; `precision` is s in pixels."""
    locs = _table("locs", locs)
    settings = _NenaSettings()
    settings.searchRadius = (0.0 if search_radius is None
                             else check.real("search_radius", search_radius, positive=True))
    settings.bins = 0 if bins is None else check.integer("bins", bins, minimum=1)
    rows = _rows("locs", locs)
    capacity = max(settings.bins, _MAX_AUTOMATIC_BINS)
    histogram = np.zeros(capacity, np.float32)
    model = np.zeros(capacity, np.float32)
    result = _NenaResult()
    count = call("Postprocess_Nena", rows.ctypes.data, len(rows), ctypes.byref(settings),
                 ctypes.byref(result), histogram.ctypes.data, model.ctypes.data, capacity)
    width = result.searchRadius / count
    distance = ((np.arange(count) + 0.5) * width).astype(np.float32)
    return Nena(result.precision, result.pairFraction, result.backgroundSlope,
                result.searchRadius, result.pairs, distance, histogram[:count], model[:count])


class _FrcSettings(ctypes.Structure):
    _fields_ = [("pixelSize", ctypes.c_float), ("blockFrames", ctypes.c_int32)]


Frc = collections.namedtuple("Frc", ["resolution", "pixel_size", "frequency", "correlation"])
Frc.__doc__ = """Result of `frc`.

resolution: 1 / the frequency where the curve first falls below 1/7 (pixels); pixel_size: the
image pixel used (pixels); frequency (cycles per pixel) and correlation: the FRC curve."""

# Images are at most 2048 pixels a side: at most 1024 rings.
_MAX_RINGS = 1024


def frc(locs, render_pixel=None, block_frames=100):
    """Fourier ring correlation of the two halves of a table: frames cut into blocks of
    block_frames, the even blocks against the odd ones, each counted into an image of
    render_pixel pixels (None: half the median precision). Returns a Frc; `resolution` is in
    pixels."""
    locs = _table("locs", locs)
    settings = _FrcSettings()
    settings.pixelSize = (0.0 if render_pixel is None
                          else check.real("render_pixel", render_pixel, positive=True))
    settings.blockFrames = check.integer("block_frames", block_frames, minimum=1)
    rows = _rows("locs", locs)
    curve = np.zeros((_MAX_RINGS, 2), np.float32)
    resolution = ctypes.c_float()
    pixel_size = ctypes.c_float()
    rings = call("Postprocess_Frc", rows.ctypes.data, len(rows), ctypes.byref(settings),
                 ctypes.byref(resolution), ctypes.byref(pixel_size), curve.ctypes.data,
                 _MAX_RINGS)
    rings = min(rings, _MAX_RINGS)
    return Frc(resolution.value, pixel_size.value, curve[:rings, 0].copy(),
               curve[:rings, 1].copy())
