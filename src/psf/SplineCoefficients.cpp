/*
 * Converts a sampled 3D stack into 64 cubic coefficients per voxel and checks spline calibrations
 * before use. The conversion runs a 1D Hermite fit along x, then y, then z, each pass taking the
 * previous pass's coefficients as its samples. It works in doubles and rounds to float only when
 * the result is regrouped by voxel.
 */
#include "psf/SplineCoefficients.h"

#include "core/ArgumentChecks.h"
#include "core/StringUtil.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace pinpoint {
namespace {

void Require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

// A 3D array of doubles, x fastest.
struct Grid {
  // Entry counts of the current array, not voxel counts: they grow as axes are transformed.
  int nx, ny, nz;
  std::vector<double> v;
  double& at(int x, int y, int z) { return v[(size_t(z) * ny + y) * nx + x]; }
};

// The cubic Hermite coefficients of every interval of a line of n + 1 samples, slopes from central
// differences (one-sided at the ends): interval i gives a0 ... a3 of p(t) = sum a_k t^k, t in [0, 1].
void LineCoefficients(const std::vector<double>& p, std::vector<double>& out) {
  const int n = int(p.size()) - 1;
  // Needs at least two samples. With exactly two, both slopes equal the difference, so a2 and a3
  // vanish and the interval is linear.
  auto slope = [&](int s) {
    if (s == 0) return p[1] - p[0];
    if (s == n) return p[n] - p[n - 1];
    return 0.5 * (p[s + 1] - p[s - 1]);
  };
  out.resize(size_t(4) * n);
  for (int i = 0; i < n; ++i) {
    const double p0 = p[i], p1 = p[i + 1], m0 = slope(i), m1 = slope(i + 1);
    out[4 * i] = p0;
    out[4 * i + 1] = m0;
    // a2 and a3 make p(1) = p1 and p'(1) = m1, so neighbouring intervals join in value and slope.
    // Samples 0, 1, 4 have slopes 1, 2, 3, and interval 0 gets 0, 1, -1, 1.
    out[4 * i + 2] = -3 * p0 + 3 * p1 - 2 * m0 - m1;
    out[4 * i + 3] = 2 * p0 - 2 * p1 + m0 + m1;
  }
}

// Replaces axis `axis` (0 x, 1 y, 2 z) of n + 1 samples by 4 n (interval, power) entries.
Grid TransformAxis(Grid& g, int axis) {
  const int sizes[3] = {g.nx, g.ny, g.nz};
  int out[3] = {g.nx, g.ny, g.nz};
  // Interval i, power k lands at 4 * i + k, so 5 samples become 16 entries.
  out[axis] = 4 * (sizes[axis] - 1);
  Grid r{out[0], out[1], out[2], std::vector<double>(size_t(out[0]) * out[1] * out[2])};
  std::vector<double> line(size_t(sizes[axis])), coefficients;
  const int a1 = axis == 0 ? 1 : 0, a2 = axis == 2 ? 1 : 2;  // the two other axes
  for (int q = 0; q < sizes[a2]; ++q)
    for (int p = 0; p < sizes[a1]; ++p) {
      int idx[3];
      idx[a1] = p, idx[a2] = q;
      for (int s = 0; s < sizes[axis]; ++s) {
        idx[axis] = s;
        line[size_t(s)] = g.at(idx[0], idx[1], idx[2]);
      }
      LineCoefficients(line, coefficients);
      for (int s = 0; s < out[axis]; ++s) {
        idx[axis] = s;
        r.at(idx[0], idx[1], idx[2]) = coefficients[size_t(s)];
      }
    }
  return r;
}

}  // namespace

std::vector<float> ComputeSplineCoefficients(const float* stack, int samplesX, int samplesY,
                                             int samplesZ) {
  RequireNotNull(stack, "stack");
  // An odd sample count gives the even interval count that CheckSplineCalibration demands: 5
  // samples make 4 voxels.
  Require(samplesX >= 3 && samplesX % 2 == 1 && samplesY >= 3 && samplesY % 2 == 1,
          SPrintf("the stack's samples along x and y must be odd and at least 3 (the emitter on the "
                  "middle one), got %d x %d", samplesX, samplesY));
  Require(samplesZ >= 2, SPrintf("the stack needs at least 2 planes, got %d", samplesZ));
  const size_t n = size_t(samplesX) * samplesY * samplesZ;
  Grid g{samplesX, samplesY, samplesZ, std::vector<double>(n)};
  for (size_t i = 0; i < n; ++i) {
    Require(std::isfinite(stack[i]), SPrintf("stack sample %zu is not finite", i));
    g.v[i] = stack[i];
  }
  // A 5 x 5 x 3 stack grows to 16 x 5 x 3, 16 x 16 x 3 and finally 16 x 16 x 8.
  for (int axis = 0; axis < 3; ++axis) g = TransformAxis(g, axis);
  const int nx = samplesX - 1, ny = samplesY - 1, nz = samplesZ - 1;
  // Gathers each voxel's 64 coefficients together, x power fastest. With nx = ny = 4, voxel (1, 2,
  // 0) and powers (3, 1, 0) go to 9 * 64 + 7 = 583, read from g.at(7, 9, 0).
  std::vector<float> c(size_t(nx) * ny * nz * 64);
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i)
        for (int pz = 0; pz < 4; ++pz)
          for (int py = 0; py < 4; ++py)
            for (int px = 0; px < 4; ++px)
              c[((size_t(k) * ny + j) * nx + i) * 64 + px + 4 * py + 16 * pz] =
                  float(g.at(4 * i + px, 4 * j + py, 4 * k + pz));
  return c;
}

void CheckSplineCalibration(const SplineCalibration& s) {
  Require(s.coefficients != nullptr, "the spline's coefficients are null");
  Require(s.nx >= 2 && s.ny >= 2 && s.nz >= 1 && s.nx % 2 == 0 && s.ny % 2 == 0,
          SPrintf("the spline's voxels must be at least 2 x 2 x 1 with nx and ny even, got %d x %d x %d",
                  s.nx, s.ny, s.nz));
  // At this limit there are 2^32 coefficients, more than an int can count, hence the size_t
  // arithmetic.
  Require(size_t(s.nx) * s.ny * s.nz <= (size_t(1) << 26), "the spline has more voxels than 2^26");
  Require(std::isfinite(s.zStep) && s.zStep > 0,
          SPrintf("the spline's zStep must be positive, got %g", double(s.zStep)));
  Require(std::isfinite(s.zStart), "the spline's zStart is not finite");
  Require(s.samplesPerPixel >= 1 && s.samplesPerPixel <= 8,
          SPrintf("the spline's samplesPerPixel must lie in [1, 8], got %d", s.samplesPerPixel));
  // The sizes are checked first because they set how far this loop reads; coefficients must hold
  // nx * ny * nz * 64 floats.
  const size_t n = size_t(s.nx) * s.ny * s.nz * 64;
  for (size_t i = 0; i < n; ++i)
    Require(std::isfinite(s.coefficients[i]),
            SPrintf("spline coefficient %zu (voxel %zu) is not finite", i % 64, i / 64));
}

}  // namespace pinpoint
