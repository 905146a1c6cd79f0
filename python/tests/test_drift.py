"""Drift estimation between frames and drift correction of simulated movies."""
import warnings

import numpy as np
import pytest

import pinpoint
from pinpoint import drift


def test_two_localizations_shift_by_one():
    points = [[0, 0], [10, 0], [1, 0], [11, 0]]
    shift, matches = drift.estimate(points, [0, 0, 1, 1], [[0, 1]], search_radius=2, iterations=3)
    np.testing.assert_array_equal(shift, [[1, 0]])
    np.testing.assert_array_equal(matches, [2])


def test_strict_radius_and_swap_removal_order():
    # Exactly at the radius: no match, the initial shift stays.
    shift, matches = drift.estimate([[0, 0], [2, 0]], [0, 1], [[0, 1]], 2, initial=[[0.25, 0]],
                                    iterations=1)
    assert matches[0] == 1 and shift[0, 0] == 2  # 0.25 shifted: 1.75 away, inside
    shift, matches = drift.estimate([[0, 0], [2, 0]], [0, 1], [[0, 1]], 2, iterations=1)
    assert matches[0] == 0 and np.all(shift == 0)
    # A0 takes B0, B2 moves to the front, A1 takes B2 of two equally near candidates.
    points = [[0, 0], [10, 0], [0, 0], [10, 1], [10, -1]]
    shift, matches = drift.estimate(points, [0, 0, 1, 1, 1], [[0, 1]], 3, iterations=1)
    np.testing.assert_allclose(shift, [[0, -0.5]])
    assert matches[0] == 2


def test_bad_frame_numbers_are_refused():
    with pytest.raises(ValueError, match="ascending"):
        drift.estimate([[0, 0], [1, 1]], [1, 0], [[0, 1]], 1)
    with pytest.raises(ValueError, match=">= 0"):
        drift.estimate([[0, 0], [1, 1]], [-1, 0], [[0, 1]], 1)
    # The library checks too: nothing is written when it refuses.
    from pinpoint._native import call
    records = np.zeros((2, 3), np.float32)
    frames = np.array([1, 0], np.int32)
    pairs = np.array([[0, 1]], np.int32)
    shift = np.full((1, 2), 0.5, np.float32)
    counts = np.full(1, -3, np.int32)
    with pytest.raises(pinpoint.Error, match="ascending"):
        call("NearestNeighborDriftEstimate", records.ctypes.data, frames.ctypes.data, 2, 1.0,
             pairs.ctypes.data, 1, shift.ctypes.data, counts.ctypes.data, None, None, 3)
    assert np.all(shift == 0.5) and counts[0] == -3


def simulated_movie(rng, frames=1000, emitters=300, on=0.1, precision=0.05):
    """Blinking emitters in a 100 x 100 field under a smooth drift; returns (xy, frame numbers,
    true drift per frame, true emitter positions of each localization)."""
    sites = rng.uniform(0, 100, (emitters, 2))
    t = np.arange(frames)
    truth = np.stack([0.6 * np.sin(2 * np.pi * t / 900) + 0.0008 * t,
                      -0.4 * np.cos(2 * np.pi * t / 1300) + 0.4 - 0.0005 * t], axis=1)
    xy, frame_numbers, true_sites = [], [], []
    for f in range(frames):
        visible = np.flatnonzero(rng.random(emitters) < on)
        xy.append(sites[visible] + truth[f] + rng.normal(0, precision, (visible.size, 2)))
        frame_numbers.append(np.full(visible.size, f))
        true_sites.append(sites[visible])
    return (np.concatenate(xy), np.concatenate(frame_numbers), truth - truth[0],
            np.concatenate(true_sites))


def test_correct_removes_a_simulated_drift(rng, tmp_path):
    precision = 0.05
    xy, frames, truth, sites = simulated_movie(rng, precision=precision)
    # Shuffled rows: correct() must not depend on the table's order.
    order = rng.permutation(len(frames))
    xy, frames, sites = xy[order], frames[order], sites[order]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a missing matplotlib only skips the plot
        result = drift.correct(xy, frames, segment_frames=50, search_radius=0.5,
                               plot=tmp_path / "drift.png")
    assert result.drift.shape == (1000, 2)
    assert np.all(result.drift[0] == 0)
    # Up to a constant (frame 0's drift is extrapolated from the first segments, which translates
    # the whole table), the drift curve is known to well within one localization's precision.
    residual = result.drift - truth
    residual -= residual.mean(axis=0)
    rms = np.sqrt(np.mean(np.sum(residual ** 2, axis=1)))
    assert rms < precision, rms
    # The corrected table is the sites plus localization noise (2D rms sqrt(2) precision) and that
    # residual.
    error = result.corrected - sites
    error -= error.mean(axis=0)
    assert np.sqrt(np.mean(np.sum(error ** 2, axis=1))) < np.hypot(np.sqrt(2) * precision, rms) * 1.05
    assert np.all(result.match_counts > 0)


def test_correct_plots_when_matplotlib_is_present_and_warns_otherwise(rng, tmp_path):
    xy, frames, _, _ = simulated_movie(rng, frames=200)
    path = tmp_path / "drift.png"
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        with pytest.warns(RuntimeWarning, match="matplotlib"):
            drift.correct(xy, frames, segment_frames=50, search_radius=0.5, plot=path)
        assert not path.exists()
    else:
        drift.correct(xy, frames, segment_frames=50, search_radius=0.5, plot=path)
        assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_correct_refuses_unusable_tables():
    with pytest.raises(ValueError, match="no localizations"):
        drift.correct(np.zeros((0, 2)), np.zeros(0, int))
    # Reported by the library, which writes nothing then.
    with pytest.raises(pinpoint.Error, match="segment 1 .* has no localizations"):
        drift.correct([[0, 0], [1, 1]], [0, 500], segment_frames=100)
    with pytest.raises(ValueError, match="search_radius"):
        drift.correct([[0, 0], [1, 1]], [0, 1], search_radius=0)
    with pytest.raises(ValueError, match="frames"):
        drift.correct([[0, 0], [1, 1]], [0])
