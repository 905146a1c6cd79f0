"""pinpoint.distributed.localize_many on a local Dask cluster of two worker processes."""
import os
import sys

import numpy as np
import pytest

import pinpoint
from pinpoint import io
from pinpoint import distributed
from pinpoint.distributed import LocalizeManyError, localize_many

CAMERA = dict(offset=100.0, gain=2.0, read_noise=1.5)
OPTIONS = dict(sigma=1.3, camera=pinpoint.Camera(**CAMERA))


@pytest.fixture(scope="module")
def client():
    dask_distributed = pytest.importorskip("dask.distributed")
    with dask_distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0") as cluster, \
            dask_distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def movies(tmp_path_factory):
    """Three small movies of different content: two TIFF stacks and a raw file."""
    pytest.importorskip("tifffile")
    pytest.importorskip("yaml")
    folder = tmp_path_factory.mktemp("movies")
    paths = []
    for seed, name in zip((1, 2, 3), ("a.tif", "b.raw", "c.tif")):
        movie, _ = pinpoint.simulate(24, 48, 40, emitters=8, duty_cycle=0.4, seed=seed, **CAMERA)
        io.write_movie(folder / name, movie)
        paths.append(str(folder / name))
    return paths


@pytest.fixture(scope="module")
def single_calls(movies):
    return [pinpoint.localize(path, **OPTIONS) for path in movies]


@pytest.mark.parametrize("frames_per_task", [None, 5], ids=["per-movie", "per-range"])
def test_localize_many_equals_one_call_per_movie(client, movies, single_calls, frames_per_task):
    tables = localize_many(movies, client, frames_per_task=frames_per_task, **OPTIONS)
    assert len(tables) == 3
    for path, table, expected in zip(movies, tables, single_calls):
        assert len(expected) > 20
        assert table.tobytes() == expected.tobytes(), path


def test_a_failing_movie_is_named_and_the_others_are_kept(client, movies, single_calls, tmp_path):
    broken = tmp_path / "broken.raw"
    broken.write_bytes(b"\0" * 100)
    (tmp_path / "broken.yaml").write_text("Width: 48\nHeight: 40\nFrames: 2\nData Type: uint8\n")
    with pytest.raises(LocalizeManyError, match=f"{broken}: ValueError: .*holds no complete frame") as caught:
        localize_many([movies[0], str(broken), movies[2]], client, **OPTIONS)
    assert list(caught.value.errors) == [str(broken)]
    assert caught.value.tables[1] is None
    assert caught.value.tables[0].tobytes() == single_calls[0].tobytes()
    assert caught.value.tables[2].tobytes() == single_calls[2].tobytes()


def test_a_task_failing_on_a_worker_is_named(client, movies, single_calls):
    # camera maps of the wrong size fail inside each worker's task; every movie is named
    camera = pinpoint.Camera(offset_map=np.zeros((8, 8)), gain_map=np.ones((8, 8)),
                             variance_map=np.zeros((8, 8)))
    with pytest.raises(LocalizeManyError) as caught:
        localize_many(movies[:2], client, sigma=1.3, camera=camera)
    assert list(caught.value.errors) == movies[:2]
    assert all("camera: its maps are (8, 8)" in str(e) for e in caught.value.errors.values())


def test_without_a_client_the_tasks_run_here(movies, single_calls):
    tables = localize_many(movies[:1], None, frames_per_task=7, **OPTIONS)
    assert tables[0].tobytes() == single_calls[0].tobytes()


def test_ranges_take_the_defaults_from_the_movie_s_first_frames(movies):
    # Without sigma every range gets the width measured, and the threshold suggested, on the whole
    # movie's first frames: the ranges joined equal one call on the movie.
    camera = OPTIONS["camera"]
    tables = localize_many(movies[:1], None, frames_per_task=7, camera=camera)
    assert tables[0].tobytes() == pinpoint.localize(movies[0], camera=camera).tobytes()


