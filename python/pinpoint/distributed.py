"""Many movies localized on a Dask cluster.

    from dask.distributed import Client
    client = Client("scheduler:8786")                 # or a LocalCluster
    tables = pinpoint.distributed.localize_many(paths, client, sigma=1.3,
                                                camera=pinpoint.Camera(offset=100, gain=2))

One task per movie, or with frames_per_task one per range of that many frames of a movie; the
ranges of a movie are joined again in frame order with the movie's own frame numbers, so the tables
equal those of pinpoint.localize(path, ...) on each movie: every range takes the default sigma and
threshold from its movie's first frames. The workers open the files themselves, so the paths must be
valid on every worker (a shared file system); the client reads each movie's frame count when
frames_per_task is given.

A task that fails does not cost the other movies their tables: localize_many then raises
LocalizeManyError naming each failed movie with its error (also a range of frames the movie turned
out not to hold), and the error's `tables` holds the tables of the movies that succeeded (None for
the failed ones). The warnings of the tasks (a movie cut short, spots beyond the limit, a width
that could not be measured) come back to the caller, each once per movie and naming it.
"""
import itertools
import os
import warnings

import numpy as np

from . import _validate as check
from . import io
from .localization import _SIGMA_FRAMES, localize

__all__ = ["LocalizeManyError", "localize_many"]


class LocalizeManyError(RuntimeError):
    """Some movies failed. `errors`: {path: exception}; `tables`: one entry per path, the table of
    a movie that succeeded or None."""

    def __init__(self, errors, tables):
        self.errors, self.tables = errors, tables
        lines = [f"{path}: {type(e).__name__}: {e}" for path, e in errors.items()]
        super().__init__(f"{len(errors)} of {len(tables)} movies failed:\n  " + "\n  ".join(lines))


def _localize_range(path, start, stop, options):
    """The task: frames [start, stop) of one movie file (stop None: to the end). Returns the table
    and the text of the warnings it raised (a worker's warnings do not reach the client)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        table = _localize_part(path, start, stop, options)
    return table, [str(w.message) for w in caught]


class _Counted:
    """An iterator that counts what it hands out."""

    def __init__(self, frames):
        self.frames, self.count = frames, 0

    def __iter__(self):
        for frame in self.frames:
            self.count += 1
            yield frame


def _localize_part(path, start, stop, options):
    if start == 0 and stop is None:
        return localize(path, **options)
    frames, _ = io._iter_frames(path)
    # The defaults come from the whole movie's first frames, so every range gets the same ones.
    head = list(itertools.islice(frames, _SIGMA_FRAMES))
    part = _Counted(itertools.islice(itertools.chain(head, frames), start, stop))
    table = localize(part, **dict(options, first_frame=start, settings_frames=head or None))
    if part.count < stop - start:
        raise ValueError(f"frames {start}-{stop - 1}: the movie ends after {start + part.count} "
                         f"frames, before the {stop} it was counted with")
    return table


def _tasks(index, path, frames_per_task):
    """(movie index, path, start, stop) of the tasks of one movie."""
    if frames_per_task is None:
        return [(index, path, 0, None)]
    count = io._frame_count(path)
    return [(index, path, start, min(start + frames_per_task, count))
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


def localize_many(paths, client=None, *, frames_per_task=None, **options):
    """One localization table per movie of `paths` (see the module documentation). client: a
    dask.distributed Client; None uses the current one, or runs the tasks in this process when
    there is none. options: those of pinpoint.localize (progress is not passed to the workers)."""
    if isinstance(paths, (str, os.PathLike)):
        raise TypeError("paths: expected a list of movie paths, got a single path")
    try:
        paths = [io._path("paths", p) for p in paths]
    except TypeError as e:
        if "paths:" in str(e):
            raise
        raise TypeError(f"paths: expected a list of movie paths, got {type(paths).__name__}") \
            from None
    if frames_per_task is not None:
        frames_per_task = check.integer("frames_per_task", frames_per_task, minimum=1)
    if "progress" in options:
        check.flag("progress", options.pop("progress"))
    for name in ("first_frame", "settings_frames"):
        if name in options:
            raise TypeError(f"{name}: set by localize_many for each range, not an option")
    client = _client_or_none(client)
    errors, parts = {}, {}
    tasks = []
    notes = {}  # movie index -> the warnings of its tasks, each once, in order
    for index, path in enumerate(paths):
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                tasks += _tasks(index, path, frames_per_task)
            notes[index] = dict.fromkeys(str(w.message) for w in caught)
        except Exception as e:  # noqa: BLE001 - any reader failure is this movie's, named below
            errors[index] = e

    def collect(index, result):
        table, messages = result
        parts.setdefault(index, []).append(table)
        notes.setdefault(index, {}).update(dict.fromkeys(messages))

    if client is None:
        for index, path, start, stop in tasks:
            if index in errors:
                continue
            try:
                collect(index, _localize_range(path, start, stop, options))
            except Exception as e:  # noqa: BLE001 - reported per movie below
                errors[index] = e
    else:
        from dask.distributed import wait
        futures = [(index, client.submit(_localize_range, path, start, stop, options, pure=False))
                   for index, path, start, stop in tasks]
        wait([f for _, f in futures])
        for index, future in futures:
            if future.status == "finished":
                if index not in errors:
                    collect(index, future.result())
            else:
                errors.setdefault(index, future.exception())
                parts.pop(index, None)
    for index, messages in sorted(notes.items()):
        for message in messages:
            path = paths[index]
            warnings.warn(message if message.startswith(path) else f"{path}: {message}",
                          stacklevel=2)
    tables = [None if i in errors else _join(parts.get(i, []), options) for i in range(len(paths))]
    if errors:
        raise LocalizeManyError({paths[i]: e for i, e in sorted(errors.items())}, tables)
    return tables


def _join(parts, options):
    if not parts:
        return np.zeros(0, io.locs_dtype(options.get("calibration") is not None))
    return np.concatenate(parts)
