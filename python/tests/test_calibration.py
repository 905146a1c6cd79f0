"""pinpoint.calibrate and the pupil-PSF simulations: a simulated bead stack calibrates (beads found,
width curves through the free-width fits, a spline that pinpoint.io writes and reads back), the
pupil movie's truth, and refused stacks with the library's message."""
import numpy as np
import pytest

import pinpoint


@pytest.fixture(scope="module")
def beads():
    return pinpoint.simulate_beads(12, 96, 96, z_step=50, z_range=(-600, 600), photons=5000,
                                   seed=3)


def curve(axis, z):
    dz = z - axis.gamma
    return axis.sigma0 * np.sqrt(1 + dz ** 2 / axis.d ** 2 + axis.A * dz ** 3 / axis.d ** 2)


def test_bead_stack_and_its_truth(beads):
    stack, truth = beads
    assert stack.shape == (25, 96, 96) and stack.dtype == np.uint16
    assert len(truth) == 25 * 12
    frame0 = truth[:12]
    for k in range(25):
        rows = truth[12 * k:12 * (k + 1)]
        assert np.all(rows["frame"] == k)
        np.testing.assert_array_equal(rows["x"], frame0["x"])
        np.testing.assert_allclose(rows["z"], -0.6 + 0.05 * k, atol=1e-5)
    again, _ = pinpoint.simulate_beads(12, 96, 96, z_step=50, z_range=(-600, 600),
                                       photons=5000, seed=3)
    np.testing.assert_array_equal(stack, again)


def test_calibrate_a_simulated_stack(beads, tmp_path):
    stack, truth = beads
    result = pinpoint.calibrate(stack, z_step=50, offset=100)
    assert result.beads_used == 12
    assert result.rejected == {"border": 0, "overlap": 0, "dim": 0}
    used = result.beads[result.beads["use"] == 0]
    for t in truth[:12]:
        d = np.hypot(used["x"] - t["x"], used["y"] - t["y"])
        assert d.min() < 0.05
    # The curves lie within three deviations of each frame's fits within the Gaussian's z range.
    w = result.widths
    near = np.abs(w["z"]) <= 0.3 + 1e-4
    assert near.sum() == 13
    for axis, name in ((result.calibration.x, "x"), (result.calibration.y, "y")):
        miss = np.abs(w[f"sigma_{name}"][near] - curve(axis, w["z"][near].astype(float)))
        assert np.all(miss <= 3 * w[f"sd_{name}"][near])
    assert result.calibration.x.gamma > 0.1 > -0.1 > result.calibration.y.gamma
    assert 0 < result.residuals["spline"] < result.residuals["gauss"]
    # The spline through pinpoint.io's file and back.
    path = tmp_path / "psf.h5"
    pinpoint.io.save_spline(path, result.spline)
    back = pinpoint.io.load_spline(path)
    np.testing.assert_array_equal(back.coefficients, result.spline.coefficients)
    assert back.z_start == pytest.approx(result.spline.z_start)
    assert back.samples_per_pixel == 2


def test_calibration_localizes_a_pupil_movie_in_z():
    stack, _ = pinpoint.simulate_beads(12, 96, 96, z_step=50, z_range=(-600, 600), photons=5000,
                                       seed=8)
    calibration = pinpoint.calibrate(stack, z_step=50, offset=100).calibration
    movie, truth = pinpoint.simulate(40, 64, 64, psf="pupil", emitters=25, z_range=(-0.25, 0.25),
                                     duty_cycle=0.2, photons=2000, background=10, offset=100,
                                     min_separation=8, border=6, seed=2)
    assert np.all((truth["z"] >= -0.25) & (truth["z"] <= 0.25))
    table = pinpoint.localize(movie, calibration=calibration, camera=pinpoint.Camera(offset=100))
    report = pinpoint.evaluate(table, truth, radius=1.0)
    # The astigmatic Gaussian on a pupil PSF: its bound (about 12 nm here) and a model error of
    # at most tens of nm near focus; the swapped curves (the astigmatism's sign wrong) miss z by
    # about twice its size.
    assert report.recall > 0.9
    assert report.crlb_axial < report.rmse_axial < 0.04
    swapped = pinpoint.Gauss3DCalibration(calibration.y, calibration.x)
    wrong = pinpoint.evaluate(pinpoint.localize(movie, calibration=swapped,
                                                camera=pinpoint.Camera(offset=100)), truth, radius=1.0)
    assert wrong.rmse_axial > 0.1


def test_calibrated_spline_localizes_a_pupil_movie_at_its_bound():
    # Bright beads: the averaged stack's own noise stays below the movie's.
    stack, _ = pinpoint.simulate_beads(16, 96, 96, z_step=50, z_range=(-600, 600), photons=50000,
                                       min_separation=14, seed=3)
    result = pinpoint.calibrate(stack, z_step=50, offset=100)
    movie, truth = pinpoint.simulate(60, 64, 64, psf="pupil", emitters=25, z_range=(-0.4, 0.4),
                                     duty_cycle=0.2, photons=2000, background=10, offset=100,
                                     min_separation=8, border=6, seed=2)
    table = pinpoint.localize(movie, psf=result.spline, camera=pinpoint.Camera(offset=100))
    report = pinpoint.evaluate(table, truth, radius=1.0)
    # About 300 localizations: the RMSE's standard error is about 4 %.
    assert report.jaccard >= 0.95
    assert report.rmse_axial <= 1.2 * report.crlb_axial
    assert report.rmse_lateral <= 1.2 * report.crlb_lateral
    # Intensities: the photons the 13-pixel ROI holds at focus, most of the emitters' 2000.
    assert 1600 < np.median(table["photons"]) < 2000


@pytest.mark.parametrize("case, message", [
    ("flat", "no usable bead in the stack: 0 candidates"),
    ("nan", "pixel (x 9, y 7) of frame 3 is not finite"),
    ("nm as um", "the z step disagrees with the stack"),
])
def test_refused_stacks(beads, case, message):
    stack = beads[0].astype(np.float32)
    z_step = 50
    if case == "flat":
        stack = np.full_like(stack, 110)
    elif case == "nan":
        stack[3, 7, 9] = np.nan
    else:
        z_step = 0.05
    with pytest.raises(pinpoint.Error, match=message.replace("(", r"\(").replace(")", r"\)")):
        pinpoint.calibrate(stack, z_step=z_step, offset=100)
