#pragma once
// The per-item bodies of the pupil-function PSF (pupil.h describes the model), written once for
// host tasks and device threads: one pupil sample of one emitter, and one pixel of one emitter's
// image binned from the squared field.
//
// Grid layout: gridSize x gridSize values per emitter in FFT order, so frequency index a stands for
// a (a < N/2) or a - N, and field sample m for m or m - N in the same way. Field sample m lies at
// x = origin + m / oversample pixels with origin = -0.5 + 0.5 / oversample: samples 0 ...
// roisize * oversample - 1 are the sub-pixel centres of the ROI, and the rest of the (periodic)
// grid holds the surroundings.

#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/FloatMath.h"

#include <pinpoint/pupil.h>

namespace pinpoint {

// What every pupil sample needs, derived once from the parameters.
struct PupilGeometry {
  int gridSize;
  int roisize;
  int oversample;
  float dk;        // frequency step, rad per nm
  float kMax;      // NA * 2 pi / wavelength
  float kMedium;   // n * 2 pi / wavelength
  float waveNumber;  // 2 pi / wavelength: nm of wavefront to radians
  float pixelSize;
  float defocus, astigmatism, obliqueAstigmatism, comaX, comaY, spherical;

  PINPOINT_HD float Origin() const { return -0.5f + 0.5f / float(oversample); }
};

PupilGeometry MakePupilGeometry(const PupilPSFParams& p);

// Wavefront of the aberrations at pupil radius fraction rho and angle (cos t, sin t), nm.
PINPOINT_HD inline float ZernikeWavefront(const PupilGeometry& g, float rho, float cosT, float sinT) {
  const float r2 = rho * rho;
  const float cos2T = cosT * cosT - sinT * sinT, sin2T = 2 * cosT * sinT;
  const float comaRadial = fmath::Sqrt(8.0f) * (3 * r2 * rho - 2 * rho);
  return g.defocus * fmath::Sqrt(3.0f) * (2 * r2 - 1) +
         fmath::Sqrt(6.0f) * r2 * (g.astigmatism * cos2T + g.obliqueAstigmatism * sin2T) +
         comaRadial * (g.comaX * cosT + g.comaY * sinT) +
         g.spherical * fmath::Sqrt(5.0f) * (6 * r2 * r2 - 6 * r2 + 1);
}

PINPOINT_HD inline int CentredIndex(int a, int n) { return a < n / 2 ? a : a - n; }

// Pupil sample j of the emitter at (x, y) pixels, z nm: amplitude 1 inside the aperture, phase of
// wavefront, defocus and the shift that puts the emitter at (x, y) in the field's coordinates.
PINPOINT_HD inline float2 PupilSample(const PupilGeometry& g, int j, float x, float y, float z) {
  const int N = g.gridSize;
  const float kx = float(CentredIndex(j % N, N)) * g.dk;
  const float ky = float(CentredIndex(j / N, N)) * g.dk;
  const float k = fmath::Sqrt(kx * kx + ky * ky);
  if (k > g.kMax) return {0.0f, 0.0f};
  const float rho = k / g.kMax;
  const float cosT = k > 0 ? kx / k : 1.0f, sinT = k > 0 ? ky / k : 0.0f;
  const float kz = fmath::Sqrt(g.kMedium * g.kMedium - k * k);
  const float shift = g.pixelSize * (g.Origin());
  const float phase = g.waveNumber * ZernikeWavefront(g, rho, cosT, sinT) + kz * z +
                      kx * (shift - g.pixelSize * x) + ky * (shift - g.pixelSize * y);
  return {fmath::Cos(phase), fmath::Sin(phase)};
}

// Pixel p (r * roisize + c) of an image: the sum of |field|^2 over its oversample^2
// samples, divided by the field's total energy `norm`.
PINPOINT_HD inline float BinnedPixel(const PupilGeometry& g, const float2* field, int p, float norm) {
  const int c = p % g.roisize, r = p / g.roisize, o = g.oversample;
  float sum = 0;
  for (int sy = 0; sy < o; ++sy)
    for (int sx = 0; sx < o; ++sx) {
      const float2 v = field[size_t(r * o + sy) * g.gridSize + size_t(c * o + sx)];
      sum += v.x * v.x + v.y * v.y;
    }
  return sum / norm;
}

// Pupil sample i of a batch: emitter i / gridSize^2 at xyz[3 e ...], into field[i].
struct PupilSampleOp {
  PupilGeometry g;
  const float* xyz;
  float2* field;

  PINPOINT_HD void operator()(int i) const {
    const int grid = g.gridSize * g.gridSize, e = i / grid;
    field[i] = PupilSample(g, i % grid, xyz[3 * e], xyz[3 * e + 1], xyz[3 * e + 2]);
  }
};

// Pixel i of a batch's images: emitter i / roisize^2, from that emitter's transformed grid.
struct BinnedPixelOp {
  PupilGeometry g;
  const float2* field;
  float* images;
  float norm;

  PINPOINT_HD void operator()(int i) const {
    const int S = g.roisize * g.roisize;
    images[i] = BinnedPixel(g, field + size_t(i / S) * g.gridSize * g.gridSize, i % S, norm);
  }
};

}  // namespace pinpoint
