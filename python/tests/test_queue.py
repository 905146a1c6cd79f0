"""Localization queues through the binding: simulated movies localized to the Cramer-Rao bound,
streaming with bounded memory, camera maps, pixel types, and bad arguments."""
import threading

import numpy as np
import pytest
from numpy.lib.recfunctions import repack_fields

import pinpoint
from conftest import assert_reaches_the_bound
from pinpoint.detect import SpotDetectorConfig

DETECTOR = SpotDetectorConfig(3, 9, 5, roisize=7, min_intensity=20)
CALIBRATION = [1.3, -0.15, 0.35, 0, 1.3, 0.15, 0.35, 0]
# 0.1 active emitters per um^2 at 100 nm pixels, kept apart so that no ROI sees a neighbour
# (single-emitter fits of overlapping spots are biased, whatever the queue does).
MOVIE = dict(emitters=16, duty_cycle=0.5, mean_on_frames=3, photons=1500, background=10,
             offset=0, gain=1, border=8, min_separation=15)


def localize(frames, **queue_options):
    options = dict(detector=DETECTOR, sigma=1.3)
    options.update(queue_options)
    with pinpoint.Queue(96, 96, **options) as queue:
        for frame in frames:
            queue.push(frame)
            assert queue.frames_in_memory <= 3 + 1 + 20
        queue.flush()
        assert queue.last_error == ""
        return queue.results()


@pytest.mark.parametrize("three_d", [False, True], ids=["2d", "3d"])
def test_simulated_movie_reaches_the_bound(three_d):
    extra = dict(calibration=CALIBRATION, z_range=(-0.25, 0.25)) if three_d else {}
    movie, truth = pinpoint.simulate(80, 96, 96, seed=21, **MOVIE, **extra)
    queue_model = dict(calibration=CALIBRATION, roisize=9) if three_d else {}
    if three_d:
        queue_model["sigma"] = None
    locs = localize(movie, **queue_model)
    assert locs.dtype == pinpoint.localization_dtype(three_d)
    assert_reaches_the_bound(locs, truth, three_d)
    # Frame coordinates: the ROI corner plus the estimate, within the ROI.
    assert np.all((locs["x"] - locs["roi_x"] >= 2) & (locs["x"] - locs["roi_x"] <= 6 + 2 * three_d))


def test_generator_and_pixel_types_give_the_same_table():
    movie, _ = pinpoint.simulate(20, 96, 96, seed=5, **MOVIE)
    reference = localize(movie)
    with pinpoint.MovieSimulator(96, 96, seed=5, **MOVIE) as sim:
        streamed = localize(frame for frame, _ in sim.frames(20))
    as_float = localize(movie.astype(np.float32))
    as_double = localize(movie.astype(np.float64))
    np.testing.assert_array_equal(streamed, reference)
    np.testing.assert_array_equal(as_float, reference)
    np.testing.assert_array_equal(as_double, reference)
    small = np.minimum(movie, 255).astype(np.uint8)
    np.testing.assert_array_equal(localize(small), localize(small.astype(np.uint16)))


def test_camera_maps_correct_the_frames():
    rng = np.random.default_rng(3)
    shape = (96, 96)
    offset = 100 + 10 * rng.uniform(-1, 1, shape)
    gain = 2 + 0.4 * rng.uniform(-1, 1, shape)
    variance = 4 + 3 * rng.uniform(-1, 1, shape)
    options = dict(MOVIE, camera_maps=(offset, gain, variance))
    movie, truth = pinpoint.simulate(60, 96, 96, seed=8, **options)
    report = pinpoint.evaluate(localize(movie, camera_maps=(offset, gain, variance)), truth, 2.0)
    assert report.jaccard >= 0.9 and report.rmse_lateral <= 1.3 * report.crlb_lateral
    # Without the calibration the frames are counts with offsets: the fits no longer match.
    uncorrected = pinpoint.evaluate(localize(movie), truth, 2.0)
    assert uncorrected.rmse_lateral > report.rmse_lateral or uncorrected.jaccard < report.jaccard


def test_results_are_collected_once_and_empty_frames_have_none():
    movie, truth = pinpoint.simulate(6, 96, 96, seed=2, **MOVIE)
    with pinpoint.Queue(96, 96, detector=DETECTOR, sigma=1.3) as queue:
        for frame in movie:
            queue.push(frame)
        queue.push(np.zeros((96, 96), np.uint16))  # frame 6: no spots
        queue.flush()
        first = queue.results()
        assert len(queue.results()) == 0
        assert set(first["frame"]) == set(truth["frame"])
        queue.push(movie[0], frame_number=10)
        queue.flush()
        again = queue.results()
    np.testing.assert_array_equal(again["frame"], 10)
    np.testing.assert_array_equal(again[["x", "y"]], first[first["frame"] == 0][["x", "y"]])


