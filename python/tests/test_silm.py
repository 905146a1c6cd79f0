"""The structured-illumination functions through the binding."""
import numpy as np
import pytest

import pinpoint
from pinpoint import gauss2d, silm
from conftest import SIGMA

ROISIZE = 9


def phase_steps(k=2.5, depth=0.9):
    """Four patterns: phases 0 and pi along x, then along y, a quarter of the excitation each."""
    return np.array([(k, 0, depth, 0, 0.25), (k, 0, depth, np.pi, 0.25),
                     (0, k, depth, 0, 0.25), (0, k, depth, np.pi, 0.25)], np.float32)


def simulate(rng, n, frames, patterns):
    """Spots within a pixel of the ROI centre (2000 photons per cycle, 2 per pixel and frame),
    drawn from the library's expected frames with the ROI at the frame origin."""
    theta = np.empty((n, 4), np.float32)
    theta[:, :2] = (ROISIZE - 1) / 2 + rng.uniform(-1, 1, (n, 2))
    theta[:, 2] = 2000
    theta[:, 3] = 2.0 * len(patterns)
    starts = rng.integers(0, len(patterns), n).astype(np.int32)
    _, expected = silm.fisher_matrix(theta, patterns, frames, SIGMA, ROISIZE, starts,
                                     expected_images=True)
    return theta, starts, rng.poisson(expected).astype(np.float32)


def test_patterns_as_records_or_five_columns():
    columns = phase_steps()
    records = silm.modulation(columns)
    assert records.dtype == silm.MODULATION and records.shape == (4,)
    np.testing.assert_array_equal(records["phase"], columns[:, 3])
    np.testing.assert_array_equal(silm.modulation(records), records)
    with pytest.raises(ValueError, match="modulation"):
        silm.modulation(np.zeros((4, 4)))
    with pytest.raises(ValueError, match="relint"):
        silm.modulation(np.zeros(3, [("kx", "f4"), ("ky", "f4"), ("depth", "f4"),
                                     ("phase", "f4")]))


def test_fits_reach_their_bounds_on_host_and_device(rng):
    patterns = phase_steps()
    theta, starts, frames = simulate(rng, 300, 8, patterns)
    host = silm.compute_mle(frames, patterns, SIGMA, starts)
    device = silm.compute_mle(frames, silm.modulation(patterns), SIGMA, starts, cuda=True)
    for field in ("estimate", "initial", "crlb", "iterations"):
        np.testing.assert_allclose(device[field], host[field], rtol=1e-5, atol=1e-6)
    assert host.dtype == pinpoint.ESTIMATION_RESULT4
    error = host["estimate"] - theta
    assert np.all(np.abs(error[:, :2]) < 6 * host["crlb"][:, :2])
    # The records' bounds are those of the Fisher matrix at the estimate.
    fisher = silm.fisher_matrix(host["estimate"], patterns, 8, SIGMA, ROISIZE, starts)
    np.testing.assert_allclose(host["crlb"], pinpoint.crlb_from_fisher(fisher), rtol=1e-3)


def test_relint_of_one_per_pattern_starts_at_the_emitter_s_intensity(rng):
    # Each frame lit with the full excitation: the summed frames show the emitter four times over
    # (the phases 0 and pi cancel), and the start divides that out.
    patterns = phase_steps()
    patterns[:, 4] = 1
    theta, starts, frames = simulate(rng, 300, 4, patterns)
    fits = silm.compute_mle(frames, patterns, SIGMA, starts)
    summed = gauss2d.compute_mle(frames.sum(axis=1), SIGMA, max_iterations=10)
    np.testing.assert_allclose(fits["initial"][:, 2], summed["estimate"][:, 2] / 4, rtol=1e-5)
    error = fits["estimate"] - theta
    assert np.all(np.abs(error[:, :2]) < 6 * fits["crlb"][:, :2])


