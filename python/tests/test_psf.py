"""PSF objects through the binding: sizes, layouts of every array, fits and their statistics."""
import threading

import numpy as np
import pytest

import pinpoint
from conftest import BACKGROUND, INTENSITY, SIGMA, poisson_rois, true_xyibg

CALIBRATION = [1.3, -0.2, 0.5, 0.05, 1.3, 0.2, 0.5, -0.05]  # x then y: sigma0, gamma, d, A


def make(kind, roisize, cuda):
    if kind == "xyi":
        return pinpoint.gauss_xyi(roisize, SIGMA, cuda)
    if kind == "xyibg":
        return pinpoint.gauss_xyibg(roisize, SIGMA, cuda)
    if kind == "xyibgsigma":
        return pinpoint.gauss_xyibgsigma(roisize, 1.0, cuda)
    return pinpoint.gauss_xyzibg(roisize, CALIBRATION, cuda)


def theta_for(kind, base):
    """XYIBg vectors turned into the PSF's parameter order (XYI drops bg, XYZIBg adds z = 0.1,
    XYIBgSigma adds sigma = SIGMA)."""
    if kind == "xyi":
        return base[:, :3], base[:, 3:]
    if kind == "xyzibg":
        return np.insert(base, 2, 0.1, axis=1), None
    if kind == "xyibgsigma":
        return np.insert(base, 4, SIGMA, axis=1), None
    return base, None


@pytest.mark.parametrize("kind, theta_format, num_constants", [
    ("xyi", "x,y,I", 1), ("xyibg", "x,y,I,bg", 0), ("xyzibg", "x,y,z,I,bg", 0),
    ("xyibgsigma", "x,y,I,bg,sigma", 0)])
def test_sizes_and_theta_format(kind, theta_format, num_constants, cuda):
    with make(kind, 11, cuda) as psf:
        assert psf.theta_format == theta_format
        assert psf.theta_names == theta_format.split(",")
        assert psf.theta_size == len(psf.theta_names)
        assert psf.num_constants == num_constants
        assert psf.sample_count == 121 and psf.sample_index_dims == 2
        assert psf.index("I") == theta_format.split(",").index("I")


def test_expected_image_is_symmetric_and_holds_almost_all_photons(xyibg):
    ev, = xyibg.expected_value([[4, 4, 1000, 0]])
    np.testing.assert_allclose(ev, ev[::-1, :], rtol=1e-5)
    np.testing.assert_allclose(ev, ev.T, rtol=1e-5)
    assert 990 < ev.sum() < 1000
    assert ev.argmax() == 4 * 9 + 4


def test_xyi_constant_is_the_background_of_its_spot(cuda):
    with pinpoint.gauss_xyi(9, SIGMA, cuda) as psf:
        ev = psf.expected_value([[4, 4, 500], [4, 4, 500]], constants=[2.0, 7.5])
    np.testing.assert_allclose(ev[1] - ev[0], 5.5, rtol=1e-5)


@pytest.mark.parametrize("kind", ["xyi", "xyibg", "xyzibg", "xyibgsigma"])
def test_derivatives_match_finite_differences_of_the_expected_image(kind, cuda, rng):
    with make(kind, 9, cuda) as psf:
        theta, constants = theta_for(kind, true_xyibg(rng, 3, 9))
        deriv, ev = psf.derivatives(theta, constants)
        np.testing.assert_array_equal(ev, psf.expected_value(theta, constants))
        for k in range(psf.theta_size):
            step = 1e-2 * max(1.0, abs(float(theta[0, k])))
            up, down = theta.astype(np.float64), theta.astype(np.float64)
            up[:, k] += step
            down[:, k] -= step
            numeric = (psf.expected_value(up, constants).astype(np.float64)
                       - psf.expected_value(down, constants)) / (2 * step)
            np.testing.assert_allclose(deriv[:, k], numeric, rtol=2e-2, atol=2e-2 * np.abs(
                numeric).max(), err_msg=psf.theta_names[k])


@pytest.mark.parametrize("kind", ["xyi", "xyibg", "xyzibg", "xyibgsigma"])
def test_fisher_matrix_is_the_poisson_information_of_the_derivatives(kind, cuda, rng):
    with make(kind, 9, cuda) as psf:
        theta, constants = theta_for(kind, true_xyibg(rng, 4, 9))
        deriv, ev = psf.derivatives(theta, constants)
        d = deriv.reshape(4, psf.theta_size, -1).astype(np.float64)
        expected = np.einsum("sip,sjp->sij", d / ev.reshape(4, 1, -1), d)
        fisher = psf.fisher_matrix(theta, constants)
        # Compared as correlations: the x-y terms nearly cancel, so their float32 sums carry an
        # error relative to the diagonal, not to themselves.
        scale = np.sqrt(np.einsum("sii->si", expected))
        scale = scale[:, :, None] * scale[:, None, :]
        np.testing.assert_allclose(fisher / scale, expected / scale, rtol=0, atol=1e-5)


