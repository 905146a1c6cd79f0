#include "psf/PupilPSF.h"

#include "core/ArgumentChecks.h"
#include "core/DeviceVector.h"
#include "core/Dispatch.h"
#include "core/FFTPlan.h"
#include "core/StringUtil.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Emitters per FFT batch: bounds the grid memory (256^2 complex values are 512 KiB per emitter).
constexpr int kBatchSpots = 64;

void Require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

bool IsPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

void CheckParams(const PupilPSFParams& p) {
  const float coefficients[] = {p.defocus, p.astigmatism, p.obliqueAstigmatism,
                                p.comaX,   p.comaY,       p.spherical};
  for (float c : coefficients) Require(std::isfinite(c), "Zernike coefficients must be finite");
  Require(std::isfinite(p.numericalAperture) && p.numericalAperture > 0,
          SPrintf("numericalAperture must be positive, got %g", double(p.numericalAperture)));
  Require(std::isfinite(p.refractiveIndex) && p.refractiveIndex >= p.numericalAperture,
          SPrintf("refractiveIndex %g must be at least the numerical aperture %g",
                  double(p.refractiveIndex), double(p.numericalAperture)));
  Require(std::isfinite(p.wavelength) && p.wavelength > 0,
          SPrintf("wavelength must be positive, got %g", double(p.wavelength)));
  Require(std::isfinite(p.pixelSize) && p.pixelSize > 0,
          SPrintf("pixelSize must be positive, got %g", double(p.pixelSize)));
  Require(p.roisize >= 1 && p.roisize <= 128, SPrintf("roisize must lie in [1, 128], got %d", p.roisize));
  Require(p.oversample >= 1 && p.oversample <= 16,
          SPrintf("oversample must lie in [1, 16], got %d", p.oversample));
  Require(IsPowerOfTwo(p.gridSize) && p.gridSize <= 2048,
          SPrintf("gridSize must be a power of 2 up to 2048, got %d", p.gridSize));
  Require(p.gridSize >= 2 * p.roisize * p.oversample,
          SPrintf("gridSize %d must be at least 2 * roisize * oversample = %d", p.gridSize,
                  2 * p.roisize * p.oversample));
  const double sample = double(p.pixelSize) / p.oversample;
  const double nyquist = double(p.wavelength) / (2 * double(p.numericalAperture));
  Require(sample < nyquist, SPrintf("pixelSize / oversample = %g nm must be below wavelength / (2 NA) "
                                    "= %g nm: raise oversample", sample, nyquist));
}

}  // namespace

PupilGeometry MakePupilGeometry(const PupilPSFParams& p) {
  PupilGeometry g{};
  g.gridSize = p.gridSize;
  g.roisize = p.roisize;
  g.oversample = p.oversample;
  g.pixelSize = p.pixelSize;
  const double sample = double(p.pixelSize) / p.oversample;
  g.dk = float(2 * kPi / (p.gridSize * sample));
  g.waveNumber = float(2 * kPi / p.wavelength);
  g.kMax = float(p.numericalAperture * 2 * kPi / p.wavelength);
  g.kMedium = float(p.refractiveIndex * 2 * kPi / p.wavelength);
  g.defocus = p.defocus;
  g.astigmatism = p.astigmatism;
  g.obliqueAstigmatism = p.obliqueAstigmatism;
  g.comaX = p.comaX;
  g.comaY = p.comaY;
  g.spherical = p.spherical;
  return g;
}

PupilPSF::PupilPSF(const PupilPSFParams& params) : params_(params) {
  CheckParams(params);
  geometry_ = MakePupilGeometry(params);
  // Parseval for the unnormalised inverse transform: sum |field|^2 = N^2 sum |pupil|^2.
  const int N = params.gridSize;
  double inside = 0;
  for (int j = 0; j < N * N; ++j) {
    const float2 v = PupilSample(geometry_, j, 0, 0, 0);
    inside += double(v.x) * v.x + double(v.y) * v.y;
  }
  Require(inside > 0, "the aperture holds no pupil sample: raise gridSize or oversample");
  norm_ = float(inside * double(N) * N);
}

void PupilPSF::Compute(int numSpots, const float* xyz, float* images, bool cuda) const {
  RequireNotNegative(numSpots, "numSpots");
  if (numSpots == 0) return;
  RequireNotNull(xyz, "xyz");
  RequireNotNull(images, "images");
  for (int i = 0; i < 3 * numSpots; ++i)
    Require(std::isfinite(xyz[i]), SPrintf("xyz of emitter %d is not finite", i / 3));
  const PupilGeometry g = geometry_;
  const float norm = norm_;
  const int N = params_.gridSize;
  const size_t grid = size_t(N) * N, S = size_t(SampleCount());
  for (int first = 0; first < numSpots; first += kBatchSpots) {
    const int n = std::min(kBatchSpots, numSpots - first);
    const float* spots = xyz + size_t(first) * 3;
    float* out = images + size_t(first) * S;
    const int pupilItems = int(grid) * n, pixelItems = int(S) * n;
    const FFTPlan plan = FFTPlan::Make2D(N, N, n);
    DeviceVector<float2> field(grid * n);
    if (cuda) {
      DeviceVector<float> deviceSpots(size_t(3) * n, spots), deviceImages(S * n);
      CUDA_LambdaKernel(pupilItems, PupilSampleOp{g, deviceSpots.ptr(), field.ptr()});
      plan.Execute(field.ptr(), field.ptr(), device::FftDirection::Inverse, device::kDefaultStream);
      CUDA_LambdaKernel(pixelItems, BinnedPixelOp{g, field.ptr(), deviceImages.ptr(), norm});
      CheckCUDAError(device::DeviceSynchronize());
      CheckCUDAError(device::GetLastError());
      deviceImages.CopyToHost(out);
    } else {
      std::vector<float2> host(grid * n);
      Kernel1D(pupilItems, false, PupilSampleOp{g, spots, host.data()});
      // The transform is the library's FFT, which works on device memory.
      DeviceVector<float2> upload(host.size(), host.data());
      plan.Execute(upload.ptr(), field.ptr(), device::FftDirection::Inverse, device::kDefaultStream);
      CheckCUDAError(device::DeviceSynchronize());
      field.CopyToHost(host.data());
      Kernel1D(pixelItems, false, BinnedPixelOp{g, host.data(), out, norm});
    }
  }
}

}  // namespace pinpoint
