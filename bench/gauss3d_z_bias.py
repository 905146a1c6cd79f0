"""The astigmatic 3D Gaussian's z bias on pupil-function data.

A calibration from a bright simulated bead stack (12 beads, 5000 photons per frame, 50 nm steps
over -600 ... 600 nm, pinpoint.calibrate), then a measurement stack of many beads at 2000 photons
and background 10 per pixel, z from -500 to +500 nm in 50 nm steps (the pupil PSF of 70 nm RMS
astigmatism, NA 1.3, 680 nm, 100 nm pixels), localized frame by frame with that calibration
(pinpoint.localize, its default settings). Per z: the beads paired with their truth (within 1.5
pixels; fits the localizer drops, such as those held on the model's z limit, are missing), the
mean and standard deviation of z - z_true and the mean bound.

    python bench/gauss3d_z_bias.py [--beads N] [--roisize R]
"""
import argparse

import numpy as np

import pinpoint


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--beads", type=int, default=300)
    parser.add_argument("--roisize", type=int, default=None, help="fit ROI (default: the localizer's)")
    args = parser.parse_args()
    calib_stack, _ = pinpoint.simulate_beads(12, 96, 96, z_step=50, z_range=(-600, 600),
                                             photons=5000, seed=3)
    result = pinpoint.calibrate(calib_stack, z_step=50, offset=100)
    c = result.calibration
    print(f"calibration: {result.beads_used} beads; x gamma {c.x.gamma * 1000:.0f} nm, "
          f"d {c.x.d * 1000:.0f} nm; y gamma {c.y.gamma * 1000:.0f} nm, d {c.y.d * 1000:.0f} nm")
    side = int(np.ceil(np.sqrt(args.beads))) * 16 + 24
    stack, truth = pinpoint.simulate_beads(args.beads, side, side, z_step=50, z_range=(-500, 500),
                                           photons=2000, background=10, min_separation=14,
                                           seed=11)
    table = pinpoint.localize(stack, calibration=c, camera=pinpoint.Camera(offset=100),
                              roisize=args.roisize)
    report = pinpoint.evaluate(table, truth, radius=1.5)
    print(f"{'z (nm)':>7} {'bias (nm)':>10} {'std (nm)':>9} {'CRLB (nm)':>10} {'paired':>7} of {args.beads}")
    for k in range(len(stack)):
        rows = np.flatnonzero((table["frame"] == k) & (report.loc_match >= 0))
        t = truth[report.loc_match[rows]]
        err = (table["z"][rows] - t["z"]) * 1000
        z = -500 + 50 * k
        print(f"{z:7d} {err.mean():10.1f} {err.std():9.1f} {table['crlb_z'][rows].mean() * 1000:10.1f} "
              f"{len(rows):7d}")


if __name__ == "__main__":
    main()
