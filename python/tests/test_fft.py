"""The library's batched FFTs against numpy.fft."""
import warnings

import numpy as np
import pytest

import pinpoint
from pinpoint import fft


def random_complex(rng, shape):
    return (rng.uniform(-1, 1, shape) + 1j * rng.uniform(-1, 1, shape)).astype(np.complex64)


def tolerance(n):
    # Single-precision FFTs: errors of a few ulps times log2(n) of the sum of |values| (at most
    # n sqrt(2) here); far below a wrong sign, index or scale.
    return 1e-5 * np.sqrt(2) * n


@pytest.mark.parametrize("shape", [(1,), (2,), (7,), (16,), (97,), (3, 12), (2, 4, 31), (5, 1)],
                         ids=str)
def test_1d_matches_numpy(rng, shape):
    x = random_complex(rng, shape)
    n = shape[-1]
    np.testing.assert_allclose(fft.fft(x), np.fft.fft(x), atol=tolerance(n), rtol=0)
    np.testing.assert_allclose(fft.ifft(x), np.fft.ifft(x), atol=tolerance(n) / n, rtol=0)


@pytest.mark.parametrize("shape", [(1, 1), (3, 5), (4, 8), (11, 7), (2, 13, 6), (2, 2, 3, 5)],
                         ids=str)
def test_2d_matches_numpy(rng, shape):
    x = random_complex(rng, shape)
    size = shape[-1] * shape[-2]
    np.testing.assert_allclose(fft.fft2(x), np.fft.fft2(x), atol=tolerance(size), rtol=0)
    np.testing.assert_allclose(fft.ifft2(x), np.fft.ifft2(x), atol=tolerance(size) / size, rtol=0)


def test_impulse_and_round_trip(rng):
    impulse = np.array([1, 0, 0, 0], np.complex64)
    np.testing.assert_array_equal(fft.fft(impulse), np.ones(4))
    np.testing.assert_array_equal(fft.ifft(impulse), np.full(4, 0.25))
    x = random_complex(rng, (4, 30))
    np.testing.assert_allclose(fft.ifft(fft.fft(x)), x, atol=1e-5)
    y = random_complex(rng, (2, 6, 9))
    np.testing.assert_allclose(fft.ifft2(fft.fft2(y)), y, atol=1e-5)


def test_real_and_empty_inputs():
    real = np.arange(6, dtype=np.float64)
    np.testing.assert_allclose(fft.fft(real), np.fft.fft(real), atol=1e-4)
    assert fft.fft(np.zeros((0, 8))).shape == (0, 8)
    assert fft.fft2(np.zeros((3, 0, 4))).shape == (3, 0, 4)


def test_bad_arguments():
    with pytest.raises(TypeError, match="x"):
        fft.fft(None)
    with pytest.raises(ValueError, match="at least 2 dimensions"):
        fft.fft2(np.zeros(4))
    with pytest.raises(TypeError, match="numeric"):
        fft.fft(np.array(["a", "b"]))


def test_library_refuses_negative_counts_with_an_error():
    from pinpoint._native import call
    buffer = np.zeros(8, np.complex64)
    with pytest.raises(pinpoint.Error, match="negative"):
        call("FFT", buffer.ctypes.data, buffer.ctypes.data, -1, 8, 1)
    with pytest.raises(pinpoint.Error, match="null"):
        call("FFT2", None, buffer.ctypes.data, 1, 2, 4, 1)


def test_values_beyond_single_precision_are_refused_not_made_infinite():
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no "overflow encountered in cast" either
        for transform, x in ((fft.fft, np.array([1.0, 1e39])), (fft.fft2, np.full((2, 2), -1e300)),
                             (fft.ifft, np.array([1e39j, 0]))):
            with pytest.raises(ValueError, match="x: values beyond single precision"):
                transform(x)
        # Infinities are values of single precision: they go through (as numpy.fft's do).
        assert np.isinf(fft.fft(np.array([np.inf, 0.0]))).any()
        np.testing.assert_allclose(fft.fft(np.array([3e38, 0.0])), [3e38, 3e38], rtol=1e-6)
