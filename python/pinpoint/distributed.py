"""Many movies, or one big movie in frame ranges, localized on a Dask cluster.

    from dask.distributed import Client
    client = Client("scheduler:8786")                 # or a LocalCluster
    tables = pinpoint.distributed.localize_many(paths, client, sigma=1.3,
                                                camera=pinpoint.Camera(offset=100, gain=2))
    [table] = pinpoint.distributed.localize_many([big_movie], client, frames_per_task=500)

One task per movie, or with frames_per_task one per range of that many frames of a movie; the
ranges of a movie are joined again in frame order with the movie's own frame numbers, so the tables
equal those of pinpoint.localize(movie, ...) on each movie: every range takes the default sigma and
threshold from its movie's first frames. A movie is a file path (any format pinpoint.movies
opens; channel=, position= choose its plane) or a picklable array-like. An array-like travels to
every task of its movie as it pickles: a zarr array as the address of its store (cheap), a numpy
array or memmap as all of its pixels (give a big movie as a path or a zarr array). The workers
open the files themselves, so the paths must be valid on every worker (a shared file system); the
client opens each movie to count its frames when frames_per_task is given.

A task that fails is run once more (Dask's retries on a cluster; here, again). One that fails
again does not cost the other tasks their results: localize_many then raises LocalizeManyError,
which names each failed movie and range of frames with its error (also a range the movie turned
out not to hold). Its `tables` holds the tables of the movies that succeeded (None for the failed
ones), `partial_tables` the rows of the ranges of a failed movie that did succeed, `failures`
the failed tasks. The warnings of the tasks (a movie cut short, spots beyond the limit, a width
that could not be measured) come back to the caller, each once per movie and naming it.
"""
import os
import warnings

import numpy as np

from . import _validate as check
from . import io, movies
from .localization import (_DEFAULT_PIXEL_SIZE, _SIGMA_FRAMES, _pixel_size_metadata,
                           localize)
from .movies import LocalizationTable

__all__ = ["LocalizeManyError", "RangeFailure", "localize_many"]


class RangeFailure:
    """A task that failed twice: the movie's label (its path, or "movie <index>"), its frames
    [start, stop) (stop None: the whole movie) and the last exception."""

    def __init__(self, movie, start, stop, error):
        self.movie, self.start, self.stop, self.error = movie, start, stop, error

    def __str__(self):
        frames = "" if self.stop is None else f" frames {self.start}-{self.stop - 1}"
        return f"{self.movie}:{frames}: {type(self.error).__name__}: {self.error}" \
            if frames else f"{self.movie}: {type(self.error).__name__}: {self.error}"

    def __repr__(self):
        return f"RangeFailure({self})"


class LocalizeManyError(RuntimeError):
    """Some movies failed. `errors`: {movie: the exception of its first failed task}; `tables`:
    one entry per movie, the table of a movie that succeeded or None; `partial_tables`: per
    movie, for a failed one the rows of its ranges that succeeded (in frame order), else None;
    `failures`: every failed task (RangeFailure: movie, start, stop, error)."""

    def __init__(self, failures, tables, partial_tables=None):
        self.failures, self.tables = list(failures), tables
        self.partial_tables = partial_tables or [None] * len(tables)
        self.errors = {}
        for failure in self.failures:
            self.errors.setdefault(failure.movie, failure.error)
        movies_failed = len(self.errors)
        lines = [str(f) for f in self.failures]
        super().__init__(f"{movies_failed} of {len(tables)} movies failed (each task tried "
                         f"twice):\n  " + "\n  ".join(lines))


def _localize_range(movie, start, stop, options):
    """The task: frames [start, stop) of one movie (stop None: all). Returns the table, its
    metadata and the text of the warnings it raised (a worker's warnings do not reach the
    client)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        table = _localize_part(movie, start, stop, options)
    # Dask's own serialization of arrays drops a subclass: the metadata travels beside the rows.
    return np.asarray(table), getattr(table, "metadata", {}), [str(w.message) for w in caught]


_PLANE = ("channel", "position", "axes", "dataset")


def _open(movie, options):
    plane = {k: options[k] for k in _PLANE if options.get(k) is not None}
    return movies.open_movie(movie, **plane)


def _localize_part(movie, start, stop, options):
    if start == 0 and stop is None:
        return localize(movie, **options)
    rest = {k: v for k, v in options.items() if k not in _PLANE and k != "pixel_size"}
    with _open(movie, options) as source:
        if stop > len(source):
            raise ValueError(f"the movie ends after {len(source)} frames, before the {stop} it "
                             f"was counted with")
        # The defaults come from the whole movie's first frames, so every range gets the same ones.
        head = source.read(0, _SIGMA_FRAMES)
        size = max(1, min(64, (8 << 20) // max(1, head[0].nbytes)))
        part = (frame for chunk in source.chunks(size, start, stop) for frame in chunk)
        table = localize(part, **dict(rest, first_frame=start, settings_frames=head))
        metadata = source.metadata()
        if source.truncation:
            warnings.warn(f"{source.describe()}: {source.truncation}")
    given = _pixel_size_metadata(options.get("pixel_size"))
    metadata.update({k: v for k, v in given.items() if v})
    if not metadata["pixel_size"]:
        metadata.update(pixel_size=_DEFAULT_PIXEL_SIZE, pixel_size_source="default")
    return LocalizationTable(table, metadata)


def _frame_count(movie, options):
    """The number of frames of a movie's plane, read on the client."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a cut is said by the task that reads the movie
        with _open(movie, options) as source:
            return len(source)


