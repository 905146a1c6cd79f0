"""Bad arguments are refused in Python, with the argument's name, before reaching the library."""
import numpy as np
import pytest

import pinpoint
from pinpoint import _native, _validate as check, gauss2d

R = 7
ROIS = np.ones((2, R, R), np.float32)
THETA = np.tile(np.float32([3, 3, 100, 1]), (2, 1))


@pytest.fixture(scope="module")
def psfs():
    with pinpoint.gauss_xyibg(R, 1.3) as xyibg, pinpoint.gauss_xyi(R, 1.3) as xyi:
        yield {"xyibg": xyibg, "xyi": xyi}


PSF_CASES = [
    # (psf, method, kwargs, exception, argument name)
    ("xyibg", "expected_value", dict(theta=np.ones((2, 3))), ValueError, "theta"),
    ("xyibg", "expected_value", dict(theta=np.ones(4)), ValueError, "theta"),
    ("xyibg", "expected_value", dict(theta=THETA.astype(complex)), TypeError, "theta"),
    ("xyibg", "expected_value", dict(theta=[["a", "b", "c", "d"]]), TypeError, "theta"),
    ("xyibg", "expected_value", dict(theta=None), TypeError, "theta"),
    ("xyibg", "expected_value", dict(theta=THETA, constants=np.ones((2, 1))), ValueError,
     "constants"),
    ("xyibg", "expected_value", dict(theta=THETA, roipos=np.zeros((3, 2), np.int32)), ValueError,
     "roipos"),
    ("xyibg", "expected_value", dict(theta=THETA, roipos=np.zeros((2, 2)) + 0.5), TypeError,
     "roipos"),
    ("xyi", "expected_value", dict(theta=THETA[:, :3]), TypeError, "constants"),
    ("xyi", "expected_value", dict(theta=THETA[:, :3], constants=np.ones(3)), ValueError,
     "constants"),
    ("xyibg", "mle", dict(samples=np.ones((2, R, R + 1))), ValueError, "samples"),
    ("xyibg", "mle", dict(samples=np.ones((R, R))), ValueError, "samples"),
    ("xyibg", "mle", dict(samples=ROIS, initial=THETA[:1]), ValueError, "initial"),
    ("xyibg", "mle", dict(samples=ROIS, max_iterations=2.5), TypeError, "max_iterations"),
    ("xyibg", "mle", dict(samples=ROIS, max_iterations=True), TypeError, "max_iterations"),
    ("xyibg", "mle", dict(samples=ROIS, lev_mar_lambda=-1), ValueError, "lev_mar_lambda"),
    ("xyibg", "mle", dict(samples=ROIS, lev_mar_lambda=float("nan")), ValueError,
     "lev_mar_lambda"),
    ("xyibg", "mle", dict(samples=ROIS, trace_length=-1), ValueError, "trace_length"),
    ("xyibg", "mle", dict(samples=ROIS, max_iterations=2**31), ValueError, "max_iterations"),
    ("xyibg", "mle", dict(samples=np.ones((2, R, R), bool)), TypeError, "samples"),
    # values that pass in double precision but not as the float32 or int32 the library receives
    ("xyibg", "mle", dict(samples=ROIS, lev_mar_lambda=1e39), ValueError, "lev_mar_lambda"),
    ("xyibg", "mle", dict(samples=np.full((2, R, R), 1e39)), ValueError, "samples"),
    ("xyibg", "mle", dict(samples=ROIS, initial=np.full((2, 4), -1e39)), ValueError, "initial"),
    ("xyibg", "expected_value", dict(theta=THETA.astype(float) * [1, 1, 1e37, 1]), ValueError,
     "theta"),
    ("xyi", "expected_value", dict(theta=THETA[:, :3], constants=[1e39, 1]), ValueError,
     "constants"),
    ("xyibg", "expected_value", dict(theta=THETA, roipos=np.full((2, 2), 2**32, np.int64)),
     ValueError, "roipos"),
    ("xyibg", "expected_value", dict(theta=THETA, roipos=np.full((2, 2), 2**31, np.uint32)),
     ValueError, "roipos"),
    # the iteration limit
    ("xyibg", "mle", dict(samples=ROIS, max_iterations=pinpoint.MAX_ITERATIONS + 1), ValueError,
     "max_iterations"),
    ("xyibg", "mle", dict(samples=ROIS, max_iterations=-2**31 - 1), ValueError, "max_iterations"),
]


