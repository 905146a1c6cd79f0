"""The library's diagnostic channel and debug-image hook, seen from Python.

Everything the library prints goes through one process-wide channel. On import this package routes
it to the Python logger "pinpoint" (level DEBUG, one record per message, the trailing newline
removed); the library also writes the text to standard output, which it always does. Error
messages pass through the channel too, and the failing call raises pinpoint.Error with the same
text.

The callbacks may be called from the library's own threads; ctypes takes the interpreter lock for
them. They may call into the package: a failure there raises in the callback and leaves the error
of the call that printed alone, and text they print themselves goes to standard output only (the
print callback is never entered twice). The ctypes callback objects are kept referenced here for as
long as they are installed, and both hooks are removed at interpreter exit, before the interpreter
is torn down.
"""
import atexit
import logging
import threading

import numpy as np

from . import _validate as check
from ._native import DebugImageCallback, DebugPrintCallback, call, lib

logger = logging.getLogger("pinpoint")

_lock = threading.Lock()
_installed = {"print": None, "image": None}  # keeps the ctypes objects alive while installed


def _log_message(text):
    logger.debug("%s", text[:-1] if text.endswith("\n") else text)


def set_debug_print_callback(callback):
    """Sends every library message, as a str, to callback(text); None stops the messages.

    An exception raised by the callback is logged and does not reach the library.
    """
    if callback is not None and not callable(callback):
        raise TypeError(f"callback: expected a callable or None, got {type(callback).__name__}")

    def on_message(raw):
        try:
            callback(raw.decode("utf-8", errors="replace") if raw else "")
        except Exception:  # nothing may propagate into C
            logger.exception("debug print callback failed")

    native = DebugPrintCallback(on_message) if callback is not None else DebugPrintCallback()
    with _lock:
        call("SetDebugPrintCallback", native)
        _installed["print"] = native if callback is not None else None


def route_debug_print_to_logging():
    """Sends library messages to the "pinpoint" logger (the state after import)."""
    set_debug_print_callback(_log_message)


def set_debug_image_callback(callback):
    """Calls callback(images, label) for every debug image the library shows; None removes it.

    `images` is a float32 array of shape (numImages, height, width), a copy the callback may keep;
    `label` is a str.
    """
    if callback is not None and not callable(callback):
        raise TypeError(f"callback: expected a callable or None, got {type(callback).__name__}")

    def on_image(width, height, count, data, label):
        try:
            size = width * height * count
            if size > 0 and data:
                images = np.ctypeslib.as_array(data, shape=(size,)).copy()
                images = images.reshape(count, height, width)
            else:
                images = np.zeros((max(count, 0), max(height, 0), max(width, 0)), np.float32)
            callback(images, label.decode("utf-8", errors="replace") if label else "")
        except Exception:
            logger.exception("debug image callback failed")

    native = DebugImageCallback(on_image) if callback is not None else DebugImageCallback()
    with _lock:
        call("SetDebugImageCallback", native)
        _installed["image"] = native if callback is not None else None


def debug_print(text):
    """Writes text through the library's diagnostic channel (and so to the installed callback)."""
    if not isinstance(text, str):
        raise TypeError(f"text: expected str, got {type(text).__name__}")
    call("DebugPrintf", b"%s", text.encode("utf-8"))


def show_debug_image(images, label=""):
    """Hands a stack of images (numImages, height, width) to the library's image hook."""
    images = check.input_array("images", images, (None, None, None))
    if not isinstance(label, str):
        raise TypeError(f"label: expected str, got {type(label).__name__}")
    count, height, width = images.shape
    call("ShowDebugImage", width, height, count, images.ctypes.data, label.encode("utf-8"))


def find_index_in_split_string(text, part, separator=","):
    """Index of the separator-delimited field of text in which part first occurs, or -1."""
    for name, value in (("text", text), ("part", part)):
        if not isinstance(value, str):
            raise TypeError(f"{name}: expected str, got {type(value).__name__}")
    if not isinstance(separator, str) or len(separator.encode("utf-8")) != 1:
        raise ValueError(f"separator: expected a single ASCII character, got {separator!r}")
    return call("FindIndexInSplitString", text.encode("utf-8"), part.encode("utf-8"),
                separator.encode("utf-8"))


def host_target():
    """The instruction set the library's host fit and detection kernels run on: "x86-64",
    "x86-64-v3" or "x86-64-v4", the best the CPU supports (PINPOINT_HOST_TARGET in the environment
    asks for a lower one before the library's first use), or the CPU a single-target build is for."""
    return call("GetHostTarget").decode("utf-8")


def ctypes_test():
    """Calls the library's no-op export: checks that the binding can call into the library."""
    call("ctypes_test")


def _uninstall_hooks():
    with _lock:
        lib.SetDebugPrintCallback(DebugPrintCallback())
        lib.SetDebugImageCallback(DebugImageCallback())
        _installed["print"] = _installed["image"] = None


route_debug_print_to_logging()
atexit.register(_uninstall_hooks)