def test_bad_arguments():
    with pytest.raises(TypeError, match="detector"):
        pinpoint.Queue(32, 32, detector=None, sigma=1.3)
    with pytest.raises(ValueError, match="sigma or calibration"):
        pinpoint.Queue(32, 32, detector=DETECTOR)
    with pytest.raises(ValueError, match="roisize"):
        pinpoint.Queue(32, 32, detector=DETECTOR, sigma=1.3, roisize=2)
    with pytest.raises(ValueError, match="roisize 9 does not fit the 32 x 8 frame"):
        pinpoint.Queue(32, 8, detector=DETECTOR, sigma=1.3, roisize=9)
    with pytest.raises(ValueError, match="roisize 5 is too small"):
        pinpoint.Queue(32, 32, detector=DETECTOR, sigma=1.3, roisize=5)
    with pytest.raises(ValueError, match="max_queue_length"):
        pinpoint.Queue(32, 32, detector=DETECTOR, sigma=1.3, max_queue_length=0)
    with pytest.raises(ValueError, match="sigma"):
        pinpoint.Queue(32, 32, detector=DETECTOR, sigma=0)
    queue = pinpoint.Queue(32, 24, detector=DETECTOR, sigma=1.3)
    with pytest.raises(ValueError, match="frame: expected shape"):
        queue.push(np.zeros((32, 24)))
    with pytest.raises(TypeError, match="frame"):
        queue.push(np.zeros((24, 32), bool))
    with pytest.raises(ValueError, match="camera calibration"):
        queue.set_camera_calibration(np.zeros((24, 32)), np.ones((24, 32)), np.zeros((24, 32)))
    queue.push(np.zeros((24, 32)))
    with pytest.raises(ValueError, match="frame_number"):
        queue.push(np.zeros((24, 32)), frame_number=0)
    too_large = np.zeros((24, 32))
    too_large[3, 4] = 1e39
    with pytest.raises(ValueError, match="frame: frame 1 has values beyond the float32 range"):
        queue.push(too_large)
    with pytest.raises(ValueError, match="frame: frame 1 has NaN"):
        queue.push(np.full((24, 32), np.nan))
    assert queue.push(np.zeros((24, 32))) == 1, "a refused frame takes no number"
    queue.close()
    with pytest.raises(ValueError, match="closed"):
        queue.push(np.zeros((24, 32)))


def _patterned_movie(frames, patterns, emitters, photons, background, rng):
    """Frames of always-on emitters, frame k lit by patterns[k mod P] (pixel-integrated PSF)."""
    from math import erf, sqrt
    cols = np.arange(96)
    edge = np.vectorize(lambda v: erf(v / (sqrt(2) * 1.3)))
    movie = []
    for k in range(frames):
        p = patterns[k % len(patterns)]
        expected = np.full((96, 96), background, float)
        for x, y in emitters:
            q = (np.sin(y * p["ky"] + x * p["kx"] - p["phase"]) * p["depth"] + 1) * p["relint"]
            ex = 0.5 * (edge(cols - x + 0.5) - edge(cols - x - 0.5))
            ey = 0.5 * (edge(cols - y + 0.5) - edge(cols - y - 0.5))
            expected += photons * q * np.outer(ey, ex)
        movie.append(rng.poisson(expected).astype(np.uint16))
    return movie


def test_structured_illumination_queue_finds_every_emitter_in_every_window():
    # Three phases along x, then along y: the window's average lights every emitter alike.
    patterns = np.zeros(6, pinpoint.silm.MODULATION)
    patterns["kx"] = [1.2, 1.2, 1.2, 0, 0, 0]
    patterns["ky"] = [0, 0, 0, 1.2, 1.2, 1.2]
    patterns["depth"] = 0.9
    patterns["phase"] = np.tile(2 * np.pi * np.arange(3) / 3, 2)
    patterns["relint"] = 1 / 6
    emitters = [(20.3, 30.6), (60.8, 25.1), (45.5, 70.2), (75.2, 80.4)]
    movie = _patterned_movie(14, patterns, emitters, 6000, 3, np.random.default_rng(7))
    window = 6
    # Frame k is lit by patterns[k mod 6]; relint may have any scale (photons are per cycle).
    table = patterns.copy()
    table["relint"] = 1
    locs = localize(movie, patterns=table, frame_window=window, roisize=9, min_frame_intensity=20)
    assert sorted(set(locs["frame"])) == list(range(window - 1, 14))
    truth = np.array(emitters)
    for frame in range(window - 1, 14):
        found = locs[locs["frame"] == frame]
        assert len(found) == len(emitters)
        distance = np.hypot(found["x"][:, None] - truth[:, 0], found["y"][:, None] - truth[:, 1])
        # within 5 bounds of the truth, each emitter once
        assert np.all(distance.min(axis=0) <= 5 * np.hypot(found["crlb_x"], found["crlb_y"]).max())
        # photons over one cycle of the six patterns (their mean relint is 1/6 in the movie)
        np.testing.assert_allclose(np.median(found["photons"]), 6000, rtol=0.1)
        np.testing.assert_allclose(np.median(found["bg"]), 3, rtol=0.2)
    with pytest.raises(ValueError, match="patterns"):
        pinpoint.Queue(96, 96, detector=DETECTOR, calibration=CALIBRATION, patterns=table)
    with pytest.raises(ValueError, match="patterns: expected a list"):
        pinpoint.Queue(96, 96, detector=DETECTOR, sigma=1.3, patterns=table[:0])
    with pytest.raises(ValueError, match="frame_window"):
        pinpoint.Queue(96, 96, detector=DETECTOR, sigma=1.3, patterns=table, frame_window=0)