def _tasks(index, movie, frames_per_task, options):
    """(movie index, movie, start, stop) of the tasks of one movie."""
    if frames_per_task is None:
        return [(index, movie, 0, None)]
    count = _frame_count(movie, options)
    return [(index, movie, start, min(start + frames_per_task, count))
            for start in range(0, count, frames_per_task)]


def _client_or_none(client):
    if client is not None:
        if not callable(getattr(client, "submit", None)):
            raise TypeError(f"client: expected a dask.distributed Client, got "
                            f"{type(client).__name__}")
        return client
    try:
        from dask.distributed import get_client
        return get_client()
    except (ImportError, ValueError):
        return None  # no Dask, or no client running: the tasks run in this process


def _movies(paths):
    """(movies, labels): paths as strings, array-likes as they are, labelled "movie <index>"."""
    if isinstance(paths, (str, os.PathLike)):
        raise TypeError("paths: expected a list of movie paths, got a single path")
    if not hasattr(paths, "__iter__") or hasattr(paths, "shape"):
        raise TypeError(f"paths: expected a list of movie paths, got {type(paths).__name__}")
    result, labels = [], []
    for index, movie in enumerate(paths):
        if hasattr(movie, "shape") and hasattr(movie, "__getitem__"):
            result.append(movie)
            labels.append(f"movie {index}")
        else:
            result.append(io._path("paths", movie))
            labels.append(result[-1])
    return result, labels


def localize_many(paths, client=None, *, frames_per_task=None, **options):
    """One localization table per movie of `paths` (see the module documentation). paths: file
    paths or array-likes. client: a dask.distributed Client; None uses the current one, or runs
    the tasks in this process when there is none. options: those of pinpoint.localize (progress
    is not passed to the workers)."""
    paths, labels = _movies(paths)
    if frames_per_task is not None:
        frames_per_task = check.integer("frames_per_task", frames_per_task, minimum=1)
    if "progress" in options:
        check.flag("progress", options.pop("progress"))
    for name in ("first_frame", "settings_frames"):
        if name in options:
            raise TypeError(f"{name}: set by localize_many for each range, not an option")
    client = _client_or_none(client)
    failures, parts = [], {}
    tasks = []
    notes = {}  # movie index -> the warnings of its tasks, each once, in order
    failed = set()
    for index, movie in enumerate(paths):
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                tasks += _tasks(index, movie, frames_per_task, options)
            notes[index] = dict.fromkeys(str(w.message) for w in caught)
        except Exception as e:  # noqa: BLE001 - any reader failure is this movie's, named below
            failures.append(RangeFailure(labels[index], 0, None, e))
            failed.add(index)

    def collect(index, start, result):
        table, metadata, messages = result
        parts.setdefault(index, []).append((start, LocalizationTable(table, metadata)))
        notes.setdefault(index, {}).update(dict.fromkeys(messages))

    def fail(index, start, stop, error):
        failures.append(RangeFailure(labels[index], start, stop, error))
        failed.add(index)

    if client is None:
        for index, movie, start, stop in tasks:
            for attempt in (1, 2):  # a failed task runs once more
                try:
                    collect(index, start, _localize_range(movie, start, stop, options))
                    break
                except Exception as e:  # noqa: BLE001 - reported per range below
                    if attempt == 2:
                        fail(index, start, stop, e)
    else:
        from dask.distributed import wait
        futures = [(index, start, stop, client.submit(_localize_range, movie, start, stop,
                                                      options, pure=False, retries=1))
                   for index, movie, start, stop in tasks]
        wait([f for *_, f in futures])
        for index, start, stop, future in futures:
            if future.status == "finished":
                collect(index, start, future.result())
            else:
                fail(index, start, stop, future.exception())
    for index, messages in sorted(notes.items()):
        for message in messages:
            label = labels[index]
            warnings.warn(message if message.startswith(label) else f"{label}: {message}",
                          stacklevel=2)
    joined = [_join(parts.get(i, []), options) for i in range(len(paths))]
    if failures:
        failures.sort(key=lambda f: (labels.index(f.movie), f.start))
        tables = [None if i in failed else joined[i] for i in range(len(paths))]
        partial = [joined[i] if i in failed and parts.get(i) else None
                   for i in range(len(paths))]
        raise LocalizeManyError(failures, tables, partial)
    return joined


def _join(parts, options):
    if not parts:
        return np.zeros(0, io.locs_dtype(options.get("calibration") is not None))
    parts = [table for _, table in sorted(parts, key=lambda part: part[0])]
    return LocalizationTable(np.concatenate(parts), getattr(parts[0], "metadata", {}))
