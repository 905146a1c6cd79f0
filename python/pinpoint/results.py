"""Fit results as numpy structured arrays.

One record per spot, with the fields of the library's EstimationResult records, in their order and
without padding:

    estimate        float32[K]  parameters after the fit, in the PSF's theta order
    initial         float32[K]  the starting vector
    crlb            float32[K]  Cramer-Rao lower bounds (standard deviations) at `estimate`;
                                +inf when the Fisher matrix is singular
    iterations      int32       estimator iterations that asked to continue
    roi_position    int32[2]    x, y of the ROI corner in the frame ((0, 0) without a frame)
    score           float32     spot detector value (0 without a detector)
    log_likelihood  float32     Poisson log-likelihood at `estimate`, without the ln(sample!) term

For K = 4 and K = 5 the records are byte for byte EstimationResult4 (68 bytes) and
EstimationResult5 (80 bytes), so the library writes straight into such arrays.

PSF fits (PSF.mle) add one field, in the records as the library writes them (fit_result_dtype):

    status          int32       how the fit ended, a FitStatus
"""
import enum

import numpy as np


class FitStatus(enum.IntEnum):
    """How a fit ended. A fit gets the most serious status that applies; larger is more serious,
    so `status > FitStatus.CONVERGED` selects every fit that did not simply converge."""
    CONVERGED = 0        # the last step moved every parameter by less than its threshold
    SINGULAR = 1         # a step's system could not be solved (no curvature, e.g. no signal)
    ITERATION_LIMIT = 2  # max_iterations steps without converging
    AT_LIMIT = 3         # x or y (or z) ends on the bound of its range; its bound is not its error
    NON_FINITE = 4       # ran away (the last finite vector is kept) or the input was not finite


def result_dtype(k):
    """The record type of a fit with k parameters."""
    return np.dtype([
        ("estimate", np.float32, (k,)),
        ("initial", np.float32, (k,)),
        ("crlb", np.float32, (k,)),
        ("iterations", np.int32),
        ("roi_position", np.int32, (2,)),
        ("score", np.float32),
        ("log_likelihood", np.float32),
    ])


def fit_result_dtype(k):
    """The record type of a PSF fit with k parameters: result_dtype(k) and its status."""
    return np.dtype(result_dtype(k).descr + [("status", np.int32)])


ESTIMATION_RESULT4 = result_dtype(4)
ESTIMATION_RESULT5 = result_dtype(5)


def crlb_from_fisher(fisher):
    """Cramer-Rao lower bounds sqrt(|diag(F^-1)|) for a stack of Fisher matrices (n, K, K).

    A singular matrix gives +inf for all of its bounds. numpy's inversion has no pivot tolerance:
    a nearly singular matrix gets finite bounds where the library's fits (PSF.mle) report +inf.
    """
    fisher = np.asarray(fisher, dtype=np.float64)
    n, k = fisher.shape[0], fisher.shape[-1]
    bounds = np.full((n, k), np.inf)
    for start in range(0, n, 4096):  # batches keep the temporaries small
        block = fisher[start:start + 4096]
        try:
            inverse = np.linalg.inv(block)
            bounds[start:start + len(block)] = np.sqrt(np.abs(np.diagonal(inverse, 0, 1, 2)))
        except np.linalg.LinAlgError:
            for i, matrix in enumerate(block):
                try:
                    bounds[start + i] = np.sqrt(np.abs(np.diag(np.linalg.inv(matrix))))
                except np.linalg.LinAlgError:
                    pass  # singular: stays +inf
    return bounds.astype(np.float32)
