"""What every peer script measures the same way: this process's CPU seconds, a call's wall time
with the cores it kept busy, a drift path's error. Imported by the scripts beside it (their folder
is on the path when they run)."""
import resource
import time

import numpy as np


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def timed(f):
    """f()'s result, its wall seconds and the cores used ((user + sys) / wall) while it ran."""
    c0, t0 = cpu_seconds(), time.perf_counter()
    out = f()
    wall = time.perf_counter() - t0
    return out, wall, (cpu_seconds() - c0) / wall


def drift_error_nm(est_x, est_y, true_x, true_y):
    """RMS of (estimate - truth) over the frames in nm (pixels of 100 nm), the mean difference
    removed: a drift path is defined up to a constant shift."""
    ex, ey = np.asarray(est_x) - true_x, np.asarray(est_y) - true_y
    ex, ey = ex - ex.mean(), ey - ey.mean()
    return float(np.sqrt(np.mean(ex ** 2 + ey ** 2)) * 100)
