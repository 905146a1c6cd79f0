"""Shared fixtures: seeded random numbers, simulated Poisson spots, the accuracy expected of a
localized movie, and the command-line tool of the host build."""
import os

import numpy as np
import pytest

import pinpoint

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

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


def assert_reaches_the_bound(locs, truth, three_d):
    """A simulated movie's localizations in frame order, nearly all found, with errors at the
    Cramer-Rao bound: about 600 pairs put the squared error's mean within a few percent."""
    assert np.all(np.diff(locs["frame"]) >= 0)
    report = pinpoint.evaluate(locs, truth, radius=2.0)
    assert report.jaccard >= 0.9
    assert report.rmse_lateral <= 1.3 * report.crlb_lateral
    if three_d:
        assert report.rmse_axial <= 1.3 * report.crlb_axial


def cli_program():
    """The command-line tool of the host build (scripts/test.sh builds it before these tests)."""
    path = os.environ.get("PINPOINT_PROGRAM",
                          os.path.join(ROOT, "build", "host", "apps", "pinpoint", "pinpoint"))
    if not os.access(path, os.X_OK):
        pytest.skip(f"the pinpoint program is not built ({path})")
    return path
