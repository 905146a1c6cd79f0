"""Super-resolution images of a localization table, by the library's renderer (render.h).

    image = pinpoint.render(locs, width=256, height=256, zoom=10)        # (2560, 2560) float32
    rgb = pinpoint.render(locs3d, width=256, height=256, color_by_z=True)  # (h, w, 3)

The image covers the whole camera frame (width x height pixels) at `zoom` output pixels per camera
pixel, whatever part of it the localizations fill. Each localization is a Gaussian of its own
precision (crlb_x, crlb_y; at least half an output pixel wide), of one fixed width
(blur="fixed", sigma in camera pixels) or a count in its pixel (blur="none"). Values are in
[0, 1]: the `percentile` of the non-zero pixels is full scale. percentile=None returns the
density instead: localizations per output pixel (with color_by_z, planes of the density and its
red, green and blue sums, shape (4, h, w)).
"""
import ctypes

import numpy as np

from ._native import call

__all__ = ["render"]

_BLUR = {"precision": 0, "fixed": 1, "none": 2}


class _Settings(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int32), ("height", ctypes.c_int32), ("zoom", ctypes.c_float),
                ("blur", ctypes.c_int32), ("sigma", ctypes.c_float), ("colorByZ", ctypes.c_int32),
                ("zMin", ctypes.c_float), ("zMax", ctypes.c_float), ("percentile", ctypes.c_float)]


class _Localizations(ctypes.Structure):
    _fields_ = [("count", ctypes.c_int32)] + [
        (name, ctypes.c_void_p) for name in ("x", "y", "z", "crlbX", "crlbY")]


def _column(locs, name, needed):
    if not needed:
        return None
    if locs.dtype.names is None or name not in locs.dtype.names:
        raise ValueError(f"locs: the table has no field '{name}'")
    return np.ascontiguousarray(locs[name], dtype=np.float32)


def render(locs, width, height, zoom=10.0, blur="precision", sigma=None, color_by_z=False,
           z_range=None, percentile=99.5):
    """The image of `locs` (a localization table: x, y, [z], crlb_x, crlb_y in camera pixels)."""
    locs = np.asarray(locs)
    if locs.ndim != 1:
        raise ValueError("locs: a one-dimensional table of localizations")
    if blur not in _BLUR:
        raise ValueError(f"blur: one of {', '.join(_BLUR)}, got {blur!r}")
    if (blur == "fixed") != (sigma is not None):
        raise ValueError("sigma goes with blur='fixed' (and only with it)")
    settings = _Settings()
    call("Render_DefaultSettings", ctypes.byref(settings), int(width), int(height))
    settings.zoom = zoom
    settings.blur = _BLUR[blur]
    settings.sigma = 0.0 if sigma is None else sigma
    settings.colorByZ = bool(color_by_z)
    if z_range is not None:
        settings.zMin, settings.zMax = (float(v) for v in z_range)
    settings.percentile = 100.0 if percentile is None else percentile
    size = [ctypes.c_int32() for _ in range(4)]
    call("Render_GetImageSize", ctypes.byref(settings), *(ctypes.byref(v) for v in size))
    out_width, out_height, planes, channels = (v.value for v in size)

    columns = {"x": _column(locs, "x", True), "y": _column(locs, "y", True),
               "z": _column(locs, "z", color_by_z),
               "crlbX": _column(locs, "crlb_x", blur == "precision"),
               "crlbY": _column(locs, "crlb_y", blur == "precision")}
    view = _Localizations(len(locs), *(None if c is None else c.ctypes.data for c in columns.values()))
    density = np.empty((planes, out_height, out_width), np.float32)
    call("Render_Density", ctypes.byref(settings), ctypes.byref(view), density.ctypes.data)
    if percentile is None:
        return density if planes > 1 else density[0]
    image = np.empty((out_height, out_width, channels), np.float32)
    call("Render_Contrast", ctypes.byref(settings), density.ctypes.data, image.ctypes.data)
    return image if channels > 1 else image[:, :, 0]
