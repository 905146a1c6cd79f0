"""pinpoint.distributed.localize_many on a local Dask cluster of two worker processes."""
import numpy as np
import pytest

import pinpoint
from pinpoint import io
from pinpoint.distributed import LocalizeManyError, localize_many

CAMERA = dict(offset=100.0, gain=2.0, read_noise=1.5)
OPTIONS = dict(sigma=1.3, camera=pinpoint.Camera(**CAMERA))


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("dask.distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, \
            distributed.Client(cluster) as client:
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
