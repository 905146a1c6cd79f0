"""Finding a structured-illumination pattern (direction, spatial frequency, phase) in localizations
and intensity traces, before fitting with the pattern estimators. Exposed as pinpoint.silm.*.

Angles and phases are in radians, wave-vectors and frequencies in radians per unit of position.
"""
import numpy as np

from . import _validate as check
from ._native import call

__all__ = ["dft2d_points", "correlate_phase_and_freq", "project_point_data",
           "signal_correlation"]


def _list(name, values):
    return check.input_array(name, values, (None,))


def dft2d_points(xyI, k, cuda=False):
    """sum over points of I exp(i (kx x + ky y)) for each wave-vector: complex64 (m,).

    xyI: (n, 3) x, y, I; k: (m, 2) kx, ky. cuda: on the device.
    """
    xyI = check.input_array("xyI", xyI, (None, 3))
    k = check.input_array("k", k, (None, 2))
    cuda = check.flag("cuda", cuda)
    out = np.zeros((k.shape[0], 2), np.float32)
    if k.shape[0]:
        call("SILM_DFT2D_Points", xyI.ctypes.data, xyI.shape[0], k.ctypes.data, k.shape[0],
             out.ctypes.data, cuda)
    return out.view(np.complex64).reshape(-1)


def correlate_phase_and_freq(pts, freqs, phases):
    """sum over (t, w) of w sin(f t - p) for every frequency f and phase p: (len(freqs),
    len(phases)).

    pts: (n, 2) position t along a line and weight w.
    """
    pts = check.input_array("pts", pts, (None, 2))
    freqs, phases = _list("freqs", freqs), _list("phases", phases)
    check.check_count("output", freqs.size * phases.size)
    out = np.zeros((freqs.size, phases.size), np.float32)
    if out.size:
        call("SILM_CorrelatePhaseAndFreq", pts.ctypes.data, pts.shape[0], freqs.ctypes.data,
             freqs.size, phases.ctypes.data, phases.size, out.ctypes.data)
    return out


def project_point_data(points, bins, scale, angles):
    """Histograms of the points projected onto each direction: (histograms (a, bins), shifts (a,)).

    points: (n, 3) x, y, value. A point's bin is trunc(scale * (cos a x + sin a y) + shift + 0.5),
    shift placing the mean projection in bin bins // 2; its value is added there (points outside
    the bins are dropped).
    """
    points = check.input_array("points", points, (None, 3))
    bins = check.integer("bins", bins, minimum=1)
    scale = check.real("scale", scale)
    angles = _list("angles", angles)
    check.check_count("histograms", angles.size * bins)
    histograms = np.zeros((angles.size, bins), np.float32)
    shifts = np.zeros(angles.size, np.float32)
    if angles.size:
        call("SILM_ProjectPointData", points.ctypes.data, points.shape[0], bins, scale,
             angles.size, angles.ctypes.data, histograms.ctypes.data, shifts.ctypes.data)
    return histograms, shifts


def signal_correlation(signals_a, signals_b, convolve=False):
    """Energies (countA, countB) of the circular correlation (convolve: convolution) of every
    signal of signals_a (countA, length) with every signal of signals_b (countB, length), scaled
    as sum_n (c[n] / length^2)^2 with c the correlation. Computed through FFTs on the device."""
    a = check.input_array("signals_a", signals_a, (None, None))
    b = check.input_array("signals_b", signals_b, (None, None))
    if a.shape[1] != b.shape[1]:
        raise ValueError(f"signals_b: expected length {a.shape[1]}, got {b.shape[1]}")
    convolve = check.flag("convolve", convolve)
    check.check_count("output", a.shape[0] * b.shape[0])
    out = np.zeros((a.shape[0], b.shape[0]), np.float32)
    if out.size and a.shape[1]:
        call("SILM_SignalCorrelation", a.ctypes.data, a.shape[0], b.ctypes.data, b.shape[0],
             a.shape[1], out.ctypes.data, int(convolve))
    return out