@pytest.mark.parametrize("kwargs, error, message", [
    ({"paths": "a.tif"}, TypeError, "paths: expected a list of movie paths, got a single path"),
    ({"paths": [3]}, TypeError, "paths: expected a file path"),
    ({"paths": 3}, TypeError, "paths: expected a list of movie paths"),
    ({"frames_per_task": 0}, ValueError, "frames_per_task: must be at least 1"),
    ({"first_frame": 3}, TypeError, "first_frame: set by localize_many"),
])
def test_bad_arguments_are_named(movies, kwargs, error, message):
    arguments = {"paths": movies[:1], "client": None, **OPTIONS, **kwargs}
    with pytest.raises(error, match=message):
        localize_many(**arguments)


@pytest.fixture()
def cut_raw_movie(tmp_path):
    """A raw movie whose sidecar declares 24 frames, cut inside frame 15."""
    movie, _ = pinpoint.simulate(24, 48, 40, emitters=8, duty_cycle=0.4, seed=4, **CAMERA)
    io.write_movie(tmp_path / "cut.raw", movie)
    data = (tmp_path / "cut.raw").read_bytes()
    (tmp_path / "cut.raw").write_bytes(data[:15 * 48 * 40 * 2 + 100])
    return str(tmp_path / "cut.raw"), movie[:15]


@pytest.mark.parametrize("frames_per_task", [None, 5], ids=["per-movie", "per-range"])
@pytest.mark.parametrize("with_client", [False, True], ids=["here", "dask"])
def test_a_cut_movie_is_localized_to_its_end_and_said_so_once(request, movies, single_calls,
                                                             cut_raw_movie, frames_per_task,
                                                             with_client):
    client = request.getfixturevalue("client") if with_client else None
    path, complete = cut_raw_movie
    with pytest.warns(UserWarning) as caught:
        tables = localize_many([movies[0], path], client, frames_per_task=frames_per_task,
                               **OPTIONS)
    cut = [str(w.message) for w in caught if "complete frames" in str(w.message)]
    assert len(cut) == 1 and cut[0].startswith(path) and "15 complete frames of the 24" in cut[0]
    assert tables[0].tobytes() == single_calls[0].tobytes()
    assert tables[1].tobytes() == pinpoint.localize(complete, **OPTIONS).tobytes()
    assert len(tables[1]) > 0


def test_a_damaged_tiff_among_good_movies_is_named_with_its_cause(movies, single_calls, tmp_path):
    damaged = tmp_path / "damaged.tif"
    data = bytearray(open(movies[0], "rb").read())
    data[8:200] = np.random.default_rng(1).integers(0, 256, 192, np.uint8).tobytes()
    damaged.write_bytes(bytes(data))
    for frames_per_task in (None, 25):
        with pytest.raises(LocalizeManyError, match=f"{damaged}: ValueError: .*not a readable "
                                                    f"TIFF") as caught:
            localize_many([movies[0], str(damaged), movies[2]], None,
                          frames_per_task=frames_per_task, **OPTIONS)
        assert caught.value.tables[1] is None
        assert caught.value.tables[0].tobytes() == single_calls[0].tobytes()
        assert caught.value.tables[2].tobytes() == single_calls[2].tobytes()


def test_a_range_the_movie_does_not_hold_fails_naming_it(movies, monkeypatch):
    # A movie that yields fewer frames than it was counted with: the missing range is an error,
    # not an empty table.
    monkeypatch.setattr(distributed, "_frame_count", lambda movie, options: 30)
    with pytest.raises(LocalizeManyError, match=r"frames 20-29: ValueError: the movie ends "
                                                r"after 24 frames") as caught:
        localize_many(movies[:1], None, frames_per_task=10, **OPTIONS)
    [failure] = caught.value.failures
    assert (failure.movie, failure.start, failure.stop) == (movies[0], 20, 30)


