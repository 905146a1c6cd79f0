"""pinpoint demo: a simulated movie localized through the queue and evaluated against its truth.

Simulates a camera movie of blinking single emitters (known positions, Poisson shot noise, an
sCMOS camera with per-pixel offset, gain and read noise), streams it frame by frame through a 2D
localization queue (camera calibration, spot detection, ROI extraction, maximum-likelihood fits),
and evaluates the localizations against the ground truth: recall, precision, Jaccard index, and
the lateral RMSE against the Cramer-Rao bound the fits report.

    python examples/demo.py [--frames N] [--size S] [--density D] [--seed S]
"""
import argparse
import time

import numpy as np

import pinpoint

PHOTONS, BACKGROUND, SIGMA, ROISIZE, PIXEL_NM = 1500.0, 10.0, 1.3, 7, 100.0


def camera(rng, shape):
    """Per-pixel sCMOS maps: offset (counts), gain (counts/photon), read-noise variance (counts^2)."""
    return (100 + 10 * rng.uniform(-1, 1, shape), 2 + 0.4 * rng.uniform(-1, 1, shape),
            4 + 3 * rng.uniform(-1, 1, shape))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=500)
    parser.add_argument("--size", type=int, default=128, help="frame width and height, pixels")
    parser.add_argument("--density", type=float, default=0.1,
                        help="emitters on per um^2 (100 nm pixels)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    duty_cycle = 0.5
    area_um2 = (args.size * PIXEL_NM / 1000) ** 2
    emitters = max(1, round(args.density * area_um2 / duty_cycle))
    maps = camera(np.random.default_rng(args.seed), (args.size, args.size))
    print(f"pinpoint demo: {args.frames} frames of {args.size} x {args.size} pixels (100 nm), "
          f"{emitters} blinking emitters ({args.density:g} on per um^2, mean on-time 3 frames), "
          f"{PHOTONS:g} photons on {BACKGROUND:g}/px, PSF sigma {SIGMA} px, sCMOS camera")

    detector = pinpoint.detect.SpotDetectorConfig(3, 9, 5, roisize=ROISIZE, min_intensity=20)
    truth = []
    start = time.perf_counter()
    with pinpoint.MovieSimulator(args.size, args.size, emitters=emitters, duty_cycle=duty_cycle,
                                 mean_on_frames=3, photons=PHOTONS, background=BACKGROUND,
                                 sigma=SIGMA, border=ROISIZE + 1, min_separation=15,
                                 camera_maps=maps, seed=args.seed) as movie, \
            pinpoint.Queue(args.size, args.size, sigma=SIGMA, roisize=ROISIZE, detector=detector,
                           camera_maps=maps) as queue:
        simulated = 0.0
        for _ in range(args.frames):
            t = time.perf_counter()
            frame, frame_truth = movie.next_frame()
            simulated += time.perf_counter() - t
            truth.append(frame_truth)
            queue.push(frame)
        queue.flush()
        locs = queue.results()
    elapsed = time.perf_counter() - start - simulated
    truth = np.concatenate(truth)

    report = pinpoint.evaluate(locs, truth, radius=2.0)
    print(f"\nlocalized {len(locs)} spots in {elapsed:.2f} s: {args.frames / elapsed:,.0f} frames/s, "
          f"{len(locs) / elapsed:,.0f} localizations/s (simulation time excluded)")
    print(f"\n  {'true emitters (emitter-frames)':<34}{report.num_truth:>10}")
    print(f"  {'localizations':<34}{report.num_localizations:>10}")
    print(f"  {'recall':<34}{report.recall:>10.3f}")
    print(f"  {'precision':<34}{report.precision:>10.3f}")
    print(f"  {'Jaccard index':<34}{report.jaccard:>10.3f}")
    print(f"  {'lateral RMSE [nm]':<34}{report.rmse_lateral * PIXEL_NM:>10.2f}")
    print(f"  {'lateral CRLB (rms) [nm]':<34}{report.crlb_lateral * PIXEL_NM:>10.2f}")
    print(f"  {'RMSE / CRLB':<34}{report.rmse_lateral / report.crlb_lateral:>10.3f}")
    print("\nRMSE / CRLB = 1 means the localizations reach the Cramer-Rao bound; pairs are matched "
          "optimally within 200 nm, frame by frame")


if __name__ == "__main__":
    main()