@pytest.mark.parametrize("kind", ["xyi", "xyibg", "xyzibg", "xyibgsigma"])
def test_host_and_device_paths_agree(kind, rng):
    with make(kind, 9, False) as host, make(kind, 9, True) as device:
        theta, constants = theta_for(kind, true_xyibg(rng, 50, 9))
        samples = poisson_rois(rng, host, theta, constants)
        for op in ("expected_value", "fisher_matrix"):
            np.testing.assert_allclose(getattr(device, op)(theta, constants),
                                       getattr(host, op)(theta, constants), rtol=1e-5, atol=1e-6)
        a, b = host.mle(samples, constants=constants), device.mle(samples, constants=constants)
        for field in ("estimate", "crlb", "log_likelihood"):
            np.testing.assert_allclose(b[field], a[field], rtol=1e-3, err_msg=field)
        assert np.mean(a["iterations"] == b["iterations"]) > 0.9


def test_noise_free_spots_are_recovered_exactly(xyibg, rng):
    theta = true_xyibg(rng, 20, 9)
    rois = xyibg.expected_value(theta)
    fits = xyibg.mle(rois)
    np.testing.assert_allclose(fits["estimate"], theta, rtol=1e-3, atol=1e-3)
    assert np.all(fits["iterations"] < 30)
    assert np.all(fits["status"] == pinpoint.FitStatus.CONVERGED)
    # The reported start is the library's: centroid, 0.9 of the sum, a tenth of the mean pixel.
    total = rois.sum((1, 2))
    rows, cols = np.indices((9, 9))
    start = np.stack([(rois * cols).sum((1, 2)) / total, (rois * rows).sum((1, 2)) / total,
                      0.9 * total, 0.1 * total / 81], axis=1)
    np.testing.assert_allclose(fits["initial"], start, rtol=1e-5)


def test_records_are_the_library_layout_with_a_status(xyibg):
    fits = xyibg.mle(np.ones((2, 9, 9)), roipos=[[3, 4], [50, 60]])
    assert fits.dtype == pinpoint.fit_result_dtype(4) and fits.dtype.itemsize == 4 * (3 * 4 + 6)
    assert fits.dtype.names[-1] == "status"
    np.testing.assert_array_equal(fits["roi_position"], [[3, 4], [50, 60]])


# A dim spot in a 6 x 6 ROI (sigma 2.75) whose fitted intensity runs away towards infinity under
# undamped steps (damped ones that lower the likelihood are taken back).
RUNAWAY = np.array([0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], np.float32)


@pytest.mark.parametrize("case", ["converged", "iteration limit", "at limit", "runaway"])
def test_status_says_how_each_fit_ended(case, cuda, rng):
    if case == "runaway":
        with pinpoint.gauss_xyibg(6, 2.75, cuda) as psf:
            fits = psf.mle(RUNAWAY.reshape(1, 6, 6), lev_mar_lambda=0)
        assert fits["status"][0] == pinpoint.FitStatus.NON_FINITE
        assert np.all(np.isfinite(fits["estimate"])), "the last finite vector is kept"
        # The library's pivot tolerance: this Fisher matrix is numerically singular.
        assert np.all(np.isinf(fits["crlb"]))
        return
    with pinpoint.gauss_xyibg(9, SIGMA, cuda) as psf:
        theta = np.array([[0.5 if case == "at limit" else 4.2, 3.9, INTENSITY, BACKGROUND]],
                         np.float32)
        fits = psf.mle(poisson_rois(rng, psf, theta),
                       max_iterations=2 if case == "iteration limit" else 30)
    expected = {"converged": pinpoint.FitStatus.CONVERGED,
                "iteration limit": pinpoint.FitStatus.ITERATION_LIMIT,
                "at limit": pinpoint.FitStatus.AT_LIMIT}[case]
    assert fits["status"][0] == expected
    if case == "at limit":
        assert fits["estimate"][0, 0] == 2.0


def test_fit_precision_reaches_the_cramer_rao_bound(xyibg, rng):
    n = 2000
    theta = true_xyibg(rng, n, 9)
    fits = xyibg.mle(poisson_rois(rng, xyibg, theta))
    error = fits["estimate"] - theta
    crlb = fits["crlb"].mean(axis=0)
    # The sample standard deviation of n draws is within 5 of its standard errors,
    # sigma / sqrt(2 n), of the true one; the bound itself varies by a few percent across spots.
    tolerance = 5 / np.sqrt(2 * n) + 0.03
    np.testing.assert_allclose(error.std(axis=0), crlb, rtol=tolerance)
    assert np.all(np.abs(error.mean(axis=0)) < 5 * crlb / np.sqrt(n))
    assert np.all(np.isfinite(fits["log_likelihood"]))


