"""Shared fixtures: seeded random numbers and simulated Poisson spots."""
import numpy as np
import pytest

import pinpoint

# Realistic spots: 2000 photons on 10 photons per pixel, PSF width 1.3 pixels.
SIGMA = 1.3
INTENSITY = 2000.0
BACKGROUND = 10.0


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


def true_xyibg(rng, n, roisize):
    """n parameter vectors (x, y, I, bg) within a pixel of the ROI centre."""
    centre = (roisize - 1) / 2
    theta = np.empty((n, 4), np.float32)
    theta[:, :2] = centre + rng.uniform(-1, 1, (n, 2))
    theta[:, 2] = INTENSITY
    theta[:, 3] = BACKGROUND
    return theta


def poisson_rois(rng, psf, theta, constants=None):
    """Poisson samples of the PSF's expected images at theta."""
    return rng.poisson(psf.expected_value(theta, constants)).astype(np.float32)


@pytest.fixture(params=[False, True], ids=["host", "device"])
def cuda(request):
    return request.param


@pytest.fixture
def xyibg(cuda):
    with pinpoint.gauss_xyibg(9, SIGMA, cuda=cuda) as psf:
        yield psf
