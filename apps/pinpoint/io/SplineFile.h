#pragma once
// The cubic-spline PSF file (README: the spline file). HDF5, a float32 dataset `coefficients` and a
// JSON string attribute `metadata` on the root group, in one of two layouts, told apart by the
// metadata's `model` key:
//
// The layout of Picasso's spline calibrations (`model` "spline-3d"), the one written by default:
//   coefficients   declared shape (64, Nx, Ny, Nz), but the values run as pinpoint's own array
//                  (Nz, Ny, Nx, 64): voxels with x fastest, then y, then z, and within a voxel
//                  coefficient a + 4 b + 16 c multiplying tx^a ty^b tz^c; scaled so that the
//                  brightest sample is 1
//   metadata       n_intervals [Nx, Ny, Nz] voxels, n_data [Nx + 1, Ny + 1, Nz + 1] samples,
//                  oversampling (lateral samples per camera pixel), lateral_centered (the emitter on
//                  the middle sample), z_center (the sample plane of z = 0), z_step_nm (nm between
//                  planes, a focus step), magnification_factor (the emitter's z per focus step,
//                  1 when absent), photon_scale (photons per unit of the fitted amplitude: the
//                  coefficients are the PSF's fraction of the light per pixel times photon_scale),
//                  box (the spot's size in camera pixels, Nx / oversampling + 1), pixelsize (nm),
//                  z_init (the sample plane of the sharpest PSF) and effective_sigma (its width in
//                  pixels)
//   pinpoint_spline  written by pinpoint beside it: its own spline, shape (Nz, Ny', Nx', 64) in
//                  its order, the PSF's fraction of the light per sample, pinpoint_upsampling
//                  samples per pixel (metadata). `coefficients` holds the natural cubic spline
//                  (second derivatives 0 at the ends) through its samples a camera pixel apart
//                  around the emitter (oversampling 1, the way Picasso calibrates: its fits of an
//                  oversampled file went wrong), the spline Picasso's fits take the coefficients
//                  for; with other splines of the same samples its fits drift by up to a tenth of
//                  a pixel.
//   Read here: pinpoint_spline when present; else `coefficients` over photon_scale, and the grid
//   gains one camera pixel of zero voxels on each side: the spline keeps its values (but for the
//   far faces' samples, which now start the zero voxels), and fits of the file's whole box
//   (Nx / oversampling + 1 pixels) stay within the grid.
//
// The layout of Gpuspline-style tools (no `model` key), still read, and written on request:
//   coefficients   shape (Nz, Ny, Nx, 64): the voxels as above; within a voxel coefficient
//                  i * 16 + j * 4 + k multiplying tx^i ty^j tz^k (the z power fastest)
//   metadata       z_step (nm between planes), z_range ([z_min, z_max] nm of the first and the last
//                  sample plane, z_max - z_min = Nz * z_step), center ([Nx / 2, Ny / 2, -z_min /
//                  z_step] samples: where the emitter sits), pixel_size (nm), roi (Nx / upsampling
//                  camera pixels), upsampling (lateral samples per camera pixel, 1 when absent)
//
// pinpoint's calibration (SplineCalibration, spline.h) holds the PSF's fraction of the light per
// sample in its own coefficient order, z in um; the functions here convert. Errors throw
// std::runtime_error naming the file, with nothing written.

#include <cstddef>
#include <string>
#include <vector>

#include "pinpoint/spline.h"

namespace pinpoint::cli {

struct SplineFileData {
  std::vector<float> coefficients;  // nx * ny * nz * 64 in pinpoint's order (spline.h)
  int nx = 0, ny = 0, nz = 0;
  float zStart = 0, zStep = 0;      // um
  int samplesPerPixel = 1;
  double pixelSizeNm = 0;           // nm per camera pixel
  int Roi() const { return nx / samplesPerPixel; }  // the spline's ROI in camera pixels
  // A view of this data (valid while it lives).
  SplineCalibration Calibration() const {
    return {coefficients.data(), nx, ny, nz, zStart, zStep, samplesPerPixel};
  }
};

enum class SplineFileLayout { Picasso, Gpuspline };

SplineFileData LoadSplineFile(const std::string& path);
// Writes `calibration` (pinpoint's order) and the camera's pixel size to `path`, atomically
// (io/AtomicFile.h). Refuses a calibration of non-square voxel grids, odd sizes, non-finite
// coefficients or a non-positive z step or pixel size, and in Picasso's layout one without a
// positive sample.
void SaveSplineFile(const std::string& path, const SplineCalibration& calibration, double pixelSizeNm,
                    SplineFileLayout layout = SplineFileLayout::Picasso);

// One voxel's 64 coefficients from Gpuspline's order to pinpoint's, and back.
void GpusplineToPinpointVoxel(const float* gpuspline, float* pinpoint);
void PinpointToGpusplineVoxel(const float* pinpoint, float* gpuspline);

}  // namespace pinpoint::cli
