"""What following a TIFF that a camera is still writing costs per new page, as the file grows.

    build-py/venv/bin/python bench/follow_cost.py [--pages 20000] [--step 200]
        [--program build/apps/pinpoint/pinpoint ...]

A 16 x 16 uint16 TIFF is written `step` pages at a time up to `pages`. After each step
pinpoint.movies takes the new pages (Movie._follow, what pinpoint.movies.follow does at each look),
timed per new page; every tenth step opening the whole file anew (what a look cost when the file
was opened again) is timed beside it. Then each --program runs `pinpoint localize --follow` on a
file written in the same steps while it runs, and its CPU time (user + system) is reported.
"""
import argparse
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

SIDE = 16


class Appender:
    """Appends pages to a classic little-endian TIFF: pixels, directory, then the link to it."""

    def __init__(self, path):
        self.f = open(path, "wb")
        self.f.write(b"II*\0" + bytes(4))
        self.link, self.pages = 4, 0
        self.pixels = bytes(range(256)) * (SIDE * SIDE * 2 // 256)

    def add(self, count):
        for _ in range(count):
            pixels_at = self.f.seek(0, 2)
            self.f.write(self.pixels)
            directory_at = self.f.tell()
            tags = [(256, 3, 1, SIDE), (257, 3, 1, SIDE), (258, 3, 1, 16), (259, 3, 1, 1),
                    (262, 3, 1, 1), (273, 4, 1, pixels_at), (277, 3, 1, 1), (278, 3, 1, SIDE),
                    (279, 4, 1, len(self.pixels))]
            self.f.write(struct.pack("<H", len(tags)) +
                         b"".join(struct.pack("<HHII", *t) for t in tags) + bytes(4))
            self.f.seek(self.link)
            self.f.write(struct.pack("<I", directory_at))
            self.link = directory_at + 2 + 12 * len(tags)
            self.pages += 1
        self.f.flush()

    def close(self):
        self.f.close()


def python_cost(folder, pages, step):
    from pinpoint import movies
    path = os.path.join(folder, "python.tif")
    writer = Appender(path)
    writer.add(step)
    movie = movies.open_movie(path)
    rows = []
    for k in range(1, pages // step):
        writer.add(step)
        started = time.perf_counter()
        assert movie._follow() is True and len(movie) == writer.pages
        grow = (time.perf_counter() - started) / step
        reopen = None
        if k % 10 == 9 or k == pages // step - 1:
            started = time.perf_counter()
            with movies.open_movie(path) as again:
                assert len(again) == writer.pages
            reopen = time.perf_counter() - started
        rows.append((writer.pages, grow, reopen))
    movie.close()
    writer.close()
    print(f"pinpoint.movies, {step} pages per step:")
    print("  pages in file   per new page (read on)   whole file opened anew")
    for n, grow, reopen in rows:
        if reopen is not None:
            print(f"  {n:>12}   {grow * 1e6:>16.1f} us   {reopen * 1e3:>16.1f} ms")
    first, last = rows[:10], rows[-10:]
    print(f"  median per new page, first 10 steps {statistics.median(r[1] for r in first) * 1e6:.1f} "
          f"us, last 10 steps {statistics.median(r[1] for r in last) * 1e6:.1f} us")


def tool_cost(folder, program, pages, step, pause):
    path = os.path.join(folder, "tool.tif")
    writer = Appender(path)
    writer.add(step)
    started = time.perf_counter()
    tool = subprocess.Popen([program, "localize", path, "-o", os.path.join(folder, "tool.csv"),
                             "--follow", "--follow-timeout", "3", "--sigma", "1.3", "-q"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    while writer.pages < pages:
        time.sleep(pause)
        writer.add(step)
    writer.close()
    written = time.perf_counter() - started
    _, status, usage = os.wait4(tool.pid, 0)
    output = tool.stdout.read().decode()
    wall = time.perf_counter() - started
    if status != 0:
        sys.exit(f"{program} failed:\n{output}")
    frames = output.split(": ", 1)[-1].split(" frames")[0] if " frames" in output else "?"
    print(f"{program}: {pages} pages written in {written:.1f} s ({step} per step); the tool "
          f"took {usage.ru_utime + usage.ru_stime:.2f} s of CPU, {wall - 3:.1f} s wall before its "
          f"3 s quiet time; {frames} frames")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pages", type=int, default=20000)
    parser.add_argument("--step", type=int, default=200)
    parser.add_argument("--pause", type=float, default=0.05, help="seconds between steps (tool)")
    parser.add_argument("--program", action="append", default=[])
    parser.add_argument("--no-python", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        if not args.no_python:
            python_cost(folder, args.pages, args.step)
        for program in args.program:
            tool_cost(folder, program, args.pages, args.step, args.pause)


if __name__ == "__main__":
    main()