def test_given_frame_numbers_with_gaps_come_back_on_their_rows():
    movie, truth = pinpoint.simulate(25, 96, 96, seed=4, **MOVIE)
    numbers = [3 * k + 7 for k in range(25)]
    with pinpoint.Queue(96, 96, detector=DETECTOR, sigma=1.3) as queue:
        assert [queue.push(f, n) for f, n in zip(movie, numbers)] == numbers
        queue.flush()
        gapped = queue.results()
    reference = localize(movie)
    np.testing.assert_array_equal(gapped["frame"], np.take(numbers, reference["frame"]))
    others = [name for name in gapped.dtype.names if name != "frame"]
    assert repack_fields(gapped[others]).tobytes() == repack_fields(reference[others]).tobytes()


def test_threads_pushing_and_one_taking_results_lose_no_frame():
    with pinpoint.gauss_xyibg(32, 1.3) as psf:
        frame = psf.expected_value([[15.3, 16.6, 3000, 10]])[0].astype(np.float32)
    detector = SpotDetectorConfig(3, 9, 5, roisize=7, min_intensity=20)
    results, errors, numbers = [], [], []
    with pinpoint.Queue(32, 32, detector=detector, sigma=1.3, num_streams=2) as queue:
        stop = threading.Event()

        def push_many():
            try:
                numbers.extend(queue.push(frame) for _ in range(150))
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        def take():
            while not stop.is_set():
                results.append(queue.results())

        pushers = [threading.Thread(target=push_many) for _ in range(4)]
        taker = threading.Thread(target=take)
        taker.start()
        for t in pushers:
            t.start()
        for t in pushers:
            t.join()
        stop.set()
        taker.join()
        queue.flush()
        results.append(queue.results())
    assert errors == []
    assert sorted(numbers) == list(range(600))
    frames = np.concatenate(results)["frame"]
    np.testing.assert_array_equal(np.sort(frames), np.arange(600))  # one spot each, once


def test_flush_then_more_frames_and_new_camera_maps_keep_every_frame():
    rng = np.random.default_rng(5)
    maps = (rng.uniform(90, 110, (96, 96)), rng.uniform(1.8, 2.2, (96, 96)), np.full((96, 96), 2.0))
    movie, _ = pinpoint.simulate(30, 96, 96, seed=6, **dict(MOVIE, camera_maps=maps))
    reference = localize(movie, camera_maps=maps)
    with pinpoint.Queue(96, 96, detector=DETECTOR, sigma=1.3, camera_maps=maps) as queue:
        for f in movie[:5]:
            queue.push(f)
        queue.flush()  # fewer frames than the localizer resolves from
        for f in movie[5:12]:
            queue.push(f)
        queue.set_camera_calibration(*maps)  # the same maps: the same rows
        for f in movie[12:]:
            queue.push(f)
        # The 12 frames before the new maps are out (the maps flushed them); of the 18 after them
        # the queue may have localized some already, how many depends on the machine.
        assert queue.frames_in_memory <= 18
        queue.flush()
        assert queue.frames_in_memory == 0
        split = queue.results()
    assert len(reference) > 50
    assert split.tobytes() == reference.tobytes()


def test_a_structured_illumination_queue_flushed_mid_movie_gives_the_same_table():
    # Windows that span the flush are fitted as if there had been none.
    patterns = np.zeros(3, pinpoint.silm.MODULATION)
    patterns["kx"], patterns["depth"], patterns["relint"] = 1.2, 0.9, 1
    patterns["phase"] = 2 * np.pi * np.arange(3) / 3
    emitters = [(20.3, 30.6), (60.8, 25.1)]
    movie = _patterned_movie(9, patterns, emitters, 6000, 3, np.random.default_rng(3))
    def run(flush_after):
        with pinpoint.Queue(96, 96, detector=DETECTOR, sigma=1.3, patterns=patterns,
                            frame_window=3, roisize=9) as queue:
            for k, frame in enumerate(movie):
                queue.push(frame)
                if k == flush_after:
                    queue.flush()
            queue.flush()
            return queue.results()
    whole = run(None)
    assert sorted(set(whole["frame"])) == list(range(2, 9))
    assert run(3).tobytes() == whole.tobytes()
