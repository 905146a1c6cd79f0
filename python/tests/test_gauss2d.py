"""The Gauss2D batch functions through the binding."""
import numpy as np
import pytest

import pinpoint
from pinpoint import gauss2d
from conftest import SIGMA, poisson_rois, true_xyibg


def test_fit_records_and_their_bounds(xyibg, cuda, rng):
    theta = true_xyibg(rng, 500, 9)
    rois = poisson_rois(rng, xyibg, theta)
    results = gauss2d.compute_mle(rois, SIGMA, max_iterations=20, cuda=cuda)
    assert results.dtype == pinpoint.fit_result_dtype(4)
    assert np.all(results["roi_position"] == 0) and np.all(results["score"] == 0)
    assert np.all((results["iterations"] > 0) & (results["iterations"] <= 20))
    # The bounds in the records are those of the Fisher matrix at the estimate.
    fisher = gauss2d.fisher_matrix(results["estimate"], SIGMA, 9)
    np.testing.assert_allclose(results["crlb"], pinpoint.crlb_from_fisher(fisher), rtol=1e-3)
    error = results["estimate"] - theta
    assert np.all(np.abs(error) < 6 * results["crlb"])
    # The batch fit and the XYIBg PSF object run the same estimator.
    fits = xyibg.mle(rois, max_iterations=20)
    np.testing.assert_allclose(results["estimate"], fits["estimate"], rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("max_iterations", [30, 1])
def test_status_of_every_fit_is_the_library_s(xyibg, cuda, rng, max_iterations):
    # A spot the fit finds, one beyond the position limit, an ROI without light.
    theta = np.float32([[4.3, 3.8, 2000, 10], [0.5, 4.0, 2000, 10]])
    rois = np.concatenate([poisson_rois(rng, xyibg, theta), np.zeros((1, 9, 9), np.float32)])
    results = gauss2d.compute_mle(rois, SIGMA, max_iterations=max_iterations, cuda=cuda)
    status = pinpoint.FitStatus
    first = status.CONVERGED if max_iterations > 1 else status.ITERATION_LIMIT
    np.testing.assert_array_equal(results["status"],
                                  [first, status.AT_LIMIT, status.NON_FINITE])
    # The records as the plain export writes them, and the statuses of the PSF object's fits.
    plain = np.zeros(3, pinpoint.ESTIMATION_RESULT4)
    pinpoint._native.call("Gauss2D_ComputeMLE", rois.ctypes.data, plain.ctypes.data, 3, None,
                          SIGMA, 9, max_iterations, 0.1, cuda, None, 0)
    for name in plain.dtype.names:
        np.testing.assert_array_equal(results[name], plain[name])
    np.testing.assert_array_equal(results["status"],
                                  xyibg.mle(rois, max_iterations=max_iterations)["status"])


def test_host_and_device_fits_agree(rng):
    with pinpoint.gauss_xyibg(7, SIGMA) as psf:
        rois = poisson_rois(rng, psf, true_xyibg(rng, 300, 7))
    host, device = (gauss2d.compute_mle(rois, SIGMA, cuda=c) for c in (False, True))
    for field in ("estimate", "initial", "crlb"):
        np.testing.assert_allclose(device[field], host[field], rtol=1e-4, atol=1e-5)


def test_centroid_start_of_a_flat_roi():
    results = gauss2d.compute_mle(np.full((1, 8, 8), 2.0), SIGMA, max_iterations=0)
    np.testing.assert_allclose(results["initial"][0], [3.5, 3.5, 115.2, 0.2], rtol=1e-6)
    np.testing.assert_array_equal(results["estimate"], results["initial"])
    assert results["iterations"][0] == 0


def test_given_start_and_traces(xyibg, cuda, rng):
    theta = true_xyibg(rng, 20, 9)
    start = (theta + [0.3, 0.3, -300, 2]).astype(np.float32)
    results, traces = gauss2d.compute_mle(poisson_rois(rng, xyibg, theta), SIGMA, initial=start,
                                          cuda=cuda, trace_length=50)
    np.testing.assert_array_equal(results["initial"], start)
    np.testing.assert_array_equal(traces[:, 0], start)
    for trace, it in zip(traces, results["iterations"]):
        assert np.all(np.isfinite(trace[:it + 1])) and np.all(np.isnan(trace[it + 1:]))


def test_expected_images_of_the_fisher_function_are_the_psf_images(xyibg, rng):
    theta = true_xyibg(rng, 6, 9)
    fisher, expected = gauss2d.fisher_matrix(theta, SIGMA, 9, expected_images=True)
    np.testing.assert_allclose(expected, xyibg.expected_value(theta), rtol=1e-6)
    np.testing.assert_allclose(fisher, xyibg.fisher_matrix(theta), rtol=1e-4, atol=1e-4)


def test_draw_adds_spots_in_place():
    image = np.zeros((30, 40))
    image[0, 0] = 5.0
    out = gauss2d.draw(image, [[10, 12, 1, 1, 100], [-100, 5, 1, 1, 100]])
    assert out is image and image[0, 0] == 5.0
    rows, cols = np.nonzero(image[1:, :])
    assert (rows + 1).min() == 9 and (rows + 1).max() == 15  # y 12 +- 3 sigma
    assert cols.min() == 7 and cols.max() == 13
    peak = 100 / (2 * np.pi)
    np.testing.assert_allclose(image[12, 10], peak, rtol=1e-6)
    np.testing.assert_allclose(image[12, 11], peak * np.exp(-0.5), rtol=1e-6)


def test_intensity_and_background_at_known_positions(xyibg, cuda, rng):
    theta = true_xyibg(rng, 1000, 9)
    rois = poisson_rois(rng, xyibg, theta)
    ibg, crlb = gauss2d.estimate_intensity_bg(rois, theta[:, :2], SIGMA, cuda=cuda)
    bound = gauss2d.intensity_bg_crlb(theta, SIGMA, 9, cuda=cuda)
    np.testing.assert_allclose(crlb.mean(0), bound.mean(0), rtol=0.02)
    error = ibg - theta[:, 2:]
    tolerance = 5 / np.sqrt(2 * len(theta)) + 0.03  # as in the PSF precision test
    np.testing.assert_allclose(error.std(0), bound.mean(0), rtol=tolerance)


def test_intensity_fit_without_iterations_reports_its_start():
    ibg, crlb = gauss2d.estimate_intensity_bg(np.ones((2, 7, 7)), [[3, 3], [3, 3]], SIGMA,
                                              max_iterations=0)
    np.testing.assert_array_equal(ibg, [[1, 0], [1, 0]])
    assert np.all(np.isfinite(crlb))


@pytest.mark.parametrize("cuda", [False, True], ids=["host", "device"])
def test_empty_batches_return_empty_results(cuda):
    assert gauss2d.compute_mle(np.zeros((0, 7, 7)), SIGMA, cuda=cuda).shape == (0,)
    ibg, crlb = gauss2d.estimate_intensity_bg(np.zeros((0, 7, 7)), np.zeros((0, 2)), SIGMA,
                                              cuda=cuda)
    assert ibg.shape == crlb.shape == (0, 2)
    assert gauss2d.intensity_bg_crlb(np.zeros((0, 4)), SIGMA, 7, cuda=cuda).shape == (0, 2)
