"""pinpoint demo: simulated single-molecule spots, fitted at the Cramer-Rao bound.

Simulates Poisson spots with known positions, fits them by maximum likelihood on the host path
(CPU threads) and on the device path, and compares for every parameter the precision reached (the
standard deviation of the error) with the Cramer-Rao lower bound the fitter reports.

    python examples/demo.py [--spots N] [--roisize R] [--seed S]
"""
import argparse
import time

import numpy as np

import pinpoint

INTENSITY, BACKGROUND, SIGMA = 2000.0, 10.0, 1.3
UNITS = {"x": "px", "y": "px", "I": "photons", "bg": "photons/px"}


def simulate(rng, count, roisize):
    """True parameters near the ROI centre and Poisson samples of their expected images."""
    theta = np.empty((count, 4), np.float32)
    theta[:, :2] = (roisize - 1) / 2 + rng.uniform(-1, 1, (count, 2))
    theta[:, 2:] = INTENSITY, BACKGROUND
    with pinpoint.gauss_xyibg(roisize, SIGMA) as psf:
        rois = rng.poisson(psf.expected_value(theta)).astype(np.float32)
    return theta, rois


def fit(rois, cuda):
    pinpoint.gauss2d.compute_mle(rois[:100], SIGMA, cuda=cuda)  # warm up the worker threads
    start = time.perf_counter()
    results = pinpoint.gauss2d.compute_mle(rois, SIGMA, max_iterations=20, cuda=cuda)
    return results, len(rois) / (time.perf_counter() - start)


def report(title, theta, results, rate):
    error = results["estimate"] - theta
    crlb = results["crlb"].mean(axis=0)
    precision = error.std(axis=0)
    print(f"\n{title}: {rate:,.0f} fits/s, {results['iterations'].mean():.1f} iterations per fit")
    print(f"  {'parameter':<16}{'bias':>10}{'precision':>12}{'mean CRLB':>12}{'precision/CRLB':>16}")
    for k, name in enumerate(["x", "y", "I", "bg"]):
        label = f"{name} [{UNITS[name]}]"
        print(f"  {label:<16}{error[:, k].mean():>+10.4f}{precision[k]:>12.4f}{crlb[k]:>12.4f}"
              f"{precision[k] / crlb[k]:>16.3f}")
    return precision / crlb


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spots", type=int, default=20000)
    parser.add_argument("--roisize", type=int, default=9)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    theta, rois = simulate(rng, args.spots, args.roisize)
    print(f"pinpoint demo: {args.spots} simulated spots in {args.roisize}x{args.roisize} ROIs, "
          f"I = {INTENSITY:g} photons, bg = {BACKGROUND:g} photons/px, PSF sigma = {SIGMA} px,")
    print("positions uniform within a pixel of the ROI centre; Poisson maximum-likelihood fits "
          "of x, y, I, bg")

    ratios = []
    for title, cuda in (("host path (CPU threads)", False),
                        ("device path (emulated on the CPU in a host build)", True)):
        results, rate = fit(rois, cuda)
        ratios.append(report(title, theta, results, rate))

    worst = np.max(np.abs(np.concatenate(ratios) - 1))
    print(f"\nprecision / CRLB = 1 means the fit reaches the Cramer-Rao bound; the largest "
          f"deviation here is {100 * worst:.1f} %")
    print(f"(the sampling error of a standard deviation from {args.spots} spots is about "
          f"{100 / np.sqrt(2 * args.spots):.1f} %)")


if __name__ == "__main__":
    main()
