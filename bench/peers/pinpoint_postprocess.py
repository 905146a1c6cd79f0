#!/usr/bin/env python3
"""pinpoint's post-processing on the simulated DNA-PAINT table of dnapaint_table.py, in one warm
process, through the library's exports (ctypes, declared here): Drift_Estimate with RCC and AIM,
Postprocess_Link and Postprocess_Nena; each timed (wall, cores used = (user + sys) / wall) after a
warm-up call on the first tenth of the table, with the accuracy each leaves, measured as in
picasso_postprocess.py:

    rcc, aim   RMS over the frames of (estimated - true drift), the mean difference removed, nm
    link       binding events found against the truth's
    nena       the precision found against the simulated 5 nm

Drift settings: the library's defaults (Drift_DefaultSettings) with the segment length given.

usage: pinpoint_postprocess.py TABLE.npz --library libpinpoint.so [--segment 2000]
       [--link-radius 0.25] [--max-dark 1]
Prints one JSON line per step.
"""
import argparse
import ctypes
import json

import numpy as np

from pinpoint.io import LOCS_DTYPE_3D
from measure import timed, drift_error_nm

_p, _int, _f = ctypes.c_void_p, ctypes.c_int, ctypes.c_float


class DriftSettings(ctypes.Structure):
    _fields_ = [("method", ctypes.c_int32), ("segmentFrames", ctypes.c_int32),
                ("pixelSize", _f), ("maxDrift", _f), ("maxResidual", _f), ("searchWindow", _f),
                ("radius", _f), ("minFrameFraction", _f), ("smoothingFrames", ctypes.c_int32),
                ("iterations", ctypes.c_int32), ("smoothingSegments", ctypes.c_int32)]


class DriftSummary(ctypes.Structure):
    _fields_ = [("segments", ctypes.c_int32), ("pairs", ctypes.c_int32),
                ("pairsDropped", ctypes.c_int32), ("fiducials", ctypes.c_int32)]


class LinkSettings(ctypes.Structure):
    _fields_ = [("radius", _f), ("maxDark", ctypes.c_int32)]


class NenaSettings(ctypes.Structure):
    _fields_ = [("searchRadius", _f), ("bins", ctypes.c_int32)]


class NenaResult(ctypes.Structure):
    _fields_ = [("precision", _f), ("pairFraction", _f), ("backgroundSlope", _f),
                ("searchRadius", _f), ("pairs", ctypes.c_int32), ("bins", ctypes.c_int32)]


def library(path):
    lib = ctypes.CDLL(path)
    lib.GetLastErrorMessage.restype = ctypes.c_char_p
    lib.Drift_DefaultSettings.argtypes = [_int, ctypes.POINTER(DriftSettings)]
    lib.Drift_Estimate.argtypes = [_p, _p, _p, _p, _int, ctypes.POINTER(DriftSettings), _p, _int,
                                   _int, _p, ctypes.POINTER(DriftSummary)]
    lib.Postprocess_Link.argtypes = [_p, _int, ctypes.POINTER(LinkSettings), _p, _p, _p, _p]
    lib.Postprocess_Nena.argtypes = [_p, _int, ctypes.POINTER(NenaSettings),
                                     ctypes.POINTER(NenaResult), _p, _p, _int]
    return lib


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("table")
    ap.add_argument("--library", required=True)
    ap.add_argument("--segment", type=int, default=2000)
    ap.add_argument("--link-radius", type=float, default=0.25)
    ap.add_argument("--max-dark", type=int, default=1)
    a = ap.parse_args()
    lib = library(a.library)
    d = np.load(a.table)
    frames = int(d["frames"])
    x, y, frame = (np.ascontiguousarray(d[k]) for k in ("x", "y", "frame"))
    n = len(frame)
    rows = np.zeros(n, LOCS_DTYPE_3D)
    rows["frame"], rows["x"], rows["y"] = frame, x, y
    rows["photons"], rows["bg"] = 2000, 10
    rows["crlb_x"] = rows["crlb_y"] = float(d["sigma"])
    rows["sigma_x"] = rows["sigma_y"] = 1.3
    small = frame < frames // 10
    sx, sy, sf = (np.ascontiguousarray(v[small]) for v in (x, y, frame))
    srows = np.ascontiguousarray(rows[small])
    tx, ty = d["drift_x"], d["drift_y"]

    def check(ok):
        if not ok:
            raise RuntimeError(lib.GetLastErrorMessage().decode())

    def out(step, wall, cores, **acc):
        r = {"tool": "pinpoint", "step": step, "localizations": n, "wall_s": wall,
             "cores_used": cores}
        r.update(acc)
        print(json.dumps(r), flush=True)

    for method, name in ((0, "rcc"), (1, "aim")):
        s = DriftSettings()
        check(lib.Drift_DefaultSettings(method, ctypes.byref(s)))
        s.segmentFrames = a.segment // 10
        dr = np.zeros((frames // 10, 2), np.float32)
        check(lib.Drift_Estimate(sx.ctypes.data, sy.ctypes.data, None, sf.ctypes.data, len(sf),
                                 ctypes.byref(s), None, 0, frames // 10, dr.ctypes.data, None))
        s.segmentFrames = a.segment
        drift = np.zeros((frames, 2), np.float32)
        summary = DriftSummary()
        ok, wall, cores = timed(lambda: lib.Drift_Estimate(
            x.ctypes.data, y.ctypes.data, None, frame.ctypes.data, n, ctypes.byref(s), None, 0,
            frames, drift.ctypes.data, ctypes.byref(summary)))
        check(ok)
        out(name, wall, cores, segment_frames=a.segment, segments=summary.segments,
            drift_rms_error_nm=drift_error_nm(drift[:, 0], drift[:, 1], tx, ty))

    ls = LinkSettings(a.link_radius, a.max_dark)
    events = np.zeros(n, LOCS_DTYPE_3D)
    lengths = np.zeros(n, np.int32)
    counts = np.zeros(n, np.int32)
    check(lib.Postprocess_Link(srows.ctypes.data, len(srows), ctypes.byref(ls), events.ctypes.data,
                               lengths.ctypes.data, counts.ctypes.data, None) >= 0)
    k, wall, cores = timed(lambda: lib.Postprocess_Link(rows.ctypes.data, n, ctypes.byref(ls),
                                                        events.ctypes.data, lengths.ctypes.data,
                                                        counts.ctypes.data, None))
    check(k >= 0)
    out("link", wall, cores, events=int(k), true_events=int(d["events_dark1"]),
        radius_px=a.link_radius, max_dark=a.max_dark)

    ns, res = NenaSettings(0.0, 0), NenaResult()
    check(lib.Postprocess_Nena(srows.ctypes.data, len(srows), ctypes.byref(ns), ctypes.byref(res),
                               None, None, 0) >= 0)
    b, wall, cores = timed(lambda: lib.Postprocess_Nena(rows.ctypes.data, n, ctypes.byref(ns),
                                                        ctypes.byref(res), None, None, 0))
    check(b >= 0)
    out("nena", wall, cores, precision_nm=float(res.precision) * 100,
        true_nm=float(d["sigma"]) * 100)


if __name__ == "__main__":
    main()