def test_log_likelihood_is_that_of_the_estimate(xyibg, rng):
    theta = true_xyibg(rng, 5, 9)
    samples = poisson_rois(rng, xyibg, theta)
    fits = xyibg.mle(samples)
    mu = np.maximum(xyibg.expected_value(fits["estimate"]).astype(np.float64), 1e-8)
    np.testing.assert_allclose(fits["log_likelihood"], (samples * np.log(mu) - mu).sum((1, 2)),
                               rtol=1e-5)
    # The maximum: moving away from the estimate lowers the likelihood.
    moved = fits["estimate"] + [0.05, 0, 0, 0]
    mu = np.maximum(xyibg.expected_value(moved).astype(np.float64), 1e-8)
    assert np.all((samples * np.log(mu) - mu).sum((1, 2)) < fits["log_likelihood"])


def test_given_start_trace_and_iteration_count(xyibg, rng):
    theta = true_xyibg(rng, 10, 9)
    start = (theta + [0.4, -0.3, 200, 1]).astype(np.float32)
    fits, trace = xyibg.mle(poisson_rois(rng, xyibg, theta), initial=start, trace_length=40)
    np.testing.assert_array_equal(fits["initial"], start)
    np.testing.assert_array_equal(trace[:, 0], start)
    for spot, it in zip(trace, fits["iterations"]):
        assert 0 < it < 30
        assert np.all(np.isfinite(spot[:it + 1])) and np.all(np.isnan(spot[it + 1:]))


def test_zero_iterations_return_the_start(xyibg):
    start = [[4.2, 3.9, 900, 3]]
    fits, trace = xyibg.mle(np.ones((1, 9, 9)), initial=start, max_iterations=0, trace_length=3)
    np.testing.assert_array_equal(fits["estimate"], np.float32(start))
    assert fits["iterations"][0] == 0 and np.all(np.isnan(trace))


def test_3d_fit_finds_the_side_of_focus(cuda, rng):
    with make("xyzibg", 11, cuda) as psf:
        base = true_xyibg(rng, 200, 11)
        z = np.where(np.arange(200) % 2, 0.2, -0.2).astype(np.float32)
        theta = np.insert(base, 2, z, axis=1)
        fits = psf.mle(poisson_rois(rng, psf, theta))
    z_fit = fits["estimate"][:, 2]
    assert np.mean(np.sign(z_fit) == np.sign(z)) > 0.95
    assert np.all(np.isfinite(fits["crlb"]))
    # The z error is consistent with its bound (a loose check: a few spots sit near focus).
    assert np.std(z_fit - z) < 2 * fits["crlb"][:, 2].mean()


def test_free_width_fit_measures_sigma(cuda, rng):
    n, sigma = 1000, 1.8
    with pinpoint.gauss_xyibgsigma(11, 1.3, cuda) as psf:
        theta = np.insert(true_xyibg(rng, n, 11), 4, sigma, axis=1)
        fits = psf.mle(poisson_rois(rng, psf, theta), max_iterations=50)
    error = fits["estimate"][:, 4] - sigma
    bound = fits["crlb"][:, 4].mean()
    # The mean of n errors lies within 4 of its standard errors, bound / sqrt(n), of zero; their
    # spread within 5 standard errors, sqrt(2 / n) of it, plus a few percent for the bound's
    # variation across spots.
    assert abs(error.mean()) < 4 * bound / np.sqrt(n)
    assert abs(error.std() / bound - 1) < 5 / np.sqrt(2 * n) + 0.03


@pytest.mark.parametrize("roisize, initial_sigma", [(9, 0.29), (9, 4.6), (4, 2.01), (9, 0),
                                                    (9, float("nan"))])
def test_free_width_psf_refuses_initial_widths_outside_its_range(roisize, initial_sigma):
    with pytest.raises(ValueError, match="initial_sigma"):
        pinpoint.gauss_xyibgsigma(roisize, initial_sigma)


def test_empty_batches(xyibg):
    assert xyibg.expected_value(np.zeros((0, 4))).shape == (0, 9, 9)
    assert xyibg.derivatives(np.zeros((0, 4)))[0].shape == (0, 4, 9, 9)
    assert xyibg.fisher_matrix(np.zeros((0, 4))).shape == (0, 4, 4)
    fits, trace = xyibg.mle(np.zeros((0, 9, 9)), trace_length=2)
    assert fits.shape == (0,) and trace.shape == (0, 2, 4)


def test_crlb_of_a_singular_fisher_matrix_is_infinite(xyibg):
    bounds = xyibg.crlb([[4, 4, 0, 10], [4, 4, 1000, 10]])  # I = 0: x and y carry no information
    assert np.all(np.isinf(bounds[0])) and np.all(np.isfinite(bounds[1]))


def test_one_psf_serves_several_threads_at_once(xyibg, rng):
    theta = true_xyibg(rng, 300, 9)
    samples = poisson_rois(rng, xyibg, theta)
    serial = xyibg.mle(samples)
    results = [None] * 4

    def fit(i):
        results[i] = xyibg.mle(samples)

    threads = [threading.Thread(target=fit, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        for field in serial.dtype.names:
            np.testing.assert_array_equal(r[field], serial[field], err_msg=field)
