"""The movie simulator and the ground-truth evaluation through the binding."""
import numpy as np
import pytest

import pinpoint


def test_movie_shape_truth_and_determinism():
    options = dict(emitters=30, duty_cycle=0.2, mean_on_frames=3, seed=7)
    movie, truth = pinpoint.simulate(12, 40, 32, **options)
    again, truth_again = pinpoint.simulate(12, 40, 32, **options)
    other, _ = pinpoint.simulate(12, 40, 32, **dict(options, seed=8))
    assert movie.shape == (12, 32, 40) and movie.dtype == np.uint16
    assert truth.dtype == pinpoint.TRUTH_DTYPE
    np.testing.assert_array_equal(movie, again)
    np.testing.assert_array_equal(truth, truth_again)
    assert not np.array_equal(movie, other)
    assert np.all(np.diff(truth["frame"]) >= 0) and truth["frame"].max() <= 11
    # Every truth record is one of the emitters, at least `border` (4) pixels inside the frame.
    with pinpoint.MovieSimulator(40, 32, **options) as sim:
        emitters = sim.emitters
        frames = list(sim.frames(12))
        assert sim.frame_number == 12
    assert np.all((emitters[:, 0] >= 4) & (emitters[:, 0] <= 35))
    assert np.all((emitters[:, 1] >= 4) & (emitters[:, 1] <= 27))
    np.testing.assert_array_equal(np.stack([f for f, _ in frames]), movie)
    for t in truth:
        assert np.any((emitters[:, 0] == t["x"]) & (emitters[:, 1] == t["y"]))


def test_given_emitters_and_camera_mean():
    # One emitter always on at a given position; ideal camera apart from offset and gain.
    movie, truth = pinpoint.simulate(200, 24, 24, emitters=[[11.0, 12.5]], duty_cycle=1.0,
                                     photons=2000, background=4, offset=100, gain=2, seed=3)
    assert len(truth) == 200 and np.all(truth["x"] == 11.0) and np.all(truth["y"] == 12.5)
    photons = (movie.astype(np.float64) - 100) / 2
    mean = photons.mean(axis=0)
    # Mean counts per frame: background everywhere plus nearly all 2000 photons; the sum of a
    # frame's photons has variance about its mean, over 200 frames.
    total = 24 * 24 * 4 + 2000
    assert abs(photons.sum(axis=(1, 2)).mean() - total) < 5 * np.sqrt(total / 200)
    assert np.unravel_index(np.argmax(mean), mean.shape) in ((12, 11), (13, 11))


def test_scmos_maps_and_structured_background():
    height, width = 16, 20
    offset = np.full((height, width), 100.0)
    offset[:, 10:] = 400.0
    gain = np.full((height, width), 2.0)
    background = np.tile(np.linspace(1, 20, width), (height, 1))
    movie, _ = pinpoint.simulate(100, width, height, emitters=0, camera_maps=(
        offset, gain, np.zeros((height, width))), background_map=background, seed=2)
    mean = movie.mean(axis=0)
    expected = offset + gain * background
    # Per pixel: variance gain^2 * background over 100 frames (plus rounding).
    assert np.all(np.abs(mean - expected) < 5 * np.sqrt((4 * background + 1 / 12) / 100))


def test_astigmatic_movie_has_z_in_range():
    calibration = [1.3, -0.15, 0.35, 0, 1.3, 0.15, 0.35, 0]
    _, truth = pinpoint.simulate(5, 32, 32, emitters=20, duty_cycle=0.5, mean_on_frames=2,
                                 calibration=calibration, z_range=(-0.2, 0.1), seed=4)
    assert len(truth) > 0
    assert np.all((truth["z"] >= -0.2) & (truth["z"] <= 0.1)) and np.ptp(truth["z"]) > 0


