"""pinpoint.localize streams a movie: the peak resident memory of a run does not grow with the
movie's length, from a generator or from a file, and the streamed table is the in-memory one.
(bench/movie_memory.py measures a 20 000-frame movie; these runs are short.)"""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import pinpoint

POOL = 12
SIZE = 512
CAMERA = dict(offset=100.0, gain=2.0, read_noise=1.5)
OPTIONS = dict(sigma=1.3, threshold=20.0)

# One run in a fresh process: the movie is the pool's frames cycled (a generator, or a raw file
# of them); prints the peak resident set, after and before localizing, and the table's path.
RUN = """
import json, resource, sys
import numpy as np
import pinpoint
pool = np.load(sys.argv[1])
count, source, out = int(sys.argv[2]), sys.argv[3], sys.argv[4]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
movie = (pool[k % len(pool)] for k in range(count)) if source == "generator" else source
table = pinpoint.localize(movie, camera=pinpoint.Camera(offset=100.0, gain=2.0, read_noise=1.5),
                          sigma=1.3, threshold=20.0)
np.save(out, np.asarray(table))
print(json.dumps(dict(before=before, after=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)))
"""


@pytest.fixture(scope="module")
def pool(tmp_path_factory):
    frames, _ = pinpoint.simulate(POOL, SIZE, SIZE, emitters=200, duty_cycle=0.1, photons=1500,
                                  background=10, seed=3, **CAMERA)
    path = tmp_path_factory.mktemp("pool") / "pool.npy"
    np.save(path, frames)
    return frames, str(path)


def run(pool_path, count, source, tmp_path):
    out = str(tmp_path / f"table-{count}.npy")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", RUN, pool_path, str(count), source, out],
                            check=True, capture_output=True, text=True, env=env)
    peaks = json.loads(result.stdout.splitlines()[-1])
    return (peaks["after"] - peaks["before"]) * 1024, np.load(out)


def repeated(one, count):
    blocks = []
    for start in range(0, count, POOL):
        part = one[one["frame"] < count - start].copy()
        part["frame"] += start
        blocks.append(part)
    return np.concatenate(blocks)


@pytest.mark.parametrize("source", ["generator", "raw file"])
def test_memory_does_not_grow_with_the_movie_and_the_table_is_the_in_memory_one(tmp_path, pool,
                                                                                 source):
    frames, pool_path = pool
    short, long = 4 * POOL, 30 * POOL
    growth, tables = {}, {}
    for count in (short, long):
        where = "generator"
        if source == "raw file":
            where = str(tmp_path / f"movie{count}.raw")
            with open(where, "wb") as f:
                for k in range(count):
                    f.write(frames[k % POOL].astype("<u2").tobytes())
            (tmp_path / f"movie{count}.yaml").write_text(
                f"Width: {SIZE}\nHeight: {SIZE}\nFrames: {count}\nData Type: uint16\n")
        growth[count], tables[count] = run(pool_path, count, where, tmp_path)
        if source == "raw file":
            os.remove(where)
    # 26 more frames of 512 x 512: held as they come they would be 26 MiB more as uint16 (52 as
    # float32); streamed, the peak grows by the rows alone (~40 B per localization) and noise.
    extra_movie = (long - short) * SIZE * SIZE * 2
    extra_rows = (len(tables[long]) - len(tables[short])) * np.dtype(
        pinpoint.localization_dtype(False)).itemsize
    assert growth[long] - growth[short] < extra_rows + extra_movie / 4
    one = pinpoint.localize(frames, camera=pinpoint.Camera(**CAMERA), **OPTIONS)
    assert len(one) > 100
    for count, table in tables.items():
        assert table.tobytes() == repeated(np.asarray(one), count).tobytes()
