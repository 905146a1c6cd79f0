"""Throughput of pinpoint.distributed.localize_many on one movie with 1, 2 and 4 Dask worker
processes.

    python bench/dask_throughput.py [--frames 3000] [--cores-per-worker 2] [--workers 1 2 4]

Each worker process stands for a machine of --cores-per-worker cores: its threads are pinned to
cores of their own (sched_setaffinity), so the library's worker pool in it has that many. The
movie is a raw file of 512 x 512 uint16 frames (simulated blinking emitters, a pool of frames
cycled), written by the script and removed after; localize_many splits it into ranges of
--frames-per-task frames. Every run's table is checked against pinpoint.localize of the file in
this process (identical rows), and frames per second are reported per worker count.
"""
import argparse
import os
import tempfile
import time

import numpy as np

WIDTH = HEIGHT = 512
POOL = 50
CAMERA = dict(offset=100.0, gain=2.0, read_noise=1.5)


def pin_process(cores):
    """Pins every thread of this process (and so the threads it starts) to `cores`."""
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cores)
        except OSError:
            pass
    return sorted(os.sched_getaffinity(0))


def main():
    import pinpoint
    from dask.distributed import Client, LocalCluster
    from pinpoint.distributed import localize_many

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=3000)
    parser.add_argument("--frames-per-task", type=int, default=250)
    parser.add_argument("--cores-per-worker", type=int, default=2)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--folder", help="where the movie is written (default: /tmp)")
    args = parser.parse_args()

    available = sorted(os.sched_getaffinity(0))
    needed = max(args.workers) * args.cores_per_worker
    if needed > len(available):
        raise SystemExit(f"{needed} cores needed, {len(available)} available")
    frames, _ = pinpoint.simulate(POOL, WIDTH, HEIGHT, emitters=300, duty_cycle=0.1,
                                  mean_on_frames=3, photons=1500, background=10, seed=1,
                                  **CAMERA)
    options = dict(sigma=1.3, threshold=20.0, camera=pinpoint.Camera(**CAMERA))
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        path = os.path.join(folder, "movie.raw")
        with open(path, "wb") as f:
            for k in range(args.frames):
                f.write(frames[k % POOL].astype("<u2").tobytes())
        with open(os.path.join(folder, "movie.yaml"), "w") as f:
            f.write(f"Width: {WIDTH}\nHeight: {HEIGHT}\nFrames: {args.frames}\n"
                    f"Data Type: uint16\n")
        expected = pinpoint.localize(path, **options)
        print(f"movie: {args.frames} frames of {WIDTH} x {HEIGHT} uint16, {len(expected)} "
              f"localizations; ranges of {args.frames_per_task} frames; "
              f"{args.cores_per_worker} cores per worker")
        for workers in args.workers:
            with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                              dashboard_address=None) as cluster, Client(cluster) as client:
                client.wait_for_workers(workers)
                for k, address in enumerate(sorted(client.scheduler_info()["workers"])):
                    cores = set(available[k * args.cores_per_worker:
                                          (k + 1) * args.cores_per_worker])
                    client.run(pin_process, cores, workers=[address])
                localize_many([path], client, frames_per_task=args.frames_per_task,
                              **options)  # warm up: the workers import pinpoint
                started = time.perf_counter()
                [table] = localize_many([path], client, frames_per_task=args.frames_per_task,
                                        **options)
                seconds = time.perf_counter() - started
            same = table.tobytes() == np.asarray(expected).tobytes()
            print(f"{workers} worker process{'es' if workers > 1 else ''}: {seconds:6.2f} s, "
                  f"{args.frames / seconds:6.0f} frames/s, identical to one process: {same}")


if __name__ == "__main__":
    main()
