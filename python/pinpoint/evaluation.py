"""Localizations against the ground truth of a simulated movie.

The library's own evaluation: localizations and true emitters are paired frame by frame within a
lateral `radius` (pixels; with `axial_tolerance` > 0 also |dz| at most that), each at most once,
either optimally (the most pairs, then the smallest total distance) or greedily (closest pairs
first). Reported: recall, precision, Jaccard index, the RMSE of the pairs (lateral sqrt(mean(dx^2 +
dy^2)), per axis, axial) and the bounds of the paired localizations (means per axis, and
crlb_lateral = sqrt(mean(crlb_x^2 + crlb_y^2)), crlb_axial alike: the RMSE an estimator at the
Cramer-Rao bound would reach, the figure to compare the RMSE with).

    report = pinpoint.evaluate(locs, truth, radius=2.0)
    report.jaccard, report.rmse_lateral / report.crlb_lateral, report.efficiency_lateral(pixel_size=100)

locs: a structured array with fields frame, x, y and optionally z, crlb_x, crlb_y, crlb_z (missing
ones count as 0), in frame pixels: any localization table (LOCALIZATION_DTYPE, the 3D table of
pinpoint.localization_dtype, or its 2D form) or another table with those fields. truth: TRUTH_DTYPE records (pinpoint.simulate).
"""
import ctypes
from dataclasses import dataclass

import numpy as np

from . import _validate as check
from ._native import call
from .localization_table import localization_dtype

__all__ = ["LOCALIZATION_DTYPE", "Report", "evaluate"]

# The localization table (pinpoint.localization_dtype), 3D: what localize and load_locs return.
LOCALIZATION_DTYPE = localization_dtype(True)
# The library's GroundTruthLocalization record.
_GROUND_TRUTH_LOCALIZATION = np.dtype([("frame", np.int32), ("x", np.float32), ("y", np.float32),
                               ("z", np.float32), ("crlb_x", np.float32), ("crlb_y", np.float32),
                               ("crlb_z", np.float32)])
_TRUTH_FIELDS = ("frame", "x", "y", "z", "photons")
_METHODS = {"optimal": 0, "greedy": 1}


class _Settings(ctypes.Structure):
    _fields_ = [("radius", ctypes.c_float), ("axialTolerance", ctypes.c_float),
                ("method", ctypes.c_int32)]


# The efficiency's weights of the RMSE (GROUND_TRUTH_ALPHA_LATERAL and _AXIAL), per nm.
_ALPHA_LATERAL, _ALPHA_AXIAL = 1.0, 0.5

_REPORT_FIELDS = [
    ("num_localizations", "numLocalizations", ctypes.c_int32),
    ("num_truth", "numTruth", ctypes.c_int32),
    ("true_positives", "truePositives", ctypes.c_int32),
    ("false_positives", "falsePositives", ctypes.c_int32),
    ("false_negatives", "falseNegatives", ctypes.c_int32),
    ("recall", "recall", ctypes.c_float),
    ("precision", "precision", ctypes.c_float),
    ("jaccard", "jaccard", ctypes.c_float),
    ("rmse_lateral", "rmseLateral", ctypes.c_float),
    ("rmse_x", "rmseX", ctypes.c_float),
    ("rmse_y", "rmseY", ctypes.c_float),
    ("rmse_axial", "rmseAxial", ctypes.c_float),
    ("mean_crlb_x", "meanCrlbX", ctypes.c_float),
    ("mean_crlb_y", "meanCrlbY", ctypes.c_float),
    ("mean_crlb_z", "meanCrlbZ", ctypes.c_float),
    ("crlb_lateral", "crlbLateral", ctypes.c_float),
    ("crlb_axial", "crlbAxial", ctypes.c_float),
]


class _Report(ctypes.Structure):
    _fields_ = [(c_name, c_type) for _, c_name, c_type in _REPORT_FIELDS]


