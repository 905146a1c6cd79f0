"""What following a TIFF that a camera is still writing costs per new page, as the movie grows.

    build-py/venv/bin/python bench/follow_cost.py [--pages 20000] [--step 200]
        [--file-pages 2000] [--program build/apps/pinpoint/pinpoint ...]

A 16 x 16 uint16 TIFF is written `step` pages at a time up to `pages`; with --file-pages, a
Micro-Manager series (name_MMStack.ome.tif, then name_MMStack_1.ome.tif, ... each of that many
pages, every page carrying the camera software's metadata tag), the writer closing each file and
starting the next as a camera does. After each step pinpoint.movies takes the new pages
(Movie._follow, what pinpoint.movies.follow does at each look), timed per new page (the steps at
which a new file started are reported apart); every tenth step opening the whole movie anew
(what a look cost when it was opened again) is timed beside it. Then each --program runs
`pinpoint localize --follow` on a movie written in the same steps while it runs, and its CPU
time (user + system) and how long after the writer's last close it ended are reported.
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
JSON = b'{"ChannelIndex":0,"PositionIndex":0}\0'


def series_file(folder, name, k):
    return os.path.join(folder, f"{name}_MMStack{'' if k == 0 else f'_{k}'}.ome.tif")


class Appender:
    """Appends pages to a classic little-endian TIFF: pixels (and a Micro-Manager file's
    metadata tag), directory, then the link to it. With file_pages, a series of files of that
    many pages each: a file is closed when full, and the next one started with the next page."""

    def __init__(self, folder, name, file_pages=0):
        self.folder, self.name, self.file_pages = folder, name, file_pages
        self.pixels = bytes(range(256)) * (SIDE * SIDE * 2 // 256)
        self.pages, self.files, self.f = 0, 0, None
        self._start()

    @property
    def path(self):
        return series_file(self.folder, self.name, 0) if self.file_pages else \
            os.path.join(self.folder, self.name + ".tif")

    def _start(self):
        path = series_file(self.folder, self.name, self.files) if self.file_pages else self.path
        self.f = open(path, "wb")
        self.f.write(b"II*\0" + bytes(4))
        self.link, self.in_file = 4, 0
        self.files += 1

    def add(self, count):
        """Appends `count` pages; whether a new file was started on the way."""
        started = False
        for _ in range(count):
            if self.file_pages and self.in_file == self.file_pages:
                self.f.close()
                self._start()
                started = True
            pixels_at = self.f.seek(0, 2)
            self.f.write(self.pixels)
            json_at = self.f.tell()
            if self.file_pages:
                self.f.write(JSON)
            directory_at = self.f.tell()
            tags = [(256, 3, 1, SIDE), (257, 3, 1, SIDE), (258, 3, 1, 16), (259, 3, 1, 1),
                    (262, 3, 1, 1), (273, 4, 1, pixels_at), (277, 3, 1, 1), (278, 3, 1, SIDE),
                    (279, 4, 1, len(self.pixels))]
            if self.file_pages:
                tags.append((51123, 2, len(JSON), json_at))
            self.f.write(struct.pack("<H", len(tags)) +
                         b"".join(struct.pack("<HHII", *t) for t in tags) + bytes(4))
            self.f.seek(self.link)
            self.f.write(struct.pack("<I", directory_at))
            self.link = directory_at + 2 + 12 * len(tags)
            self.pages += 1
            self.in_file += 1
        self.f.flush()
        return started

    def close(self):
        self.f.close()


def python_cost(folder, pages, step, file_pages):
    from pinpoint import movies
    writer = Appender(folder, "python", file_pages)
    writer.add(step)
    movie = movies.open_movie(writer.path)
    rows = []
    for k in range(1, pages // step):
        started_file = writer.add(step)
        started = time.perf_counter()
        assert movie._follow() is True and len(movie) == writer.pages
        grow = (time.perf_counter() - started) / step
        reopen = None
        if k % 10 == 9 or k == pages // step - 1:
            started = time.perf_counter()
            with movies.open_movie(writer.path) as again:
                assert len(again) == writer.pages
            reopen = time.perf_counter() - started
        rows.append((writer.pages, grow, reopen, started_file))
    movie.close()
    writer.close()
    kind = f"series of {file_pages}-page files" if file_pages else "one file"
    print(f"pinpoint.movies, {kind}, {step} pages per step:")
    print("  pages in movie   per new page (read on)   whole movie opened anew")
    for n, grow, reopen, _ in rows:
        if reopen is not None:
            print(f"  {n:>13}   {grow * 1e6:>16.1f} us   {reopen * 1e3:>18.1f} ms")
    plain = [r for r in rows if not r[3]]
    first, last = plain[:10], plain[-10:]
    print(f"  median per new page, first 10 steps "
          f"{statistics.median(r[1] for r in first) * 1e6:.1f} us, last 10 steps "
          f"{statistics.median(r[1] for r in last) * 1e6:.1f} us")
    new_file = [r[1] for r in rows if r[3]]
    if new_file:
        print(f"  the {len(new_file)} steps that started a new file: median "
              f"{statistics.median(new_file) * 1e6:.1f} us per new page (range "
              f"{min(new_file) * 1e6:.1f}-{max(new_file) * 1e6:.1f})")


def tool_cost(folder, program, pages, step, pause, file_pages, timeout):
    writer = Appender(folder, "tool", file_pages)
    writer.add(step)
    started = time.perf_counter()
    tool = subprocess.Popen([program, "localize", writer.path, "-o",
                             os.path.join(folder, "tool.csv"), "--follow", "--follow-timeout",
                             str(timeout), "--sigma", "1.3", "-q"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    while writer.pages < pages:
        time.sleep(pause)
        writer.add(min(step, pages - writer.pages))
    writer.close()
    written = time.perf_counter() - started
    _, status, usage = os.wait4(tool.pid, 0)
    output = tool.stdout.read().decode()
    wall = time.perf_counter() - started
    if status != 0:
        sys.exit(f"{program} failed:\n{output}")
    rows = sum(1 for _ in open(os.path.join(folder, "tool.csv"))) - 1
    print(f"{program}: {pages} pages written in {written:.1f} s ({step} per step, "
          f"{writer.files} file{'s' if writer.files > 1 else ''}); the tool took "
          f"{usage.ru_utime + usage.ru_stime:.2f} s of CPU and ended {wall - written:.2f} s after "
          f"the writer's last close (--follow-timeout {timeout}); {rows} rows")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pages", type=int, default=20000)
    parser.add_argument("--step", type=int, default=200)
    parser.add_argument("--file-pages", type=int, default=0,
                        help="write a Micro-Manager series of files of this many pages")
    parser.add_argument("--pause", type=float, default=0.05, help="seconds between steps (tool)")
    parser.add_argument("--timeout", type=float, default=3, help="the tool's --follow-timeout")
    parser.add_argument("--program", action="append", default=[])
    parser.add_argument("--no-python", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        if not args.no_python:
            python_cost(folder, args.pages, args.step, args.file_pages)
        for program in args.program:
            tool_cost(folder, program, args.pages, args.step, args.pause, args.file_pages,
                      args.timeout)


if __name__ == "__main__":
    main()