def test_evaluate_pairs_and_metrics():
    truth = np.zeros(3, pinpoint.TRUTH_DTYPE)
    truth["frame"] = [0, 0, 1]
    truth["x"] = [0.0, 2.0, 5.0]
    truth["y"] = 5.0
    locs = np.zeros(3, pinpoint.LOCALIZATION_DTYPE)
    locs["frame"] = [0, 0, 1]
    locs["x"] = [1.2, 3.0, 5.3]
    locs["y"] = [5.0, 5.0, 5.4]
    locs["crlb_x"] = locs["crlb_y"] = 0.1
    optimal = pinpoint.evaluate(locs, truth, radius=1.3)
    greedy = pinpoint.evaluate(locs, truth, radius=1.3, method="greedy")
    np.testing.assert_array_equal(optimal.loc_match, [0, 1, 2])
    np.testing.assert_array_equal(greedy.loc_match, [1, -1, 2])
    np.testing.assert_array_equal(greedy.truth_match, [-1, 0, 2])
    assert optimal.true_positives == 3 and optimal.jaccard == pytest.approx(1.0)
    assert greedy.recall == pytest.approx(2 / 3) and greedy.jaccard == pytest.approx(0.5)
    assert optimal.rmse_lateral == pytest.approx(np.sqrt((1.2**2 + 1 + 0.25) / 3), rel=1e-5)
    assert optimal.crlb_lateral == pytest.approx(np.sqrt(0.02), rel=1e-5)
    # Any structured array with frame, x and y will do: the truth evaluated against itself.
    itself = pinpoint.evaluate(truth, truth, radius=0.5)
    assert itself.recall == 1 and itself.rmse_lateral == 0 and itself.rmse_axial == 0


def test_efficiency_weighs_the_jaccard_index_against_the_rmse():
    truth = np.zeros(4, pinpoint.TRUTH_DTYPE)
    truth["frame"] = [0, 0, 1, 1]
    truth["x"], truth["y"] = [2.0, 6.0, 2.0, 6.0], 4.0
    locs = np.zeros(4, pinpoint.localization_dtype(True))
    for name in ("frame", "x", "y", "z"):
        locs[name] = truth[name]
    locs["x"] += 0.1  # 10 nm at 100 nm pixels
    locs["z"] += 0.02  # 20 nm
    report = pinpoint.evaluate(locs, truth, radius=1.0)
    assert report.jaccard == 1
    assert report.efficiency_lateral() == pytest.approx(100 - 10, abs=1e-3)
    assert report.efficiency_lateral(pixel_size=50) == pytest.approx(100 - 5, abs=1e-3)
    assert report.efficiency_axial() == pytest.approx(100 - 0.5 * 20, abs=1e-3)
    # Half the localizations lost: the Jaccard term adds 50 in quadrature.
    half = pinpoint.evaluate(locs[::2], truth, radius=1.0)
    assert half.efficiency_lateral() == pytest.approx(100 - np.hypot(50, 10), abs=1e-3)
    none = pinpoint.evaluate(locs[:0], truth, radius=1.0)
    assert np.isnan(none.efficiency_lateral()) and np.isnan(none.efficiency_axial())
    with pytest.raises(ValueError, match="pixel_size"):
        report.efficiency_lateral(pixel_size=0)


def test_bad_arguments():
    with pytest.raises(ValueError, match="width"):
        pinpoint.MovieSimulator(0, 10)
    with pytest.raises(ValueError, match="emitters"):
        pinpoint.MovieSimulator(10, 10, emitters=np.zeros((3, 4)))
    with pytest.raises(ValueError, match="duty_cycle"):
        pinpoint.MovieSimulator(10, 10, duty_cycle=0)
    with pytest.raises(pinpoint.Error, match="out of reach"):
        pinpoint.MovieSimulator(10, 10, duty_cycle=0.9, mean_on_frames=2)
    with pytest.raises(pinpoint.Error, match="border"):
        pinpoint.MovieSimulator(10, 10, border=6)
    sim = pinpoint.MovieSimulator(10, 12, emitters=2)
    with pytest.raises(ValueError, match="background_map"):
        sim.set_background(np.ones((10, 12)))
    bad_gain = np.ones((12, 10))
    bad_gain[3, 4] = 0
    with pytest.raises(pinpoint.Error, match="pixel 34"):
        sim.set_camera_maps(np.zeros((12, 10)), bad_gain, np.zeros((12, 10)))
    sim.close()
    with pytest.raises(ValueError, match="closed"):
        sim.next_frame()
    locs = np.zeros(1, pinpoint.LOCALIZATION_DTYPE)
    with pytest.raises(ValueError, match="radius"):
        pinpoint.evaluate(locs, locs, radius=0)
    with pytest.raises(ValueError, match="method"):
        pinpoint.evaluate(locs, locs, method="nearest")
    with pytest.raises(TypeError, match="locs"):
        pinpoint.evaluate(np.zeros((3, 3)), locs)
    with pytest.raises(ValueError, match="missing field"):
        pinpoint.evaluate(np.zeros(2, [("frame", np.int32), ("x", np.float32)]), locs)


