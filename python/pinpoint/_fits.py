"""What the maximum-likelihood fit functions share: their option checks and iteration traces.

A fit with trace_length > 0 records the parameter vector at the start of each iteration into an
(n, trace_length, K) buffer; rows a fit never reached are NaN.
"""
import numpy as np

from . import _validate as check


def options(max_iterations, lev_mar_lambda, trace_length):
    """The checked (max_iterations, lev_mar_lambda, trace_length) of a fit call."""
    return (check.iterations("max_iterations", max_iterations),
            check.real("lev_mar_lambda", lev_mar_lambda, minimum=0.0),
            check.integer("trace_length", trace_length, minimum=0))


def initial_vectors(initial, n, theta_size):
    """The checked (n, theta_size) starting vectors, or None when the fit makes its own."""
    if initial is None:
        return None
    initial = check.input_array("initial", initial, (None, theta_size))
    check.same_count("initial", initial, n)
    return initial


def trace_buffer(name, n, trace_length, theta_size):
    """The NaN-filled trace buffer of n fits, its element count checked first under `name`."""
    check.check_count(name, n * trace_length * theta_size)
    return np.full((n, trace_length, theta_size), np.nan, np.float32)


def trace_pointer(trace):
    """The address of the trace buffer for the library, null when no trace is asked for."""
    return trace.ctypes.data if trace.shape[1] else None


def results_and_trace(results, trace, max_iterations):
    """results alone without a trace, else (results, trace) with NaN in the rows past the last
    iteration each fit started."""
    trace_length = trace.shape[1]
    if not trace_length:
        return results
    # The device path copies the whole trace buffer back, rows it never wrote included.
    started = np.minimum(results["iterations"] + 1, max(max_iterations, 0))
    trace[np.arange(trace_length)[None, :] >= started[:, None]] = np.nan
    return results, trace
