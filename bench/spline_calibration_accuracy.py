"""How well a spline calibrated from simulated beads fits spots of the same PSF.

For each bead configuration (beads x photons per frame): a pupil-PSF bead z-stack
(pinpoint.simulate_beads: 50 nm steps over -600 ... 600 nm, background 10 per pixel, camera offset
100, the pupil PSF of 70 nm RMS astigmatism, NA 1.3, 680 nm, 100 nm pixels) is calibrated with
pinpoint.calibrate (ROI 13, 2 samples per pixel). Spots drawn from the same pupil PSF (2000 photons,
background 10, Poisson noise, x and y uniform within +-0.5 px of the ROI's centre, z in bands of
100 nm from -500 to +500 nm) are fitted with the calibrated spline (PSF_ComputeMLEResults, its own
start). Per z band: the standard deviation of z - z_true over its bound, the bound computed from
the pupil PSF itself (the Fisher matrix of the true model by central differences), and over all
spots the mean fitted background against the true 10 and the mean fitted intensity against the
photons the true PSF puts into the ROI at the spline's brightest plane (the spline's intensity
unit). Fixed seeds: the bead stacks use the seeds given, the spots seed 101.

    python bench/spline_calibration_accuracy.py [--spots N] [--seeds 3,4] [--configs 12x5000,...]
        [--all-fits]
"""
import argparse
import ctypes
import os

import numpy as np

import pinpoint
from pinpoint._localizer import SplineCalibrationRecord
from pinpoint._native import call
from pinpoint.psf import PSF
from pinpoint.pupil_simulation import pupil_params

ROI = 13
PHOTONS, BACKGROUND = 2000.0, 10.0
BANDS = np.arange(-500, 501, 100)  # nm, band centres; each band +-50 nm


class Pupil:
    """Noise-free pupil images of ROI x ROI pixels (the simulator's grid: 512 samples)."""

    def __init__(self):
        p = pupil_params(roi=ROI)
        p.gridSize = 512
        # The pupil PSF's exports have no binding in the package: bound here directly.
        lib = ctypes.CDLL(os.path.join(os.path.dirname(pinpoint.__file__), "lib", "libpinpoint.so"))
        lib.PupilPSF_Create.restype = ctypes.c_void_p
        lib.PupilPSF_Create.argtypes = [ctypes.c_void_p]
        lib.PupilPSF_Compute.restype = ctypes.c_int
        lib.PupilPSF_Compute.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p,
                                         ctypes.c_void_p, ctypes.c_int]
        lib.PupilPSF_Destroy.argtypes = [ctypes.c_void_p]
        lib.Spline_CreatePSF.restype = ctypes.c_void_p
        lib.Spline_CreatePSF.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_bool]
        self.lib = lib
        self.handle = lib.PupilPSF_Create(ctypes.byref(p))
        if not self.handle:
            raise RuntimeError("PupilPSF_Create failed")

    def __call__(self, xyz_nm):
        xyz = np.ascontiguousarray(xyz_nm, np.float32)
        out = np.empty((len(xyz), ROI, ROI), np.float32)
        if not self.lib.PupilPSF_Compute(self.handle, len(xyz), xyz.ctypes.data, out.ctypes.data, 0):
            raise RuntimeError("PupilPSF_Compute failed")
        return out.astype(np.float64)

    def close(self):
        self.lib.PupilPSF_Destroy(self.handle)


def crlb(pupil, xyz_nm, photons, bg):
    """Bounds of x, y (px), z (nm), I, bg of the true model at each xyz."""
    n = len(xyz_nm)
    mu = pupil(xyz_nm)
    d = np.empty((n, 5, ROI, ROI))
    for k, h in ((0, 0.01), (1, 0.01), (2, 2.0)):
        step = np.zeros(3)
        step[k] = h
        d[:, k] = photons * (pupil(xyz_nm + step) - pupil(xyz_nm - step)) / (2 * h)
    d[:, 3] = mu
    d[:, 4] = 1.0
    model = photons * mu + bg
    fisher = np.einsum("nipq,njpq->nij", d, d / model[:, None])
    return np.sqrt(np.diagonal(np.linalg.inv(fisher), axis1=1, axis2=2))


def spline_psf(lib, spline):
    c = np.ascontiguousarray(spline.coefficients, np.float32)
    nz, ny, nx = c.shape[:3]
    record = SplineCalibrationRecord(c.ctypes.data, nx, ny, nz, spline.z_start, spline.z_step,
                                     spline.samples_per_pixel)
    pointer = lib.Spline_CreatePSF(ctypes.byref(record), ROI, False)
    return PSF(pointer, ROI, False, "spline")


