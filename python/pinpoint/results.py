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
"""
import numpy as np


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


ESTIMATION_RESULT4 = result_dtype(4)
ESTIMATION_RESULT5 = result_dtype(5)


def crlb_from_fisher(fisher):
    """Cramer-Rao lower bounds sqrt(|diag(F^-1)|) for a stack of Fisher matrices (n, K, K).

    A singular matrix gives +inf for all of its bounds, as the library's own fits report.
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


def poisson_log_likelihood(expected, samples):
    """Sum over each spot's pixels of sample * ln(m) - m with m = max(mu, 1e-8), as the library."""
    n = expected.shape[0]
    m = np.maximum(expected.reshape(n, -1).astype(np.float64), 1e-8)
    return (samples.reshape(n, -1) * np.log(m) - m).sum(axis=1).astype(np.float32)