class FlakyMovie:
    """An array-like movie whose reads of frames [bad_start, bad_stop) fail: once each (a marker
    file per range says it already failed, on whichever process reads it), or always."""

    def __init__(self, frames, folder, bad_start, bad_stop, always):
        self.frames, self.folder = frames, str(folder)
        self.bad, self.always = (bad_start, bad_stop), always
        self.shape, self.dtype, self.ndim = frames.shape, frames.dtype, frames.ndim

    def __getitem__(self, index):
        frames = index[0] if isinstance(index, tuple) else index
        start, stop = (frames.start, frames.stop) if isinstance(frames, slice) else \
            (frames, frames + 1)
        if start < self.bad[1] and stop > self.bad[0]:
            marker = os.path.join(self.folder, f"failed-{start}")
            if self.always or not os.path.exists(marker):
                open(marker, "w").close()
                raise OSError(f"reading frames from {start} failed")
        return self.frames[index]


@pytest.fixture()
def by_value():
    # The workers cannot import this test module: its classes travel with the tasks.
    cloudpickle = pytest.importorskip("cloudpickle")
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    yield
    cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


@pytest.mark.parametrize("with_client", [False, True], ids=["here", "dask"])
def test_a_range_that_fails_once_is_retried_and_one_that_fails_again_is_named(
        request, by_value, tmp_path, movies, single_calls, with_client):
    client = request.getfixturevalue("client") if with_client else None
    frames, _ = pinpoint.simulate(60, 48, 40, emitters=8, duty_cycle=0.4, seed=9, **CAMERA)
    expected = pinpoint.localize(frames, **OPTIONS)
    (tmp_path / "once").mkdir()
    (tmp_path / "always").mkdir()
    once = FlakyMovie(frames, tmp_path / "once", 30, 40, always=False)
    tables = localize_many([once, movies[0]], client, frames_per_task=10, **OPTIONS)
    assert os.listdir(tmp_path / "once")  # the range did fail, and its retry gave its rows
    assert tables[0].tobytes() == expected.tobytes()
    assert tables[1].tobytes() == single_calls[0].tobytes()

    always = FlakyMovie(frames, tmp_path / "always", 30, 40, always=True)
    with pytest.raises(LocalizeManyError, match=r"movie 1: frames 30-39: OSError: reading "
                                                r"frames from 30 failed") as caught:
        localize_many([movies[0], always, movies[2]], client, frames_per_task=10, **OPTIONS)
    error = caught.value
    [failure] = error.failures
    assert (failure.movie, failure.start, failure.stop) == ("movie 1", 30, 40)
    assert error.tables[1] is None
    assert error.tables[0].tobytes() == single_calls[0].tobytes()
    assert error.tables[2].tobytes() == single_calls[2].tobytes()
    # the failed movie's other ranges are kept, in frame order
    outside = expected[(expected["frame"] < 30) | (expected["frame"] >= 40)]
    assert error.partial_tables[1].tobytes() == outside.tobytes()
    assert error.partial_tables[0] is None


def test_the_plane_of_a_multi_channel_movie_is_localized_in_ranges(tmp_path):
    tifffile = pytest.importorskip("tifffile")
    first, _ = pinpoint.simulate(24, 48, 40, emitters=8, duty_cycle=0.4, seed=5, **CAMERA)
    second, _ = pinpoint.simulate(24, 48, 40, emitters=8, duty_cycle=0.4, seed=6, **CAMERA)
    # ImageJ's order: channels vary fastest
    tifffile.imwrite(tmp_path / "ij.tif", np.stack([first, second], axis=1)[:, None],
                     imagej=True, metadata={"axes": "TZCYX"}, resolution=(1 / 0.16, 1 / 0.16))
    [table] = localize_many([str(tmp_path / "ij.tif")], None, frames_per_task=7, channel=1,
                            **OPTIONS)
    assert table.tobytes() == pinpoint.localize(second, **OPTIONS).tobytes()
    whole = pinpoint.localize(tmp_path / "ij.tif", channel=1, **OPTIONS)
    assert table.metadata["channel"] == 1
    assert table.metadata["pixel_size_source"] == whole.metadata["pixel_size_source"]
