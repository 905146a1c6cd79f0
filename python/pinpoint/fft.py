"""Batched complex FFTs computed by the library (on the device; FFTW behind the emulated device
in a host build).

The transforms and their scaling are numpy.fft's: `fft` is the unnormalised forward transform
(exp(-2 pi i jk/n)), `ifft` the inverse divided by n; `fft2` and `ifft2` transform the last two
axes (rows, columns). Leading axes are a batch. Computation is in single precision: results are
complex64 whatever the input, and finite inputs too large for it are refused (ValueError).
"""
import numpy as np

from . import _validate as check
from ._native import call

__all__ = ["fft", "ifft", "fft2", "ifft2"]


def _complex_input(name, x, min_ndim):
    if x is None:
        raise TypeError(f"{name}: an array is required, not None")
    array = np.asarray(x)
    if array.dtype.kind not in "fiuc":
        raise TypeError(f"{name}: expected a numeric array, got dtype {array.dtype}")
    if array.ndim < min_ndim:
        raise ValueError(f"{name}: expected at least {min_ndim} dimensions, got {array.ndim}")
    check.check_count(name, array.size)
    # Finite values beyond single precision would silently become infinite: refused instead.
    with np.errstate(over="raise"):
        try:
            return np.ascontiguousarray(array, dtype=np.complex64)
        except FloatingPointError:
            raise ValueError(f"{name}: values beyond single precision (magnitude above "
                             f"{np.finfo(np.float32).max:.4g}) cannot be transformed") from None


def _transform(function, x, transform_ndim, forward):
    x = _complex_input("x", x, transform_ndim)
    out = np.empty_like(x)
    if x.size == 0:
        return out
    shape = x.shape[-transform_ndim:]
    batch = x.size // int(np.prod(shape))
    check.integer("batch", batch)
    # complex64 is a (real, imaginary) pair of float32, the library's layout.
    sizes = (shape[0],) if transform_ndim == 1 else (shape[1], shape[0])  # FFT2: width, height
    call(function, x.ctypes.data, out.ctypes.data, batch, *sizes, int(forward))
    return out


def fft(x):
    """Forward FFT along the last axis, unnormalised (as numpy.fft.fft)."""
    return _transform("FFT", x, 1, True)


def ifft(x):
    """Inverse FFT along the last axis, divided by its length (as numpy.fft.ifft)."""
    return _transform("FFT", x, 1, False)


def fft2(x):
    """Forward 2D FFT of the last two axes (rows, columns), unnormalised (as numpy.fft.fft2)."""
    return _transform("FFT2", x, 2, True)


def ifft2(x):
    """Inverse 2D FFT of the last two axes, divided by rows x columns (as numpy.fft.ifft2)."""
    return _transform("FFT2", x, 2, False)