def _phase_steps(k=1.2, depth=0.9):
    """Three phases along x, then three along y (relint 1: every frame lit alike on average)."""
    return [(k if axis == 0 else 0.0, k if axis == 1 else 0.0, depth, 2 * np.pi * j / 3, 1.0)
            for axis in range(2) for j in range(3)]


def test_structured_illumination_movie_localizes_through_the_silm_queue():
    patterns = _phase_steps()
    frames, window = 48, len(patterns)
    movie, truth = pinpoint.simulate(frames, 96, 96, emitters=16, duty_cycle=1.0, photons=1500,
                                     background=5, offset=0, gain=1, border=8,
                                     min_separation=15, patterns=patterns, seed=31)
    # Every emitter is on in every frame, with its photons under frame k's pattern k mod 6.
    assert len(truth) == 16 * frames
    table = np.array(patterns, np.float32)
    p = table[truth["frame"] % window]
    phi = truth["y"] * p[:, 1] + truth["x"] * p[:, 0] - p[:, 3]
    np.testing.assert_allclose(truth["photons"], 1500 * (np.sin(phi) * p[:, 2] + 1) * p[:, 4],
                               rtol=1e-4, atol=1e-2)
    # The queue takes the patterns as the movie is lit by them: frame k by patterns[k mod 6].
    detector = pinpoint.detect.SpotDetectorConfig(3, 9, 5, roisize=9, min_intensity=20)
    with pinpoint.Queue(96, 96, detector=detector, sigma=1.3, roisize=9, patterns=patterns,
                        frame_window=window) as queue:
        for frame in movie:
            queue.push(frame)
        queue.flush()
        assert queue.last_error == ""
        locs = queue.results()
    assert sorted(set(locs["frame"])) == list(range(window - 1, frames))
    windows = truth[truth["frame"] >= window - 1]
    report = pinpoint.evaluate(locs, windows, radius=1.0)
    assert report.true_positives == len(windows) == len(locs)  # every emitter in every window
    # Windows overlap, so their errors are correlated: about frames / window independent
    # windows per emitter, 16 emitters and two axes give ~256 samples of the error, whose
    # RMS then has a relative spread of ~4.5 %; 1.2 leaves over four times that.
    assert report.rmse_lateral <= 1.2 * report.crlb_lateral


@pytest.mark.parametrize("patterns, message", [
    (np.zeros((0, 5)), "1 ... 16 patterns"),
    (np.zeros((17, 5)), "1 ... 16 patterns"),
    (np.zeros((2, 4)), "last axis of 5"),
    ([(1.0, 0, 0.5, np.nan, 1)], "finite"),
    ([(1.0, 0, 1.5, 0, 1)], "depth"),
    ([(1.0, 0, 0.5, 0, -1)], "relint"),
    ("stripes", "last axis of 5"),
], ids=["none", "too many", "four values", "nan", "depth", "relint", "text"])
def test_bad_patterns(patterns, message):
    with pytest.raises((ValueError, TypeError), match=message):
        pinpoint.MovieSimulator(16, 16, emitters=1, patterns=patterns)