def test_one_plain_pattern_fits_as_the_gaussian(rng):
    with pinpoint.gauss_xyibg(ROISIZE, SIGMA) as psf:
        theta = np.array([[4.2, 3.9, 1500, 6], [3.6, 4.7, 900, 3]], np.float32)
        rois = rng.poisson(psf.expected_value(theta)).astype(np.float32)
    plain = [(1.0, 0.5, 0.0, 0.3, 1.0)]
    fits = silm.compute_mle(rois[:, None], plain, SIGMA, max_iterations=100)
    gauss = gauss2d.compute_mle(rois, SIGMA, max_iterations=100)
    np.testing.assert_allclose(fits["estimate"][:, :2], gauss["estimate"][:, :2], atol=2e-4)


def test_given_start_and_traces(rng):
    patterns = phase_steps()
    theta, starts, frames = simulate(rng, 5, 4, patterns)
    start = theta + np.float32([0.2, -0.2, 300, 1])
    results, traces = silm.compute_mle(frames, patterns, SIGMA, starts, initial=start,
                                       trace_length=40)
    np.testing.assert_array_equal(results["initial"], start)
    np.testing.assert_array_equal(traces[:, 0], start)
    for trace, it in zip(traces, results["iterations"]):
        assert np.all(np.isfinite(trace[:it + 1])) and np.all(np.isnan(trace[it + 1:]))


def test_background_images():
    images = silm.background_matrix([0.0, 1.0, 2.0, 3.0, 4.0], 6, 4, 1.2, 1.3, 0.0)
    assert images.shape == (5, 4, 6)
    np.testing.assert_allclose(images, 0.2, rtol=1e-6)
    images = silm.background_matrix([0.5, 2.0, 1.0, 3.0], 6, 4, 1.2, 1.3, 0.8)
    # Patterns 0 and 1 vary along columns only, 2 and 3 along rows only.
    assert np.all(np.ptp(images[:2], axis=1) == 0) and np.all(np.ptp(images[:2], axis=2) > 0)
    assert np.all(np.ptp(images[2:], axis=2) == 0) and np.all(np.ptp(images[2:], axis=1) > 0)


def test_on_off_with_plain_patterns_predicts_the_gaussian_intensity(rng):
    patterns = [(1.0, 0.0, 0.0, 0.0, 1.0), (0.0, 1.0, 0.0, 1.0, 1.0)]
    theta, starts, frames = simulate(rng, 4, 6, phase_steps())
    host = silm.on_off_prob(frames, patterns, theta, SIGMA, starts % 2)
    device = silm.on_off_prob(frames, patterns, theta, SIGMA, starts % 2, cuda=True)
    assert host.ibg.shape == (4, 6, 2) and host.expected_intensities.shape == (4, 6)
    np.testing.assert_array_equal(host.expected_intensities,
                                  np.repeat(theta[:, 2:3], 6, axis=1))
    for h, d in zip(host, device):
        np.testing.assert_allclose(d, h, rtol=1e-5)
    assert np.all(host.crlb_variance > 0)


def test_bad_arguments():
    patterns = phase_steps()
    frames = np.ones((2, 4, ROISIZE, ROISIZE), np.float32)
    with pytest.raises(pinpoint.Error, match="startPatterns\\[1\\] = -1 is negative"):
        silm.compute_mle(frames, patterns, SIGMA, [0, -1])
    with pytest.raises(pinpoint.Error, match="outside \\[0, 4\\)"):
        silm.on_off_prob(frames, patterns, np.ones((2, 4)), SIGMA, [0, 4])
    with pytest.raises(ValueError, match="start_patterns"):
        silm.compute_mle(frames, patterns, SIGMA, [0, 1, 2])
    with pytest.raises(ValueError, match="modulation"):
        silm.compute_mle(frames, np.tile(patterns, (3, 1, 1)), SIGMA)
    with pytest.raises(ValueError, match="phases"):
        silm.background_matrix([], 4, 4, 1.0, 1.0, 0.5)
