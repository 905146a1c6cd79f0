#pragma once
// The cubic-spline PSF file (README: the spline file), the HDF5 layout other spline tools use:
//
//   dataset   coefficients   float32, shape (Nz, Ny, Nx, 64): the voxels with x fastest, then y,
//                            then z; within a voxel the Gpuspline order, coefficient
//                            i * 16 + j * 4 + k multiplying tx^i ty^j tz^k (the z power fastest)
//   attribute metadata       a JSON string on the root group:
//     z_step      nm between sample planes
//     z_range     [z_min, z_max] nm: z of the first and the last sample plane (z_max - z_min =
//                 Nz * z_step)
//     center      [cx, cy, cz] in samples from the first one: where the emitter sits in the grid
//                 (cx = Nx / 2, cy = Ny / 2; cz the plane of z = 0, -z_min / z_step)
//     pixel_size  nm per camera pixel
//     roi         the spline's ROI in camera pixels (Nx / upsampling)
//     upsampling  lateral samples per camera pixel (1 when absent)
//
// pinpoint's own order (SplineCalibration, spline.h) has the x power fastest within a voxel,
// a + 4 b + 16 c for tx^a ty^b tz^c, and z in um; the functions here convert between the two.
// Errors throw std::runtime_error naming the file, with nothing written.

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

SplineFileData LoadSplineFile(const std::string& path);
// Writes `calibration` (pinpoint's order) and the camera's pixel size to `path`, atomically
// (io/AtomicFile.h). Refuses a calibration of non-square voxel grids, odd sizes, non-finite
// coefficients or a non-positive z step or pixel size.
void SaveSplineFile(const std::string& path, const SplineCalibration& calibration, double pixelSizeNm);

// One voxel's 64 coefficients from Gpuspline's order to pinpoint's, and back.
void GpusplineToPinpointVoxel(const float* gpuspline, float* pinpoint);
void PinpointToGpusplineVoxel(const float* pinpoint, float* gpuspline);

}  // namespace pinpoint::cli
