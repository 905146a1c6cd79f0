"""Argument checks done before anything reaches the library.

The library validates nothing itself: a wrong count or a short buffer would read or write past
caller memory. Every public function therefore converts and checks its arguments here first, and a
failure raises TypeError (wrong kind of value) or ValueError (wrong shape, count or range) whose
message starts with the argument's name.

Input arrays may be any real numeric array-like; they are converted to C-contiguous float32 (or
int32) copies when they are not already. Arrays the library writes into in place must already have
the exact dtype, be C-contiguous and writeable: a silent copy would lose the result.

The library computes in single precision, so numbers are checked as the float32 (or int32) values
it will receive: 1e-46 is 0 there and 1e39 is infinite, and an int64 beyond the 32-bit range would
wrap around. Checks made on the wider value would pass what the library then cannot use.
"""
import math
import operator

import numpy as np

# Element counts cross the C interface (and the device copies) as 32-bit ints.
_INT32_MIN, _INT32_MAX = -2**31, 2**31 - 1

# The most estimator iterations one fit may be given. A fit converges in a few dozen; a noise ROI
# can cycle between two points until the limit, so the limit bounds the work one ROI can cost.
# The library's fitting exports refuse larger values too (PINPOINT_MAX_ITERATIONS in pinpoint.h).
MAX_ITERATIONS = 1000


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
    target = np.dtype(dtype)
    if target.kind in "iu":
        _check_integer_range(name, array, target)
    with np.errstate(over="ignore"):  # overflow is reported below, as a ValueError
        converted = np.ascontiguousarray(array, dtype=target)
    if target.kind == "f" and array.dtype.kind == "f" and array.dtype.itemsize > target.itemsize:
        _check_float_range(name, array, converted)
    return converted


def _check_integer_range(name, array, target):
    limits = np.iinfo(target)
    if array.size and (array.min() < limits.min or array.max() > limits.max):
        raise ValueError(f"{name}: values must lie in [{limits.min}, {limits.max}] ({target}), "
                         f"got [{array.min()}, {array.max()}]")


def _check_float_range(name, array, converted):
    """Finite values that became infinite in the narrower type."""
    if not converted.size:
        return
    low, high = converted.min(), converted.max()
    if np.isfinite(low) and np.isfinite(high):  # the common case, without temporaries
        return
    if np.any(np.isinf(converted) & np.isfinite(array)):
        limit = float(np.finfo(converted.dtype).max)
        raise ValueError(f"{name}: values beyond the {converted.dtype} range (magnitude "
                         f"{limit:.7g}) would reach the library as infinite")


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


def localization_table(name, locs):
    """`locs` if it is a one-dimensional structured array with frame, x and y fields."""
    if not isinstance(locs, np.ndarray) or locs.dtype.names is None:
        raise TypeError(f"{name}: expected a structured array of localizations "
                        f"(pinpoint.localization_dtype), got {type(locs).__name__}")
    if locs.ndim != 1:
        raise ValueError(f"{name}: expected a one-dimensional table, got shape {locs.shape}")
    for field in ("frame", "x", "y"):
        if field not in locs.dtype.names:
            raise ValueError(f"{name}: the table has no field '{field}'")
    return locs


def integer(name, value, minimum=None, maximum=None):
    """An int that the library's 32-bit int receives unchanged."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected an integer, got {type(value).__name__}")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: expected an integer, got {type(value).__name__}") from None
    if minimum is not None and value < minimum:
        raise ValueError(f"{name}: must be at least {minimum}, got {value}")
    if maximum is not None and value > maximum:
        raise ValueError(f"{name}: must be at most {maximum}, got {value}")
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise ValueError(f"{name}: {value} does not fit the library's 32-bit int")
    return value


def iterations(name, value):
    """An iteration limit: at most MAX_ITERATIONS (values of 0 or less fit nothing)."""
    return integer(name, value, maximum=MAX_ITERATIONS)


def real(name, value, positive=False, minimum=None):
    """The float32 value the library receives for `value`, as a Python float; the checks apply
    to that value."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer,
                                                                      np.floating)):
        raise TypeError(f"{name}: expected a number, got {type(value).__name__}")
    wide = float(value)
    if not math.isfinite(wide):
        raise ValueError(f"{name}: must be finite, got {value}")
    with np.errstate(over="ignore"):
        single = float(np.float32(wide))
    if not math.isfinite(single):
        raise ValueError(f"{name}: {value} is beyond the single-precision range (magnitude "
                         f"{float(np.finfo(np.float32).max):.7g})")
    in_single = "" if single == wide else f", which is {single:g} in single precision"
    if positive and single <= 0:
        raise ValueError(f"{name}: must be positive, got {value}{in_single}")
    if minimum is not None and single < minimum:
        raise ValueError(f"{name}: must be at least {minimum}, got {value}{in_single}")
    return single


def flag(name, value):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected True or False, got {type(value).__name__}")
    return bool(value)


def pointer(array):
    """The address to hand to C for an optional array: None becomes a null pointer."""
    return None if array is None else array.ctypes.data
