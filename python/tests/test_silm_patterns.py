"""Pattern-analysis functions of pinpoint.silm against numpy references."""
import numpy as np
import pytest

from pinpoint import silm


@pytest.mark.parametrize("cuda", [False, True], ids=["host", "device"])
def test_dft2d_points(rng, cuda):
    xyI = np.column_stack([rng.uniform(0, 30, (500, 2)), rng.uniform(0, 5, 500)])
    k = rng.uniform(-1, 1, (20, 2))
    got = silm.dft2d_points(xyI, k, cuda=cuda)
    phase = k.astype(np.float32) @ xyI[:, :2].T.astype(np.float32)
    expected = (np.exp(1j * phase) * xyI[:, 2].astype(np.float32)).sum(axis=1)
    np.testing.assert_allclose(got, expected, atol=2e-3)
    np.testing.assert_allclose(silm.dft2d_points(xyI, [[0, 0]], cuda=cuda),
                               [xyI[:, 2].sum()], rtol=1e-6)
    np.testing.assert_allclose(silm.dft2d_points([[1, 0, 2]], [[np.pi / 2, 0]], cuda=cuda), [2j],
                               atol=1e-6)


def test_correlate_phase_and_freq(rng):
    pts = np.column_stack([rng.uniform(0, 20, 300), rng.uniform(0, 3, 300)])
    freqs, phases = np.linspace(0.1, 3, 13), np.linspace(0, 2 * np.pi, 8)
    got = silm.correlate_phase_and_freq(pts, freqs, phases)
    expected = (np.sin(freqs[:, None, None] * pts[:, 0] - phases[None, :, None]) *
                pts[:, 1]).sum(axis=2)
    assert got.shape == (13, 8)
    np.testing.assert_allclose(got, expected, atol=1e-3)
    # A quarter-turn phase correlates with -cos.
    np.testing.assert_allclose(silm.correlate_phase_and_freq([[0.7, 3]], [2.0], [np.pi / 2]),
                               [[-3 * np.cos(1.4)]], atol=1e-5)


def test_project_point_data():
    points = np.array([[0, 9, 1], [2, -4, 10], [4, 100, 100]])
    histograms, shifts = silm.project_point_data(points, 10, 1.0, [0.0])
    np.testing.assert_array_equal(histograms, [[0, 0, 0, 1, 0, 10, 0, 100, 0, 0]])
    np.testing.assert_array_equal(shifts, [3])
    centre, _ = silm.project_point_data(np.tile([3.5, -2, 1.5], (4, 1)), 8, 2.0, [0.3, 2.0])
    np.testing.assert_array_equal(centre[:, 4], [6, 6])
    assert centre.sum() == 12
    empty, empty_shifts = silm.project_point_data(np.zeros((0, 3)), 5, 1.0, [0, 1])
    np.testing.assert_array_equal(empty, np.zeros((2, 5)))
    np.testing.assert_array_equal(empty_shifts, [2, 2])


def test_signal_correlation(rng):
    a, b = rng.uniform(-1, 1, (3, 16)), rng.uniform(-1, 1, (4, 16))
    length = a.shape[1]
    # Circular cross-correlation c[n] = sum_m a[m] b[m + n], scaled by 1 / length^2.
    spectra = np.conj(np.fft.fft(a))[:, None, :] * np.fft.fft(b)[None, :, :]
    c = np.fft.ifft(spectra).real / length ** 2
    expected = (c ** 2).sum(axis=2)
    np.testing.assert_allclose(silm.signal_correlation(a, b), expected, rtol=1e-4)
    np.testing.assert_allclose(silm.signal_correlation(a, b, convolve=True), expected, rtol=1e-4)
    with pytest.raises(ValueError, match="length"):
        silm.signal_correlation(a, b[:, :8])