@dataclass(frozen=True)
class Report:
    """The evaluation's counts and metrics (see the module documentation), and the pairing:
    loc_match[i] is the index in truth of localization i's partner (or -1), truth_match the
    reverse."""
    num_localizations: int
    num_truth: int
    true_positives: int
    false_positives: int
    false_negatives: int
    recall: float
    precision: float
    jaccard: float
    rmse_lateral: float
    rmse_x: float
    rmse_y: float
    rmse_axial: float
    mean_crlb_x: float
    mean_crlb_y: float
    mean_crlb_z: float
    crlb_lateral: float
    crlb_axial: float
    loc_match: np.ndarray
    truth_match: np.ndarray

    def efficiency_lateral(self, pixel_size=100.0):
        """The efficiency of the lateral result, 100 - sqrt((100 - 100 jaccard)^2 + (alpha
        rmse)^2) with the RMSE in nm (pixel_size nm per pixel) and alpha 1/nm; NaN without pairs."""
        return self._efficiency(self.rmse_lateral * check.real("pixel_size", pixel_size,
                                                               positive=True), _ALPHA_LATERAL)

    def efficiency_axial(self):
        """The same of the axial result (z in um, alpha 0.5/nm); NaN without pairs."""
        return self._efficiency(self.rmse_axial * 1000.0, _ALPHA_AXIAL)

    def _efficiency(self, rmse_nm, alpha):
        if self.true_positives == 0:
            return float("nan")
        return call("GroundTruth_Efficiency", self.jaccard, rmse_nm, alpha)


def _records(name, value, dtype, required):
    array = np.asarray(value)
    if array.dtype.names is None or array.ndim != 1:
        raise TypeError(f"{name}: expected a 1-D structured array with fields "
                        f"{', '.join(required)}")
    missing = [f for f in required if f not in array.dtype.names]
    if missing:
        raise ValueError(f"{name}: missing field(s) {', '.join(missing)}")
    check.check_count(name, len(array))
    records = np.zeros(len(array), dtype)
    for field in dtype.names:
        if field in array.dtype.names:
            column = array[field]
            if column.dtype.kind not in "fiu":
                raise TypeError(f"{name}: field {field} must be numeric, got {column.dtype}")
            if field == "frame" and column.dtype.kind == "f":
                raise TypeError(f"{name}: field frame must be integer, got {column.dtype}")
            records[field] = column
    return records


def evaluate(locs, truth, radius=2.0, *, axial_tolerance=0.0, method="optimal"):
    """Pairs `locs` with `truth` frame by frame and returns a Report."""
    locs = _records("locs", locs, _GROUND_TRUTH_LOCALIZATION, ("frame", "x", "y"))
    truth_records = _records("truth", truth, np.dtype([(f, np.int32 if f == "frame" else np.float32)
                                                      for f in _TRUTH_FIELDS]),
                             ("frame", "x", "y"))
    settings = _Settings(check.real("radius", radius, positive=True),
                         check.real("axial_tolerance", axial_tolerance, minimum=0.0),
                         _method(method))
    report = _Report()
    loc_match = np.full(len(locs), -1, np.int32)
    truth_match = np.full(len(truth_records), -1, np.int32)
    call("GroundTruth_Evaluate", locs.ctypes.data, len(locs), truth_records.ctypes.data,
         len(truth_records), ctypes.byref(settings), ctypes.byref(report), loc_match.ctypes.data,
         truth_match.ctypes.data)
    values = {py: getattr(report, c) for py, c, _ in _REPORT_FIELDS}
    return Report(**values, loc_match=loc_match, truth_match=truth_match)


def _method(method):
    if not isinstance(method, str):
        raise TypeError(f"method: expected one of {', '.join(_METHODS)}, got "
                        f"{type(method).__name__}")
    if method not in _METHODS:
        raise ValueError(f"method: expected one of {', '.join(_METHODS)}, got {method!r}")
    return _METHODS[method]
