"""Spot detection of one frame through the binding."""
import ctypes

import numpy as np
import pytest

import pinpoint
from pinpoint.detect import SpotDetectorConfig, process_frame


def frame_with(shape, pixels, value=1000.0):
    frame = np.zeros(shape, np.float32)
    for x, y in pixels:
        frame[y, x] = value
    return frame


def test_single_bright_pixel():
    frame = frame_with((64, 64), [(20, 30)])
    spots = process_frame(frame, SpotDetectorConfig(1, 9, 5, roisize=7, max_intensity=1e6))
    assert spots.corners.tolist() == [[17, 27]]
    np.testing.assert_allclose(spots.scores, [1000 - 1000 / 81], rtol=1e-6)
    np.testing.assert_array_equal(spots.rois[0], frame[27:34, 17:24])
    assert spots.rois[0, 3, 3] == 1000


def test_raster_order_cap_and_non_square_frame(rng):
    height, width = 40, 70
    frame = rng.uniform(0, 5, (height, width)).astype(np.float32)  # texture below the threshold
    pixels = [(50, 8), (12, 8), (30, 20), (60, 33)]
    for x, y in pixels:
        frame[y, x] = 1000
    config = SpotDetectorConfig(1, 9, 5, roisize=7, min_intensity=100)
    spots = process_frame(frame, config)
    expected = sorted(pixels, key=lambda p: (p[1], p[0]))
    assert spots.corners.tolist() == [[x - 3, y - 3] for x, y in expected]
    for (x, y), roi in zip(expected, spots.rois):
        np.testing.assert_array_equal(roi, frame[y - 3:y + 4, x - 3:x + 4])
    assert np.all(spots.scores > 900)

    first_two = process_frame(frame, config, max_spots=2)
    np.testing.assert_array_equal(first_two.corners, spots.corners[:2])
    np.testing.assert_array_equal(first_two.rois, spots.rois[:2])

    none = process_frame(frame, config, max_spots=0)
    assert none.corners.shape == (0, 2) and none.scores.shape == (0,)
    assert none.rois.shape == (0, 7, 7)


def test_frame_without_spots():
    spots = process_frame(np.zeros((30, 40)), SpotDetectorConfig(3, 9, 5, roisize=5))
    assert len(spots.corners) == 0


def test_config_record_layout():
    config = SpotDetectorConfig(3, 9, 5, 7, 2.5, 100)
    assert ctypes.sizeof(SpotDetectorConfig) == 24
    assert (config.uniform_filter1_size, config.uniform_filter2_size, config.max_filter_size,
            config.roisize, config.min_intensity, config.max_intensity) == (3, 9, 5, 7, 2.5, 100)
    assert "max_filter_size=5" in repr(config)
    assert pinpoint.detect.process_frame is process_frame


@pytest.mark.parametrize("args, exception, name", [
    ((0, 9, 5, 7), ValueError, "uniform_filter1_size"),
    ((3, -1, 5, 7), ValueError, "uniform_filter2_size"),
    ((3, 9, 0, 7), ValueError, "max_filter_size"),
    ((3, 9, 5, 0), ValueError, "roisize"),
    ((3, 9, 5, 7.5), TypeError, "roisize"),
    ((3, 9, 5, 7, float("nan")), ValueError, "min_intensity"),
])
def test_invalid_configurations(args, exception, name):
    with pytest.raises(exception, match=name):
        SpotDetectorConfig(*args)


@pytest.mark.parametrize("frame, kwargs, exception, name", [
    (np.zeros(64), {}, ValueError, "frame"),
    (np.zeros((0, 8)), {}, ValueError, "frame"),
    (np.zeros((8, 8), complex), {}, TypeError, "frame"),
    (np.zeros((8, 8)), dict(max_spots=-1), ValueError, "max_spots"),
    (np.zeros((8, 8)), dict(config=(3, 9, 5, 7)), TypeError, "config"),
])
def test_invalid_arguments(frame, kwargs, exception, name):
    kwargs.setdefault("config", SpotDetectorConfig(3, 9, 5, 7))
    with pytest.raises(exception, match=name):
        process_frame(frame, **kwargs)


@pytest.mark.parametrize("sigma", [1.0, 1.3, 2.0])
def test_measure_sigma_of_a_simulated_movie(sigma):
    offset, gain = 100.0, 2.0
    movie, _ = pinpoint.simulate(20, 96, 96, emitters=30, photons=3000, background=10,
                                 duty_cycle=0.5, sigma=sigma, border=8, offset=offset, gain=gain,
                                 seed=31)
    photons = (movie.astype(np.float32) - offset) / gain
    config = SpotDetectorConfig(3, 11, 7, roisize=11, min_intensity=5)
    measured = pinpoint.detect.measure_sigma(photons, config, max_spots=200)
    # The median of about 200 fits of 3 % each is within a few tenths of a percent of the width;
    # 3 % leaves room for neighbours within a ROI.
    assert measured.fits > 100
    assert abs(measured.sigma - sigma) < 0.03 * sigma


def test_measure_sigma_refusals():
    config = SpotDetectorConfig(3, 11, 7, roisize=11, min_intensity=5)
    with pytest.raises(pinpoint.Error, match="no (isolated )?spots detected"):
        pinpoint.detect.measure_sigma(np.full((2, 32, 32), 10, np.float32), config)
    with pytest.raises(pinpoint.Error, match="roisize must be at least 7"):
        pinpoint.detect.measure_sigma(np.zeros((1, 32, 32)), SpotDetectorConfig(3, 11, 7, 5))
    with pytest.raises(ValueError, match="frames"):
        pinpoint.detect.measure_sigma(np.zeros((0, 32, 32)), config)
    with pytest.raises(ValueError, match="max_spots"):
        pinpoint.detect.measure_sigma(np.zeros((1, 32, 32)), config, max_spots=0)
    with pytest.raises(TypeError, match="config"):
        pinpoint.detect.measure_sigma(np.zeros((1, 32, 32)), None)
