#!/usr/bin/env python3
"""The whole `pinpoint` command as a user runs it, as the work grows.

Simulates movies with `pinpoint simulate` (kept in --data, made once), localizes them with
`pinpoint localize` and prints markdown tables of:

  * the headline movie (512 x 512 x 1000 frames, 50 emitters on per frame): simulate and localize
    wall time, frames/s and cores used ((user + sys) / wall of the process), beside those of
    another build of the program (--baseline, e.g. the commit before a change), run in turn;
  * frames/s against frame size (256^2 ... 2048^2, same emitter density), against emitters per
    frame (10 ... 2000) and against threads (1 ... all, the process bound to that many cores);
  * peak memory (RSS) against movie length.

Every localize row carries its accuracy beside its speed: Jaccard index against the simulated
truth (matched within 1 pixel) and the lateral RMSE over the mean CRLB (std/CRLB), from
`pinpoint evaluate`, so a speed-up that costs accuracy shows. Each timing is the median of
--repeats runs (the machine may be shared); the cores figure is that run's.

  python3 bench/cli_scaling.py --pinpoint build/apps/pinpoint/pinpoint --data /tmp/benchdata
"""
import argparse
import os
import re
import subprocess
import sys
import time


def run(cmd, cores=None):
    """Runs cmd (bound to the first `cores` CPUs when given); returns (stdout, wall, cpu, peak RSS MiB)."""
    if cores is not None:
        cmd = ["taskset", "-c", "0-%d" % (cores - 1)] + cmd
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (proc.returncode, " ".join(cmd), out))
    return out, wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


