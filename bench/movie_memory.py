"""Peak resident memory of a long movie localized by pinpoint.localize and by `pinpoint localize`.

    python bench/movie_memory.py --frames 20000 [--tool build/host/apps/pinpoint/pinpoint]

The movie is 512 x 512 uint16 frames cycled from a pool of simulated frames (blinking emitters on
a camera's offset and noise), so it needs no more memory than the pool to make: Python reads it
from a generator and from a raw file, the tool from the raw file; the script writes the file
(frames x 0.5 MiB) for each run and removes it after.
Every run is a fresh process whose peak resident set (ru_maxrss) is reported beside the movie's
size, with frames per second. Because frame k and frame k + pool are the same pixels, each run's
table must repeat the pool's in-memory table (localized from an array) with the frame numbers
shifted, block after block: the streamed table of the whole movie is checked row for row
(Python's against pinpoint.localize of the pool as an array, the tool's against the tool's table of
a file of the pool alone).
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

WIDTH = HEIGHT = 512
POOL = 50
CAMERA = dict(offset=100.0, gain=2.0, read_noise=1.5)
OPTIONS = dict(sigma=1.3, threshold=20.0)


def pool(seed=1):
    import pinpoint
    frames, _ = pinpoint.simulate(POOL, WIDTH, HEIGHT, emitters=300, duty_cycle=0.1,
                                  mean_on_frames=3, photons=1500, background=10, seed=seed,
                                  **CAMERA)
    return frames


def repeated(one, count, table):
    """Whether `table` is the pool's table `one` repeated over `count` frames."""
    blocks = []
    for start in range(0, count, POOL):
        part = one[one["frame"] < count - start].copy()
        part["frame"] += start
        blocks.append(part)
    expected = np.concatenate(blocks)
    names = [n for n in expected.dtype.names if n not in ("roi_x", "roi_y")]
    return len(expected) == len(table) and all(
        np.array_equal(np.asarray(expected[n]), np.asarray(table[n])) for n in names)


def expected_table(frames, count, table):
    """Whether `table` is the pool's in-memory table (an array through pinpoint.localize)
    repeated, and that table's rows per pool."""
    import pinpoint
    one = pinpoint.localize(frames, camera=pinpoint.Camera(**CAMERA), **OPTIONS)
    return repeated(one, count, table), len(one)


TOOL_OPTIONS = ["--sigma", "1.3", "--threshold", "20", "--offset", "100", "--gain", "2",
                "--readnoise", "1.5"]


def write_raw(folder, frames, count):
    raw = os.path.join(folder, f"movie{count}.raw")
    with open(raw, "wb") as f:
        for k in range(count):
            f.write(frames[k % POOL].astype("<u2").tobytes())
    with open(raw[:-4] + ".yaml", "w") as f:
        f.write(f"Width: {WIDTH}\nHeight: {HEIGHT}\nFrames: {count}\nData Type: uint16\n"
                f"Byte Order: '<'\n")
    return raw


def run_python(count, check):
    """This process: the movie streamed from a generator through pinpoint.localize."""
    import pinpoint
    frames = pool()
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    started = time.perf_counter()
    table = pinpoint.localize((frames[k % POOL] for k in range(count)),
                              camera=pinpoint.Camera(**CAMERA), **OPTIONS)
    seconds = time.perf_counter() - started
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    same, per_pool = expected_table(frames, count, table) if check else (None, None)
    return dict(frames=count, rows=len(table), seconds=seconds, peak_mib=peak / 1024,
                before_mib=base / 1024, same_as_in_memory=same, rows_per_pool=per_pool)


def run_python_file(count, folder, check):
    """The same raw file as the tool's, through pinpoint.localize(path)."""
    import pinpoint
    frames = pool()
    raw = write_raw(folder, frames, count)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    started = time.perf_counter()
    try:
        table = pinpoint.localize(raw, camera=pinpoint.Camera(**CAMERA), **OPTIONS)
    finally:
        os.remove(raw)
    seconds = time.perf_counter() - started
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    same, per_pool = expected_table(frames, count, table) if check else (None, None)
    return dict(frames=count, rows=len(table), seconds=seconds, peak_mib=peak / 1024,
                before_mib=base / 1024, same_as_in_memory=same, rows_per_pool=per_pool)


def run_tool(count, program, folder, check):
    """The movie written to a raw file and localized by the tool; its table checked against the
    tool's table of the pool alone (a file of POOL frames)."""
    from pinpoint import io
    frames = pool()
    raw = write_raw(folder, frames, count)
    out = os.path.join(folder, "locs.hdf5")
    started = time.perf_counter()
    try:
        subprocess.run([program, "localize", raw, "-o", out, "-q", *TOOL_OPTIONS], check=True,
                       capture_output=True, text=True)
    finally:
        os.remove(raw)
    seconds = time.perf_counter() - started
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    table = io.load_locs(out)
    same = per_pool = None
    if check:
        small = write_raw(folder, frames, POOL)
        subprocess.run([program, "localize", small, "-o", os.path.join(folder, "pool.hdf5"), "-q",
                        *TOOL_OPTIONS], check=True, capture_output=True, text=True)
        one = io.load_locs(os.path.join(folder, "pool.hdf5"))
        same, per_pool = repeated(one, count, table), len(one)
    return dict(frames=count, rows=len(table), seconds=seconds, peak_mib=peak / 1024,
                same_as_in_memory=same, rows_per_pool=per_pool)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=20000)
    parser.add_argument("--tool", help="the pinpoint program; without it only Python runs")
    parser.add_argument("--folder", help="where the tool's raw movie is written (default: /tmp)")
    parser.add_argument("--no-check", action="store_true", help="skip the table comparison")
    parser.add_argument("--one", choices=["python", "python-file", "tool"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one == "python":
        print(json.dumps(run_python(args.frames, not args.no_check)))
        return
    if args.one == "python-file":
        with tempfile.TemporaryDirectory(dir=args.folder) as folder:
            print(json.dumps(run_python_file(args.frames, folder, not args.no_check)))
        return
    if args.one == "tool":
        with tempfile.TemporaryDirectory(dir=args.folder) as folder:
            print(json.dumps(run_tool(args.frames, args.tool, folder, not args.no_check)))
        return
    gib = args.frames * WIDTH * HEIGHT * 2 / 2**30
    print(f"movie: {args.frames} frames of {WIDTH} x {HEIGHT} uint16 ({gib:.1f} GiB)")
    runs = [("python", []), ("python-file", [])] + \
        ([("tool", ["--tool", args.tool])] if args.tool else [])
    for name, extra in runs:
        command = [sys.executable, __file__, "--one", name, "--frames", str(args.frames), *extra]
        if args.folder:
            command += ["--folder", args.folder]
        if args.no_check:
            command.append("--no-check")
        result = json.loads(subprocess.run(command, check=True, capture_output=True,
                                           text=True).stdout.splitlines()[-1])
        print(f"{name:11s}: peak RSS {result['peak_mib']:7.0f} MiB, {result['frames']} frames "
              f"in {result['seconds']:.1f} s ({result['frames'] / result['seconds']:.0f} "
              f"frames/s), {result['rows']} rows, same table as in memory: "
              f"{result['same_as_in_memory']}")


if __name__ == "__main__":
    main()