@pytest.mark.parametrize("psf, method, kwargs, error, name", PSF_CASES)
def test_psf_arguments(psfs, psf, method, kwargs, error, name):
    with pytest.raises(error, match=f"^{name}:"):
        getattr(psfs[psf], method)(**kwargs)


def test_counts_beyond_32_bits_are_refused_without_allocating(psfs):
    huge = np.broadcast_to(np.float32(1), (2**31 // (R * R) + 1, R, R))  # no memory behind it
    with pytest.raises(ValueError, match="^samples:.*32-bit"):
        psfs["xyibg"].mle(huge)


def _calibration_with(field, value):
    """A calibration whose x axis has `value` in `field`, stored as the float32 it becomes."""
    calibration = pinpoint.Gauss3DCalibration.from_values([1.3, 0, 0.5, 0, 1.3, 0, 0.5, 0])
    setattr(calibration.x, field, value)
    return calibration


FACTORY_CASES = [
    (pinpoint.gauss_xyibg, (0, 1.3), ValueError, "roisize"),
    (pinpoint.gauss_xyibg, (7.0, 1.3), TypeError, "roisize"),
    (pinpoint.gauss_xyibg, (7, 0.0), ValueError, "sigma"),
    (pinpoint.gauss_xyibg, (7, float("inf")), ValueError, "sigma"),
    (pinpoint.gauss_xyibg, (7, "1.3"), TypeError, "sigma"),
    (pinpoint.gauss_xyi, (7, 1.3, 1), TypeError, "cuda"),
    (pinpoint.gauss_xyzibg, (7, [1.3] * 7), ValueError, "calibration"),
    (pinpoint.gauss_xyzibg, (7, [1.3, 0, 0, 0, 1.3, 0, 0.5, 0]), ValueError, "calibration"),
    (pinpoint.gauss_xyzibg, (7, [1.3, 0, float("nan"), 0, 1.3, 0, 0.5, 0]), ValueError,
     "calibration"),
    (pinpoint.gauss_xyibg, (9, 1e-46), ValueError, "sigma"),  # 0 in single precision
    (pinpoint.gauss_xyibg, (9, 1e39), ValueError, "sigma"),  # infinite in single precision
    (pinpoint.gauss_xyi, (9, np.float64(-1e-46)), ValueError, "sigma"),
    (pinpoint.gauss_xyzibg, (7, [1.3, 0, 0.5, 0, 1.3, 0, 1e39, 0]), ValueError, "calibration"),
    (pinpoint.gauss_xyzibg, (7, [1e-46, 0, 0.5, 0, 1.3, 0, 0.5, 0]), ValueError, "calibration"),
    (pinpoint.gauss_xyzibg, (7, _calibration_with("sigma0", 1e39)), ValueError, "calibration"),
    (pinpoint.gauss_xyzibg, (7, _calibration_with("d", 1e39)), ValueError, "calibration"),
]


@pytest.mark.parametrize("factory, args, error, name", FACTORY_CASES)
def test_factory_arguments(factory, args, error, name):
    with pytest.raises(error, match=f"^{name}:"):
        factory(*args)


GAUSS2D_CASES = [
    (gauss2d.compute_mle, dict(images=np.ones((2, R, R - 1)), sigma=1.3), ValueError, "images"),
    (gauss2d.compute_mle, dict(images=np.ones((2, 0, 0)), sigma=1.3), ValueError, "images"),
    (gauss2d.compute_mle, dict(images=ROIS, sigma=-1), ValueError, "sigma"),
    (gauss2d.compute_mle, dict(images=ROIS, sigma=1.3, initial=np.ones((2, 5))), ValueError,
     "initial"),
    (gauss2d.compute_mle, dict(images=ROIS, sigma=1.3, initial=np.ones((3, 4))), ValueError,
     "initial"),
    (gauss2d.compute_mle, dict(images=ROIS, sigma=1.3, cuda="yes"), TypeError, "cuda"),
    (gauss2d.compute_mle, dict(images=ROIS, sigma=1.3, trace_length=-2), ValueError,
     "trace_length"),
    (gauss2d.fisher_matrix, dict(theta=np.ones((2, 3)), sigma=1.3, roisize=R), ValueError,
     "theta"),
    (gauss2d.fisher_matrix, dict(theta=THETA, sigma=1.3, roisize=-R), ValueError, "roisize"),
    (gauss2d.draw, dict(image=np.zeros((8, 8), np.float32), spots=np.ones((1, 5))), TypeError,
     "image"),
    (gauss2d.draw, dict(image=np.zeros((8, 16))[:, ::2], spots=np.ones((1, 5))), ValueError,
     "image"),
    (gauss2d.draw, dict(image=[[0.0]], spots=np.ones((1, 5))), TypeError, "image"),
    (gauss2d.draw, dict(image=np.zeros((8, 8)), spots=np.ones((1, 4))), ValueError, "spots"),
    (gauss2d.estimate_intensity_bg, dict(images=ROIS, positions=np.ones((1, 2)), sigma=1.3),
     ValueError, "positions"),
    (gauss2d.estimate_intensity_bg, dict(images=ROIS, positions=np.ones((2, 2)), sigma=1.3,
                                         max_iterations=None), TypeError, "max_iterations"),
    (gauss2d.intensity_bg_crlb, dict(theta=np.ones((2, 2)), sigma=1.3, roisize=R), ValueError,
     "theta"),
    (gauss2d.compute_mle, dict(images=ROIS, sigma=1e-46), ValueError, "sigma"),
    (gauss2d.fisher_matrix, dict(theta=THETA, sigma=4e38, roisize=R), ValueError, "sigma"),
    (gauss2d.draw, dict(image=np.zeros((8, 8)), spots=np.ones((1, 5)), add_sigma=-1e39),
     ValueError, "add_sigma"),
    (gauss2d.draw, dict(image=np.zeros((8, 8)), spots=[[4, 4, 1, 1, 1e39]]), ValueError,
     "spots"),
    (gauss2d.compute_mle, dict(images=ROIS, sigma=1.3, max_iterations=pinpoint.MAX_ITERATIONS + 1),
     ValueError, "max_iterations"),
    (gauss2d.estimate_intensity_bg, dict(images=ROIS, positions=np.ones((2, 2)), sigma=1.3,
                                         max_iterations=2**31 - 1), ValueError, "max_iterations"),
]


@pytest.mark.parametrize("function, kwargs, error, name", GAUSS2D_CASES)
def test_gauss2d_arguments(function, kwargs, error, name):
    with pytest.raises(error, match=f"^{name}:"):
        function(**kwargs)


def test_read_only_draw_target_is_refused():
    image = np.zeros((8, 8))
    image.flags.writeable = False
    with pytest.raises(ValueError, match="^image:.*writeable"):
        gauss2d.draw(image, [[4, 4, 1, 1, 100]])


def test_non_contiguous_inputs_are_copied_not_refused(psfs):
    theta = np.zeros((2, 8), np.float64)
    theta[:, ::2] = THETA
    np.testing.assert_array_equal(psfs["xyibg"].expected_value(theta[:, ::2]),
                                  psfs["xyibg"].expected_value(THETA))


@pytest.mark.parametrize("value, passed", [
    (1.3, float(np.float32(1.3))),  # what the library receives, not the double
    (1e-45, float(np.float32(1e-45))),  # the smallest positive single, still positive
    (np.float32(2.5), 2.5),
    (3.4028235e38, float(np.finfo(np.float32).max)),  # rounds to the largest single
])
def test_numbers_are_checked_and_returned_as_the_single_precision_value_passed(value, passed):
    assert check.real("sigma", value, positive=True) == passed


def test_in_range_arrays_of_any_width_convert_unchanged():
    theta = np.array([[3, 3, 3e38, np.inf], [3, 3, -np.inf, np.nan]])  # non-finite input stays
    converted = check.input_array("theta", theta, (None, 4))
    np.testing.assert_array_equal(converted, theta.astype(np.float32))
    roipos = check.input_array("roipos", np.array([[-2**31, 2**31 - 1]]), (None, 2), np.int32)
    np.testing.assert_array_equal(roipos, [[-2**31, 2**31 - 1]])


def test_the_iteration_limit_is_the_library_s():
    with pytest.raises(pinpoint.Error, match=f"exceeds the limit of {pinpoint.MAX_ITERATIONS}$"):
        _native.call("Gauss2D_ComputeMLE", ROIS.ctypes.data,
                     np.zeros(2, pinpoint.ESTIMATION_RESULT4).ctypes.data, 2, None, 1.3, R,
                     pinpoint.MAX_ITERATIONS + 1, 0.1, False, None, 0)
    fits = gauss2d.compute_mle(ROIS, 1.3, max_iterations=pinpoint.MAX_ITERATIONS)
    assert np.all(fits["iterations"] <= pinpoint.MAX_ITERATIONS)


SIMULATOR_CASES = [
    (dict(photons=1e39), "photons"),
    (dict(gain=1e-46), "gain"),  # 0 in single precision
    (dict(emitters=[[4, 4], [1e39, 4]]), "emitters"),
    (dict(calibration=_calibration_with("sigma0", 1e39)), "calibration"),
    (dict(calibration=_calibration_with("d", 0.0)), "calibration"),
]


@pytest.mark.parametrize("kwargs, name", SIMULATOR_CASES)
def test_simulator_arguments_in_single_precision(kwargs, name):
    with pytest.raises(ValueError, match=f"^{name}:"):
        pinpoint.MovieSimulator(16, 16, **kwargs)


@pytest.mark.parametrize("kwargs, name", [
    (dict(sigma=1e-46), "sigma"),
    (dict(calibration=_calibration_with("sigma0", 1e39)), "calibration"),
    (dict(calibration=[1.3, 0, 0.5, 0, 1.3, 0, 0.0, 0]), "calibration"),
])
def test_queue_arguments_in_single_precision(kwargs, name):
    detector = pinpoint.detect.SpotDetectorConfig(3, 9, 5, 7)
    with pytest.raises(ValueError, match=f"^{name}:"):
        pinpoint.Queue(16, 16, detector=detector, **kwargs)


SILM_FRAMES = np.ones((2, 4, R, R), np.float32)
SILM_PATTERNS = np.tile(np.float32([1.0, 0.0, 0.5, 0.0, 0.25]), (4, 1))  # kx, ky, depth, phase, relint


@pytest.mark.parametrize("kwargs, name", [
    (dict(max_iterations=pinpoint.MAX_ITERATIONS + 1), "max_iterations"),
    (dict(sigma=1e-46), "sigma"),
    (dict(lev_mar_lambda=1e39), "lev_mar_lambda"),
])
def test_silm_fit_arguments_in_single_precision_and_the_iteration_limit(kwargs, name):
    with pytest.raises(ValueError, match=f"^{name}:"):
        pinpoint.silm.compute_mle(SILM_FRAMES, SILM_PATTERNS, **{"sigma": 1.3, **kwargs})