def calibrate(beads, photons, seed):
    side = 128 if beads > 12 else 96
    stack, _ = pinpoint.simulate_beads(beads, side, side, z_step=50, z_range=(-600, 600),
                                       photons=photons, background=BACKGROUND, seed=seed)
    return pinpoint.calibrate(stack, z_step=50, offset=100)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--spots", type=int, default=400, help="spots per z band")
    parser.add_argument("--seeds", default="3,4", help="bead-stack seeds")
    parser.add_argument("--all-fits", action="store_true",
                        help="count every fit with finite parameters, not only the converged ones")
    parser.add_argument("--configs", default="12x5000,12x20000,16x50000",
                        help="beads x photons per frame, comma separated")
    args = parser.parse_args()
    pupil = Pupil()
    rng = np.random.default_rng(101)
    centre = ROI // 2
    xyz, bands = [], []
    for b, zc in enumerate(BANDS):
        p = np.column_stack([centre + rng.uniform(-0.5, 0.5, args.spots),
                             centre + rng.uniform(-0.5, 0.5, args.spots),
                             zc + rng.uniform(-50, 50, args.spots)])
        xyz.append(p)
        bands.append(np.full(args.spots, b))
    xyz, bands = np.concatenate(xyz), np.concatenate(bands)
    images = rng.poisson(PHOTONS * pupil(xyz) + BACKGROUND).astype(np.float32)
    # The bounds barely change within half a pixel of the centre: computed there on a 10 nm grid
    # of z and interpolated.
    grid = np.arange(-560, 561, 10.0)
    at = crlb(pupil, np.column_stack([np.full(len(grid), centre), np.full(len(grid), centre), grid]),
              PHOTONS, BACKGROUND)
    bound = np.column_stack([np.interp(xyz[:, 2], grid, at[:, k]) for k in range(5)])
    print(f"{len(xyz)} spots, {PHOTONS:.0f} photons, bg {BACKGROUND:g}; z bands of 100 nm")
    header = "z band (nm):      " + " ".join(f"{z:6d}" for z in BANDS)
    for config in args.configs.split(","):
        beads, photons = (int(v) for v in config.split("x"))
        for seed in (int(s) for s in args.seeds.split(",")):
            result = calibrate(beads, photons, seed)
            spline = result.spline
            psf = spline_psf(pupil.lib, spline)
            fits = psf.mle(images, max_iterations=50)
            est = fits["estimate"]
            ok = np.all(np.isfinite(est), axis=1)
            if not args.all_fits:
                ok &= fits["status"] == 0
            # The spline's intensity unit: the photons of the ROI at its brightest plane.
            planes = spline.z_start + spline.z_step * np.arange(spline.coefficients.shape[0] + 1)
            sums = pupil(np.column_stack([np.full(len(planes), centre), np.full(len(planes), centre),
                                          planes * 1000])).sum(axis=(1, 2))
            unit = PHOTONS * sums.max()
            ratios, biases = [], []
            for b in range(len(BANDS)):
                sel = ok & (bands == b)
                err = est[sel, 2] * 1000 - xyz[sel, 2]
                ratios.append(err.std() / np.sqrt(np.mean(bound[sel, 2] ** 2)))
                biases.append(err.mean())
            print(f"\n{beads} beads x {photons} photons, seed {seed}: {result.beads_used} used, "
                  f"spline residual {result.residuals['spline']:.4f}, "
                  f"{np.count_nonzero(ok)} of {len(ok)} fits counted")
            print(header)
            print("z std / CRLB:     " + " ".join(f"{r:6.2f}" for r in ratios))
            print("z bias (nm):      " + " ".join(f"{v:6.1f}" for v in biases))
            bg = est[ok, 4].mean()
            intensity = est[ok, 3].mean() / unit
            dx = (est[ok, 0] - xyz[ok, 0]).mean()
            dz = (est[ok, 2] * 1000 - xyz[ok, 2]).mean()
            print(f"bg {bg:.3f} ({100 * (bg / BACKGROUND - 1):+.1f} %), intensity "
                  f"{100 * (intensity - 1):+.1f} % of {unit:.0f}, mean dx {dx:+.4f} px, "
                  f"mean dz {dz:+.1f} nm, z std/CRLB median {np.median(ratios):.2f} "
                  f"(range {min(ratios):.2f}-{max(ratios):.2f})")
            del psf
    pupil.close()


if __name__ == "__main__":
    main()
