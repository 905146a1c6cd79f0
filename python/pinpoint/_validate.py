"""Argument checks done before anything reaches the library.

The library validates nothing itself: a wrong count or a short buffer would read or write past
caller memory. Every public function therefore converts and checks its arguments here first, and a
failure raises TypeError (wrong kind of value) or ValueError (wrong shape, count or range) whose
message starts with the argument's name.

Input arrays may be any real numeric array-like; they are converted to C-contiguous float32 (or
int32) copies when they are not already. Arrays the library writes into in place must already have
the exact dtype, be C-contiguous and writeable: a silent copy would lose the result.
"""
import math
import operator

import numpy as np

# Element counts cross the C interface (and the device copies) as 32-bit ints.
_INT32_MAX = 2**31 - 1


def _describe(shape):
    return "(" + ", ".join(str(d) if d is not None else "n" for d in shape) + ")"


def _check_shape(name, array, shape):
    if array.ndim != len(shape) or any(
            want is not None and have != want for have, want in zip(array.shape, shape)):
        raise ValueError(f"{name}: expected shape {_describe(shape)}, got {array.shape}")


def input_array(name, value, shape, dtype=np.float32):
    """A C-contiguous `dtype` array of the given shape (None entries are free) from `value`."""
    if value is None:
        raise TypeError(f"{name}: an array is required, not None")
    array = np.asarray(value)
    if array.dtype.kind not in "fiu":
        raise TypeError(f"{name}: expected a real numeric array, got dtype {array.dtype}")
    if np.dtype(dtype).kind in "iu" and array.dtype.kind == "f":
        raise TypeError(f"{name}: expected integers, got dtype {array.dtype}")
    _check_shape(name, array, shape)
    check_count(name, array.size)
    return np.ascontiguousarray(array, dtype=dtype)


def output_array(name, value, shape, dtype):
    """`value` itself, checked to be writeable in place by the library."""
    if not isinstance(value, np.ndarray):
        raise TypeError(f"{name}: expected a numpy array, got {type(value).__name__}")
    if value.dtype != np.dtype(dtype):
        raise TypeError(f"{name}: expected dtype {np.dtype(dtype)}, got {value.dtype}")
    _check_shape(name, value, shape)
    if not value.flags.c_contiguous:
        raise ValueError(f"{name}: the array must be C-contiguous")
    if not value.flags.writeable:
        raise ValueError(f"{name}: the array must be writeable")
    check_count(name, value.size)
    return value


def same_count(name, array, count, what="spots"):
    if array.shape[0] != count:
        raise ValueError(f"{name}: expected {count} {what}, got {array.shape[0]}")


def check_count(name, count):
    if count > _INT32_MAX:
        raise ValueError(f"{name}: {count} elements exceed the library's 32-bit element counts")


def integer(name, value, minimum=None):
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected an integer, got {type(value).__name__}")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: expected an integer, got {type(value).__name__}") from None
    if minimum is not None and value < minimum:
        raise ValueError(f"{name}: must be at least {minimum}, got {value}")
    if value > _INT32_MAX:
        raise ValueError(f"{name}: {value} does not fit the library's 32-bit int")
    return value


def real(name, value, positive=False, minimum=None):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer,
                                                                      np.floating)):
        raise TypeError(f"{name}: expected a number, got {type(value).__name__}")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{name}: must be finite, got {value}")
    if positive and value <= 0:
        raise ValueError(f"{name}: must be positive, got {value}")
    if minimum is not None and value < minimum:
        raise ValueError(f"{name}: must be at least {minimum}, got {value}")
    return value


def flag(name, value):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected True or False, got {type(value).__name__}")
    return bool(value)


def pointer(array):
    """The address to hand to C for an optional array: None becomes a null pointer."""
    return None if array is None else array.ctypes.data