class Bench:
    def __init__(self, args):
        self.pinpoint = os.path.abspath(args.pinpoint)
        self.data = args.data
        self.repeats = args.repeats
        os.makedirs(self.data, exist_ok=True)

    def movie(self, width, frames, on_per_frame, seed=7):
        """The movie of `frames` width x width frames with on average `on_per_frame` emitters on."""
        name = os.path.join(self.data, "m%d_f%d_e%d" % (width, frames, on_per_frame))
        if not os.path.exists(name + ".tif"):
            duty = 0.1
            run([self.pinpoint, "simulate", "-o", name + ".tif", "--truth", name + "_truth.csv",
                 "--width", str(width), "--height", str(width), "--frames", str(frames),
                 "--emitters", str(int(round(on_per_frame / duty))), "--duty-cycle", str(duty),
                 "--seed", str(seed), "-q"])
        return name

    def localize(self, name, cores=None):
        """Median frames/s of `pinpoint localize` with that run's cores, peak RSS, and its accuracy."""
        table = name + "_locs.csv"
        runs = []
        for _ in range(self.repeats):
            out, wall, cpu, rss = run([self.pinpoint, "localize", name + ".tif", "-o", table, "--quiet"], cores)
            m = re.search(r"\(([\d.]+) frames/s, ([\d.]+) cores\)", out)
            if not m:
                sys.exit("no summary line in:\n" + out)
            runs.append((float(m.group(1)), float(m.group(2)), rss, wall, cpu / wall))
        runs.sort()
        fps, cores_used, rss, wall, process_cores = runs[len(runs) // 2]
        ev, _, _, _ = run([self.pinpoint, "evaluate", table, name + "_truth.csv", "--radius", "1"])
        value = lambda key: float(re.search(key + r"\s+([\d.]+)", ev).group(1))
        return {"fps": fps, "cores": cores_used, "rss": max(r[2] for r in runs), "wall": wall,
                "process_cores": process_cores, "jaccard": value("jaccard"),
                "std_crlb": value("rmse lateral") / value("crlb lateral")}


def cpu_ms(r, frames):
    return 1000 * r["wall"] * r["process_cores"] / frames


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pinpoint", required=True, help="the pinpoint program")
    parser.add_argument("--data", default="/tmp/pinpoint-benchdata", help="folder for the simulated movies")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--baseline", help="another pinpoint program for the headline's before/after")
    parser.add_argument("--only", default="headline,size,emitters,threads,memory",
                        help="comma-separated tables to run")
    args = parser.parse_args()
    b = Bench(args)
    only = set(args.only.split(","))
    all_cores = len(os.sched_getaffinity(0))
    print("machine: %d cores, load average %.1f at the start\n" % (all_cores, os.getloadavg()[0]))
    # CPU ms per frame: the process's user + sys time over the frames, which a busy machine changes
    # far less than frames/s (what grows with the work shows there).
    row = "| %s | %.0f | %.1f | %.2f | %.4f | %.2f |"
    header = "| %s | frames/s | cores used | CPU ms/frame | Jaccard | std/CRLB |\n|---|---:|---:|---:|---:|---:|"

    if "headline" in only:
        name = b.movie(512, 1000, 50)
        programs = [("this build", b.pinpoint)] + ([("baseline", os.path.abspath(args.baseline))] if args.baseline else [])
        timings = {label: {"simulate": [], "localize": []} for label, _ in programs}
        accuracy = {}
        for _ in range(args.repeats):  # the programs in turn, so both meet the same load
            for label, program in programs:
                out = os.path.join(b.data, "sim_timing")
                _, wall, cpu, _ = run([program, "simulate", "-o", out + ".tif", "--truth", out + "_truth.csv",
                                       "--width", "512", "--height", "512", "--frames", "1000", "--emitters", "500",
                                       "--duty-cycle", "0.1", "--seed", "7"])
                timings[label]["simulate"].append((wall, cpu / wall))
                table = name + "_" + label.replace(" ", "_") + ".csv"
                _, wall, cpu, rss = run([program, "localize", name + ".tif", "-o", table, "--quiet"])
                timings[label]["localize"].append((wall, cpu / wall, rss))
                ev, _, _, _ = run([program, "evaluate", table, name + "_truth.csv", "--radius", "1"])
                value = lambda key: float(re.search(key + r"\s+([\d.]+)", ev).group(1))
                accuracy[label] = (value("jaccard"), value("rmse lateral") / value("crlb lateral"))
        print("| 512 x 512 x 1000, 50 on per frame | simulate s | simulate cores | localize s | localize frames/s"
              " | localize cores | peak RSS MiB | Jaccard | std/CRLB |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for label, _ in programs:
            sim = sorted(timings[label]["simulate"])[len(timings[label]["simulate"]) // 2]
            loc = sorted(timings[label]["localize"])[len(timings[label]["localize"]) // 2]
            print("| %s | %.2f | %.1f | %.2f | %.0f | %.1f | %.0f | %.4f | %.2f |" % (
                label, sim[0], sim[1], loc[0], 1000 / loc[0], loc[1], loc[2], *accuracy[label]))
        print("\n(process wall time, opening the movie included; frames/s = 1000 / that time)\n")

    if "size" in only:
        print(header.replace("frames/s |", "frames/s | Mpixel/s |").replace("|---:|", "|---:|---:|", 1)
              % "frame size (50 on per 512^2)")
        for width, frames in [(256, 2000), (512, 1000), (1024, 250), (2048, 64)]:
            on = max(1, round(50 * (width / 512) ** 2))
            r = b.localize(b.movie(width, frames, on))
            print("| %d^2, %d on | %.0f | %.1f | %.1f | %.2f | %.4f | %.2f |" % (
                width, on, r["fps"], r["fps"] * width * width / 1e6, r["cores"], cpu_ms(r, frames),
                r["jaccard"], r["std_crlb"]))
        print()

    if "emitters" in only:
        print(header.replace("frames/s |", "frames/s | spots/s |").replace("|---:|", "|---:|---:|", 1)
              % "emitters on per frame (512^2)")
        for on in [10, 50, 200, 500, 2000]:
            r = b.localize(b.movie(512, 1000, on))
            print("| %d | %.0f | %.0f | %.1f | %.2f | %.4f | %.2f |" % (
                on, r["fps"], r["fps"] * on, r["cores"], cpu_ms(r, 1000), r["jaccard"], r["std_crlb"]))
        print()

    if "threads" in only:
        print(header % "threads (512 x 512 x 1000)")
        name = b.movie(512, 1000, 50)
        for cores in sorted({1, 2, 4, 8, all_cores}):
            if cores > all_cores:
                continue
            r = b.localize(name, cores)
            print(row % (str(cores), r["fps"], r["cores"], cpu_ms(r, 1000), r["jaccard"], r["std_crlb"]))
        print()

    if "memory" in only:
        print("| movie length (512^2, 50 on) | movie MiB | peak RSS MiB | frames/s | Jaccard | std/CRLB |\n"
              "|---|---:|---:|---:|---:|---:|")
        for frames in [250, 1000, 4000]:
            name = b.movie(512, frames, 50)
            r = b.localize(name)
            print("| %d | %.0f | %.0f | %.0f | %.4f | %.2f |" % (
                frames, os.path.getsize(name + ".tif") / 2 ** 20, r["rss"], r["fps"], r["jaccard"], r["std_crlb"]))
        print()


if __name__ == "__main__":
    main()
