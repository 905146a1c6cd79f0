#include "calibration/BeadCalibration.h"

#include "calibration/EllipticGaussModel.h"
#include "calibration/WidthCurveFit.h"
#include "core/StringUtil.h"
#include "core/WorkerPool.h"
#include "estimation/EstimateSpot.h"
#include "psf/GaussPSFs.h"
#include "psf/PSF.h"
#include "psf/SplineCoefficients.h"
#include "psf/SplinePSF.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace pinpoint::calibration {
namespace {

// Pixels around a bead's ROI that its band-limited resampling reads (shifts up to half a pixel
// and the samples' spread need a margin; the ring of the padded ROI gives the local background).
constexpr int kPad = 3;
constexpr int kPeakRadius = 3;
constexpr double kPi = 3.14159265358979323846;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Focal depths (d of the width curves, um) that optical microscopes' PSFs have; widths that
// change over a depth outside this range come from a z step that does not belong to the stack.
constexpr double kMinDepth = 0.05, kMaxDepth = 5.0;

void Require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  double m = v[mid];
  if (v.size() % 2 == 0) m = 0.5 * (m + *std::max_element(v.begin(), v.begin() + mid));
  return m;
}

void CheckSettings(const BeadCalibrationSettings& s) {
  Require(std::isfinite(s.zStep) && s.zStep > 0, SPrintf("zStep must be positive, got %g um", double(s.zStep)));
  Require(std::isnan(s.zStart) || std::isfinite(s.zStart), "zStart must be finite (or NaN: the stack centred on 0)");
  Require(s.roisize >= 7 && s.roisize <= 41 && s.roisize % 2 == 1,
          SPrintf("roisize must be odd and lie in [7, 41], got %d", s.roisize));
  Require(s.samplesPerPixel >= 1 && s.samplesPerPixel <= 4,
          SPrintf("samplesPerPixel must lie in [1, 4], got %d", s.samplesPerPixel));
  Require(std::isfinite(s.offset), "offset must be finite");
  Require(std::isfinite(s.gain) && s.gain > 0, SPrintf("gain must be positive, got %g", double(s.gain)));
  Require(std::isfinite(s.dimFraction) && s.dimFraction >= 0 && s.dimFraction < 1,
          SPrintf("dimFraction must lie in [0, 1), got %g", double(s.dimFraction)));
  Require(std::isfinite(s.minBeadPhotons) && s.minBeadPhotons >= 0, "minBeadPhotons must not be negative");
}

// Weights of the band-limited (periodic sinc) interpolation of n samples (n odd) at position t.
void SincWeights(int n, double t, std::vector<double>& w) {
  w.resize(size_t(n));
  for (int i = 0; i < n; ++i) {
    const double d = t - i, den = n * std::sin(kPi * d / n);
    w[size_t(i)] = std::fabs(den) < 1e-9 ? 1.0 : std::sin(kPi * d) / den;
  }
}

// One background for a bead's whole padded stack (photons per pixel), fitted jointly with the
// far field of the bead's own light. A PSF's light far from its centre falls off as the inverse
// cube of the distance (the far field of a sharp-edged pupil), and it does not fall off fast: of
// a focused spot, some 5-10 % of the light lies beyond 6-9 pixels, the ring of a padded ROI. A
// background taken as the ring's median counts that light as background (a bright bead's ring
// holds more of its own light than of the camera's background), and worse, more of it in the
// defocused planes: the spline then loses its tails and a fit moves their light into its
// background. Here, on the planes near the bead's focus (the plane whose central 3 x 3 pixels
// hold the most light, and those within 150 nm of it, at least one on each side), the pixels
// outside the ROI's inscribed circle are fitted by least squares as b + a_k / r^3, r their
// distance from the bead's centre, a_k per plane and b common; pixels more than 5 robust
// deviations off the fit (a neighbour's light, a hot pixel) are dropped and the fit repeated.
// The background of a bead stack is the camera's and the sample's and does not follow the focus:
// one constant, pooled over many planes, also adds no plane-to-plane noise to the spline's shape.
double BeadBackground(const float* roi, int padded, int numFrames, double x0, double y0, int rMin,
                      double zStep) {
  const size_t paddedPixels = size_t(padded) * padded;
  const int hp = padded / 2;
  int focus = 0;
  double best = -std::numeric_limits<double>::infinity();
  for (int k = 0; k < numFrames; ++k) {
    const float* plane = roi + size_t(k) * paddedPixels;
    double centre = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) centre += plane[size_t(hp + dy) * padded + hp + dx];
    if (centre > best) best = centre, focus = k;
  }
  const int reach = std::max(1, int(std::floor(0.15 / zStep + 1e-9)));
  const int first = std::max(0, focus - reach), last = std::min(numFrames - 1, focus + reach);
  std::vector<int> pixels;
  std::vector<double> g;
  for (int r = 0; r < padded; ++r)
    for (int c = 0; c < padded; ++c) {
      const double dx = c - x0, dy = r - y0, d = std::sqrt(dx * dx + dy * dy);
      if (d < rMin) continue;
      pixels.push_back(r * padded + c);
      g.push_back(1 / (d * d * d));
    }
  std::vector<char> keep(pixels.size() * size_t(last - first + 1), 1);
  std::vector<double> values;
  for (int k = first; k <= last; ++k)
    for (int p : pixels) values.push_back(roi[size_t(k) * paddedPixels + size_t(p)]);
  double b = Median(values);  // kept only if the fit below has nothing to fit (no pixel left)
  std::vector<double> amplitude(size_t(last - first + 1), 0.0);
  for (int pass = 0; pass < 2; ++pass) {
    // For fixed b each plane's amplitude is its own least-squares fit; b minimises what remains.
    double num = 0, den = 0;
    for (int k = first; k <= last; ++k) {
      const float* plane = roi + size_t(k) * paddedPixels;
      const char* use = keep.data() + size_t(k - first) * pixels.size();
      double n = 0, g1 = 0, g2 = 0, v1 = 0, vg = 0;
      for (size_t i = 0; i < pixels.size(); ++i) {
        if (!use[i]) continue;
        const double v = plane[pixels[i]];
        n += 1, g1 += g[i], g2 += g[i] * g[i], v1 += v, vg += v * g[i];
      }
      if (g2 <= 0) continue;
      num += v1 - g1 * vg / g2;
      den += n - g1 * g1 / g2;
    }
    if (!(den > 0)) break;
    b = num / den;
    std::vector<double> residuals;
    for (int k = first; k <= last; ++k) {
      const float* plane = roi + size_t(k) * paddedPixels;
      const char* use = keep.data() + size_t(k - first) * pixels.size();
      double g2 = 0, vg = 0;
      for (size_t i = 0; i < pixels.size(); ++i)
        if (use[i]) g2 += g[i] * g[i], vg += (plane[pixels[i]] - b) * g[i];
      amplitude[size_t(k - first)] = g2 > 0 ? vg / g2 : 0;
      for (size_t i = 0; i < pixels.size(); ++i)
        if (use[i]) residuals.push_back(std::fabs(plane[pixels[i]] - b - amplitude[size_t(k - first)] * g[i]));
    }
    if (pass == 1) break;
    const double limit = 5 * std::max(1.4826 * Median(residuals), 0.5);
    for (int k = first; k <= last; ++k) {
      const float* plane = roi + size_t(k) * paddedPixels;
      char* use = keep.data() + size_t(k - first) * pixels.size();
      for (size_t i = 0; i < pixels.size(); ++i)
        use[i] = std::fabs(plane[pixels[i]] - b - amplitude[size_t(k - first)] * g[i]) <= limit;
    }
  }
  return b;
}

// Penalised least squares along z of one sample's series y (weights w, the inverse variances):
// s = argmin sum w (s - y)^2 + lambda sum (k-th difference of s)^2, by the banded Cholesky factor
// of diag(w) + lambda D'D (bandwidth k). Third differences: the penalty leaves any quadratic
// course in z alone, so the smoothing flattens a pixel's peak at focus far less than a penalty
// of curvature would.
struct ZSmoother {
  static constexpr int kOrder = 3;
  static constexpr double kDifference[kOrder + 1] = {-1, 3, -3, 1};
  int n;
  std::vector<double> band;  // L(i, i - d) at i * (kOrder + 1) + d
  std::vector<double> u;

  double& L(int i, int d) { return band[size_t(i) * (kOrder + 1) + size_t(d)]; }
  double L(int i, int d) const { return band[size_t(i) * (kOrder + 1) + size_t(d)]; }

  void Factor(const double* w, double lambda) {
    std::vector<double> a(size_t(n) * (kOrder + 1), 0.0);  // A(i, i - d), the same layout
    for (int m = 0; m + kOrder < n; ++m)
      for (int x = 0; x <= kOrder; ++x)
        for (int y = 0; y <= x; ++y) a[size_t(m + x) * (kOrder + 1) + size_t(x - y)] += lambda * kDifference[x] * kDifference[y];
    for (int i = 0; i < n; ++i) a[size_t(i) * (kOrder + 1)] += w[i];
    band.assign(a.size(), 0.0);
    for (int i = 0; i < n; ++i)
      for (int d = std::min(i, kOrder); d >= 0; --d) {
        const int j = i - d;
        double v = a[size_t(i) * (kOrder + 1) + size_t(d)];
        for (int k = std::max(0, i - kOrder); k < j; ++k) v -= L(i, i - k) * L(j, j - k);
        L(i, d) = d == 0 ? std::sqrt(std::max(v, 1e-300)) : v / L(j, 0);
      }
  }
  // Solves L L' x = r in place.
  void Solve(double* r) const {
    for (int i = 0; i < n; ++i) {
      double v = r[i];
      for (int d = 1; d <= std::min(i, kOrder); ++d) v -= L(i, d) * r[i - d];
      r[i] = v / L(i, 0);
    }
    for (int i = n - 1; i >= 0; --i) {
      double v = r[i];
      for (int d = 1; d <= kOrder && i + d < n; ++d) v -= L(i + d, d) * r[i + d];
      r[i] = v / L(i, 0);
    }
  }
  // The trace of the smoother matrix, sum_k w_k (A^-1)_kk, (A^-1)_kk the squared norm of column k
  // of L^-1.
  double Trace(const double* w) {
    u.assign(size_t(n), 0);
    double trace = 0;
    for (int k = 0; k < n; ++k) {
      double norm = 0;
      for (int i = k; i < n; ++i) {
        double v = i == k ? 1 : 0;
        for (int d = 1; d <= kOrder && i - d >= k; ++d) v -= L(i, d) * u[size_t(i - d)];
        u[size_t(i)] = v / L(i, 0);
        norm += u[size_t(i)] * u[size_t(i)];
      }
      trace += w[k] * norm;
    }
    return trace;
  }
};

// Smooths every sample's series along z by penalised least squares with one strength for the
// whole stack, the one of least estimated error: Stein's unbiased estimate of the weighted
// squared error, sum w (s - y)^2 - n + 2 trace(H), summed over the series, on a grid of strengths
// (relative to the median weight) from none to very strong. The strength is thus set by the
// samples' own photon noise: a stack of bright beads keeps its samples (any smoothing costs more
// shape than it removes noise), one of dim beads is smoothed as far as its noise calls for.
void SmoothAlongZ(std::vector<float>& samples, const std::vector<double>& variance, int planes, size_t planeSize) {
  if (planes <= ZSmoother::kOrder + 1) return;
  std::vector<double> weights(variance.size());
  for (size_t i = 0; i < variance.size(); ++i) weights[i] = 1 / std::max(variance[i], 1e-30);
  const double scale = Median(weights);
  if (!(scale > 0) || !std::isfinite(scale)) return;
  std::vector<double> strengths{0};
  for (int e = -12; e <= 8; ++e) strengths.push_back(scale * std::pow(10.0, 0.5 * e));
  std::vector<double> risk(strengths.size(), 0.0);
  detail::ParallelFor(strengths.size(), [&](size_t si) {
    ZSmoother smoother{planes, {}, {}};
    std::vector<double> w(static_cast<size_t>(planes)), y(w), x(w);
    double total = 0;
    for (size_t p = 0; p < planeSize; ++p) {
      for (int m = 0; m < planes; ++m)
        w[size_t(m)] = weights[size_t(m) * planeSize + p], y[size_t(m)] = samples[size_t(m) * planeSize + p];
      if (strengths[si] == 0) continue;  // no smoothing: s = y, trace n, risk 0 - n + 2 n = n
      smoother.Factor(w.data(), strengths[si]);
      for (int m = 0; m < planes; ++m) x[size_t(m)] = w[size_t(m)] * y[size_t(m)];
      smoother.Solve(x.data());
      double rss = 0;
      for (int m = 0; m < planes; ++m) rss += w[size_t(m)] * (x[size_t(m)] - y[size_t(m)]) * (x[size_t(m)] - y[size_t(m)]);
      total += rss - planes + 2 * smoother.Trace(w.data());
    }
    risk[si] = strengths[si] == 0 ? double(planes) * double(planeSize) : total;
  });
  const size_t best = size_t(std::min_element(risk.begin(), risk.end()) - risk.begin());
  if (strengths[best] == 0) return;
  detail::ParallelFor(planeSize, [&](size_t p) {
    ZSmoother smoother{planes, {}, {}};
    std::vector<double> w(static_cast<size_t>(planes)), x(w);
    for (int m = 0; m < planes; ++m) {
      w[size_t(m)] = weights[size_t(m) * planeSize + p];
      x[size_t(m)] = w[size_t(m)] * samples[size_t(m) * planeSize + p];
    }
    smoother.Factor(w.data(), strengths[best]);
    smoother.Solve(x.data());
    for (int m = 0; m < planes; ++m) samples[size_t(m) * planeSize + p] = float(x[size_t(m)]);
  });
}

using Fit = SpotEstimate<EllipticGauss_Model<float>>;

Fit FitElliptic(const float* sample, int roisize) {
  const EllipticGauss_Model<float> model{1.5f, roisize};
  return EstimateSpot<kEstimateOnly>(model, sample, nullptr, FitSettings<float>{200, 0.1f});
}

struct Bead {
  int cx, cy;                // the maximum's pixel
  double x0, y0;             // centre, frame pixels
  double photons;            // per frame
  double shift = 0;          // z registration, frames: the bead's frame m + shift is mean frame m
  double background = 0;     // photons per pixel
  std::vector<float> fine;   // resampled, normalised stack: frames x (ny + 1) x (nx + 1)
  // Sums of the squared resampling weights per sample column and row: a resampled sample's
  // noise variance is their product times its pixels' variance.
  std::vector<double> weightsX2, weightsY2;
};

// Linear interpolation of a bead's fine stack at fractional frame position q (inside [0, n-1]).
void FramesAt(const Bead& b, double q, int n, size_t planeSize, float* out) {
  const int k0 = std::min(int(std::floor(q)), n - 2);
  const double t = q - k0;
  const float* a = b.fine.data() + size_t(k0) * planeSize;
  const float* c = a + planeSize;
  for (size_t i = 0; i < planeSize; ++i) out[i] = float((1 - t) * a[i] + t * c[i]);
}

}  // namespace

BeadCalibration::BeadCalibration(const float* stack, int width, int height, int numFrames,
                                 const BeadCalibrationSettings& s) {
  CheckSettings(s);
  Require(width >= 1 && height >= 1, SPrintf("frame size must be positive, got %d x %d", width, height));
  Require(numFrames >= 5, SPrintf("a bead stack needs at least 5 frames, got %d", numFrames));
  Require(int64_t(width) * height * numFrames <= (int64_t(1) << 31), "the stack is too large");
  const size_t framePixels = size_t(width) * height;
  const int roisize = s.roisize, half = roisize / 2, padded = roisize + 2 * kPad, hp = padded / 2;
  const int f = s.samplesPerPixel, nx = roisize * f, ns = nx + 1;
  const size_t planeSize = size_t(ns) * ns;
  const double zStep = s.zStep;
  const double zStart = std::isnan(s.zStart) ? -0.5 * (numFrames - 1) * zStep : double(s.zStart);

  // Photons, and each frame's background (its median: beads are sparse).
  std::vector<float> photons(framePixels * numFrames);
  for (size_t i = 0; i < photons.size(); ++i) {
    if (!std::isfinite(stack[i])) {
      const size_t k = i / framePixels, p = i % framePixels;
      throw std::invalid_argument(SPrintf("pixel (x %d, y %d) of frame %d is not finite", int(p % width),
                                          int(p / width), int(k)));
    }
    photons[i] = (stack[i] - s.offset) / s.gain;
  }
  std::vector<double> frameBg(static_cast<size_t>(numFrames));
  detail::ParallelFor(size_t(numFrames), [&](size_t k) {
    frameBg[k] = Median(std::vector<double>(photons.begin() + k * framePixels, photons.begin() + (k + 1) * framePixels));
  });

  // Candidates: maxima of the 3 x 3 smoothed sum over frames within kPeakRadius pixels, above the
  // projection's median by 8 robust deviations. The radius is small so that a pair of beads within
  // a ROI of each other gives two candidates (an overlap) rather than one blend.
  std::vector<double> sum(framePixels, 0.0), smooth(framePixels, 0.0);
  for (int k = 0; k < numFrames; ++k)
    for (size_t p = 0; p < framePixels; ++p) sum[p] += photons[k * framePixels + p] - frameBg[size_t(k)];
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double v = 0;
      int n = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = x + dx, yy = y + dy;
          if (xx >= 0 && xx < width && yy >= 0 && yy < height) v += sum[size_t(yy) * width + xx], ++n;
        }
      smooth[size_t(y) * width + x] = v / n;
    }
  const double med = Median(smooth);
  std::vector<double> dev(framePixels);
  for (size_t p = 0; p < framePixels; ++p) dev[p] = std::fabs(smooth[p] - med);
  const double threshold = med + 8 * 1.4826 * std::max(Median(dev), 1e-6);
  std::vector<Bead> found;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t p = size_t(y) * width + x;
      const double v = smooth[p];
      if (!(v > threshold)) continue;
      bool isMax = true;
      for (int dy = -kPeakRadius; dy <= kPeakRadius && isMax; ++dy)
        for (int dx = -kPeakRadius; dx <= kPeakRadius && isMax; ++dx) {
          const int xx = x + dx, yy = y + dy;
          if ((dx == 0 && dy == 0) || xx < 0 || xx >= width || yy < 0 || yy >= height) continue;
          const size_t q = size_t(yy) * width + xx;
          isMax = q < p ? v > smooth[q] : v >= smooth[q];
        }
      if (isMax) {
        Bead b;
        b.cx = x, b.cy = y, b.x0 = x, b.y0 = y, b.photons = 0;
        found.push_back(std::move(b));
      }
    }
  candidates_.resize(found.size());
  for (size_t i = 0; i < found.size(); ++i)
    candidates_[i] = {float(found[i].cx), float(found[i].cy), 0.0f, 0.0f, BeadUse::Used};
  int border = 0, overlap = 0, dim = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    const Bead& b = found[i];
    if (b.cx - hp < 0 || b.cy - hp < 0 || b.cx + hp >= width || b.cy + hp >= height)
      candidates_[i].use = BeadUse::Border;
  }
  for (size_t i = 0; i < found.size(); ++i)
    for (size_t j = 0; j < found.size(); ++j)
      if (i != j && candidates_[i].use == BeadUse::Used && std::abs(found[i].cx - found[j].cx) < roisize &&
          std::abs(found[i].cy - found[j].cy) < roisize)
        candidates_[i].use = BeadUse::Overlap;
  // Photons per frame in the ROI above the frame's background.
  std::vector<double> bright;
  for (size_t i = 0; i < found.size(); ++i) {
    if (candidates_[i].use == BeadUse::Border) continue;
    double total = 0;
    for (int dy = -half; dy <= half; ++dy)
      for (int dx = -half; dx <= half; ++dx) total += sum[size_t(found[i].cy + dy) * width + found[i].cx + dx];
    found[i].photons = total / numFrames;
    candidates_[i].photons = float(found[i].photons);
    if (candidates_[i].use == BeadUse::Used) bright.push_back(found[i].photons);
  }
  const double medianPhotons = Median(bright);
  for (size_t i = 0; i < found.size(); ++i)
    if (candidates_[i].use == BeadUse::Used &&
        (found[i].photons < s.dimFraction * medianPhotons || found[i].photons < s.minBeadPhotons))
      candidates_[i].use = BeadUse::Dim;
  std::vector<Bead> beads;
  std::vector<size_t> beadCandidate;
  for (size_t i = 0; i < found.size(); ++i) {
    switch (candidates_[i].use) {
      case BeadUse::Border: ++border; break;
      case BeadUse::Overlap: ++overlap; break;
      case BeadUse::Dim: ++dim; break;
      case BeadUse::Used:
        beads.push_back(found[i]);
        beadCandidate.push_back(i);
        break;
    }
  }
  if (beads.empty())
    throw std::runtime_error(SPrintf("no usable bead in the stack: %d candidates, %d at the border, %d "
                                     "overlapping, %d dim",
                                     int(found.size()), border, overlap, dim));

  // Per bead: the padded ROI above its ring's background, the centre, the resampled stack.
  const size_t paddedPixels = size_t(padded) * padded;
  std::vector<std::vector<float>> rois(beads.size());
  detail::ParallelFor(beads.size(), [&](size_t bi) {
    Bead& b = beads[bi];
    std::vector<float>& roi = rois[bi];
    roi.resize(paddedPixels * numFrames);
    for (int k = 0; k < numFrames; ++k) {
      float* plane = roi.data() + size_t(k) * paddedPixels;
      for (int r = 0; r < padded; ++r)
        for (int c = 0; c < padded; ++c)
          plane[r * padded + c] = photons[k * framePixels + size_t(b.cy - hp + r) * width + (b.cx - hp + c)];
    }
    // Centre: an elliptical Gaussian (with its own background) fitted to the sum over frames of
    // the bead's ROI.
    std::vector<float> proj(size_t(roisize) * roisize, 0.0f);
    for (int k = 0; k < numFrames; ++k)
      for (int r = 0; r < roisize; ++r)
        for (int c = 0; c < roisize; ++c)
          proj[size_t(r) * roisize + c] += roi[size_t(k) * paddedPixels + size_t(r + kPad) * padded + c + kPad];
    for (float& v : proj) v = std::max(v, 0.0f);
    const Fit centre = FitElliptic(proj.data(), roisize);
    b.x0 = b.cx - half + centre.estimate[0];
    b.y0 = b.cy - half + centre.estimate[1];
    const float bg = float(BeadBackground(roi.data(), padded, numFrames, b.x0 - (b.cx - hp),
                                          b.y0 - (b.cy - hp), half, zStep));
    for (float& v : roi) v -= bg;
    b.background = bg;
    // Samples at (i - nx / 2) / f pixels from the centre, in padded-ROI coordinates.
    b.fine.assign(planeSize * numFrames, 0.0f);
    std::vector<std::vector<double>> wx(static_cast<size_t>(ns)), wy(static_cast<size_t>(ns));
    for (int i = 0; i < ns; ++i) {
      const double u = double(i - nx / 2) / f;
      SincWeights(padded, b.x0 - (b.cx - hp) + u, wx[size_t(i)]);
      SincWeights(padded, b.y0 - (b.cy - hp) + u, wy[size_t(i)]);
    }
    b.weightsX2.assign(size_t(ns), 0.0), b.weightsY2.assign(size_t(ns), 0.0);
    for (int i = 0; i < ns; ++i)
      for (int c = 0; c < padded; ++c)
        b.weightsX2[size_t(i)] += wx[size_t(i)][size_t(c)] * wx[size_t(i)][size_t(c)],
            b.weightsY2[size_t(i)] += wy[size_t(i)][size_t(c)] * wy[size_t(i)][size_t(c)];
    std::vector<double> rows(size_t(padded) * ns);
    const double norm = 1.0 / std::max(b.photons, 1e-9);
    for (int k = 0; k < numFrames; ++k) {
      const float* plane = roi.data() + size_t(k) * paddedPixels;
      for (int r = 0; r < padded; ++r)
        for (int i = 0; i < ns; ++i) {
          double v = 0;
          for (int c = 0; c < padded; ++c) v += wx[size_t(i)][size_t(c)] * plane[r * padded + c];
          rows[size_t(r) * ns + i] = v;
        }
      float* out = b.fine.data() + size_t(k) * planeSize;
      for (int j = 0; j < ns; ++j)
        for (int i = 0; i < ns; ++i) {
          double v = 0;
          for (int r = 0; r < padded; ++r) v += wy[size_t(j)][size_t(r)] * rows[size_t(r) * ns + i];
          out[size_t(j) * ns + i] = float(v * norm);
        }
    }
  });

  // z registration: the mean of the beads at their shifts, each bead's shift against it.
  const int nb = int(beads.size());
  std::vector<float> mean(planeSize * numFrames), count(static_cast<size_t>(numFrames)), buffer(planeSize);
  auto average = [&] {
    std::fill(mean.begin(), mean.end(), 0.0f);
    std::fill(count.begin(), count.end(), 0.0f);
    for (const Bead& b : beads)
      for (int m = 0; m < numFrames; ++m) {
        const double q = m + b.shift;
        // Half a frame beyond the ends is taken from the end frame: a sub-frame registration
        // error must not drop the stack's first or last frame.
        if (q < -0.5 || q > numFrames - 0.5) continue;
        FramesAt(b, std::clamp(q, 0.0, double(numFrames - 1)), numFrames, planeSize, buffer.data());
        float* out = mean.data() + size_t(m) * planeSize;
        for (size_t p = 0; p < planeSize; ++p) out[p] += buffer[p];
        count[size_t(m)] += 1;
      }
    for (int m = 0; m < numFrames; ++m)
      if (count[size_t(m)] > 0)
        for (size_t p = 0; p < planeSize; ++p) mean[size_t(m) * planeSize + p] /= count[size_t(m)];
  };
  const int maxShift = std::max(1, std::min(8, numFrames / 4));
  auto correlation = [&](const Bead& b, int shift) {
    double ab = 0, aa = 0, bb = 0;
    for (int m = 0; m < numFrames; ++m) {
      const int k = m + shift;
      if (k < 0 || k >= numFrames || count[size_t(m)] == 0) continue;
      const float* x = b.fine.data() + size_t(k) * planeSize;
      const float* y = mean.data() + size_t(m) * planeSize;
      for (size_t p = 0; p < planeSize; ++p) ab += double(x[p]) * y[p], aa += double(x[p]) * x[p], bb += double(y[p]) * y[p];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : -1.0;
  };
  for (int round = 0; round < 2 && nb > 1; ++round) {
    average();
    detail::ParallelFor(beads.size(), [&](size_t bi) {
      Bead& b = beads[bi];
      int best = 0;
      double bestValue = -2;
      std::vector<double> values(size_t(2 * maxShift + 1));
      for (int sft = -maxShift; sft <= maxShift; ++sft) {
        values[size_t(sft + maxShift)] = correlation(b, sft);
        if (values[size_t(sft + maxShift)] > bestValue) bestValue = values[size_t(sft + maxShift)], best = sft;
      }
      double delta = 0;
      if (best > -maxShift && best < maxShift) {
        const double a = values[size_t(best + maxShift - 1)], c = values[size_t(best + maxShift + 1)];
        const double den = a - 2 * bestValue + c;
        if (den < 0) delta = std::clamp(0.5 * (a - c) / den, -0.5, 0.5);
      }
      b.shift = best + delta;
    });
    double meanShift = 0;
    for (const Bead& b : beads) meanShift += b.shift;
    meanShift /= nb;
    for (Bead& b : beads) b.shift -= meanShift;
  }
  average();

  // The spline's frames: those that at least half of the beads reach after registration.
  const float need = float(std::max(1, (nb + 1) / 2));
  int first = 0, last = numFrames - 1;
  while (first < numFrames && count[size_t(first)] < need) ++first;
  while (last > first && count[size_t(last)] < need) --last;
  const int planes = last - first + 1;
  Require(planes >= 5, SPrintf("only %d frames hold most of the registered beads; a calibration needs 5", planes));
  samples_.assign(mean.begin() + size_t(first) * planeSize, mean.begin() + size_t(last + 1) * planeSize);
  // The averaged samples' photon-noise variances (Poisson: a pixel's variance is its expected
  // photons, here the mean's light times the bead's photons plus its background), through the
  // resampling, the z interpolation between a bead's frames and the average over beads.
  std::vector<double> variance(samples_.size(), 0.0);
  for (const Bead& b : beads) {
    const double scale = 1 / std::max(b.photons, 1e-9);
    for (int m = first; m <= last; ++m) {
      const double q = m + b.shift;
      if (q < -0.5 || q > numFrames - 0.5) continue;
      const double qc = std::clamp(q, 0.0, double(numFrames - 1));
      const double t = qc - std::min(int(std::floor(qc)), numFrames - 2);  // as FramesAt interpolates
      const double frames = (1 - t) * (1 - t) + t * t, n = count[size_t(m)];
      const float* light = samples_.data() + size_t(m - first) * planeSize;
      double* out = variance.data() + size_t(m - first) * planeSize;
      for (int j = 0; j < ns; ++j)
        for (int i = 0; i < ns; ++i) {
          const size_t p = size_t(j) * ns + i;
          const double pixel = std::max(double(light[p]) * b.photons + b.background, 1e-3);
          out[p] += frames * b.weightsX2[size_t(i)] * b.weightsY2[size_t(j)] * pixel * scale * scale / (n * n);
        }
    }
  }
  SmoothAlongZ(samples_, variance, planes, planeSize);
  // Normalised so that the camera pixels of the ROI (every f-th sample about the centre) hold 1 in
  // the brightest frame: a spline fit's intensity is then the photons the ROI holds at focus.
  double roiSum = 0;
  for (int m = 0; m < planes; ++m) {
    double sum = 0;
    for (int j = nx / 2 - half * f; j <= nx / 2 + half * f; j += f)
      for (int i = nx / 2 - half * f; i <= nx / 2 + half * f; i += f) sum += samples_[size_t(m) * planeSize + size_t(j) * ns + i];
    roiSum = std::max(roiSum, sum);
  }
  const double scale = roiSum > 0 ? 1 / roiSum : 1.0;
  for (float& v : samples_) v = float(v * scale);
  coefficients_ = ComputeSplineCoefficients(samples_.data(), ns, ns, planes);
  const double splineZStart = zStart + first * zStep;

  // Free-width fits of every bead in every frame (photons, background included).
  struct WidthFit {
    bool ok;
    double z, sx, sy;
    int bin;
  };
  std::vector<WidthFit> fits(size_t(nb) * numFrames);
  detail::ParallelFor(fits.size(), [&](size_t i) {
    const Bead& b = beads[i / size_t(numFrames)];
    const int k = int(i % size_t(numFrames));
    std::vector<float> sample(size_t(roisize) * roisize);
    for (int r = 0; r < roisize; ++r)
      for (int c = 0; c < roisize; ++c)
        sample[size_t(r) * roisize + c] =
            std::max(0.0f, photons[size_t(k) * framePixels + size_t(b.cy - half + r) * width + (b.cx - half + c)]);
    const Fit fit = FitElliptic(sample.data(), roisize);
    const double m = k - b.shift;
    fits[i] = {fit.status == FitStatus_Converged, zStart + m * zStep, fit.estimate[4], fit.estimate[5],
               int(std::lround(m))};
  });
  std::vector<double> binSum(size_t(numFrames) * 2, 0.0), binSq(size_t(numFrames) * 2, 0.0), binN(size_t(numFrames), 0.0);
  for (const WidthFit& w : fits) {
    if (!w.ok || w.bin < 0 || w.bin >= numFrames) continue;
    binSum[size_t(w.bin) * 2] += w.sx, binSum[size_t(w.bin) * 2 + 1] += w.sy;
    binSq[size_t(w.bin) * 2] += w.sx * w.sx, binSq[size_t(w.bin) * 2 + 1] += w.sy * w.sy;
    binN[size_t(w.bin)] += 1;
  }
  widths_.assign(size_t(numFrames) * 6, kNaN);
  for (int m = 0; m < numFrames; ++m) {
    float* row = widths_.data() + size_t(m) * 6;
    row[0] = float(zStart + m * zStep);
    const double n = binN[size_t(m)];
    row[5] = float(n);
    if (n == 0) continue;
    for (int a = 0; a < 2; ++a) {
      const double mu = binSum[size_t(m) * 2 + a] / n;
      row[1 + a] = float(mu);
      row[3 + a] = n > 1 ? float(std::sqrt(std::max(0.0, (binSq[size_t(m) * 2 + a] - n * mu * mu) / (n - 1)))) : 0.0f;
    }
  }
  // Each fit weighted by the inverse variance of its frame's widths (at least 0.02 px deviation,
  // and a frame of a single fit counts as scattering 0.1 px).
  std::vector<double> z, sx, sy, wx, wy;
  for (const WidthFit& w : fits) {
    if (!w.ok || w.bin < 0 || w.bin >= numFrames) continue;
    const float* row = widths_.data() + size_t(w.bin) * 6;
    const double sdx = row[5] > 1 ? std::max(double(row[3]), 0.02) : 0.1;
    const double sdy = row[5] > 1 ? std::max(double(row[4]), 0.02) : 0.1;
    z.push_back(w.z), sx.push_back(w.sx), sy.push_back(w.sy), wx.push_back(1 / (sdx * sdx)), wy.push_back(1 / (sdy * sdy));
  }
  const double depthStart = 0.25 * (numFrames - 1) * zStep;
  const WidthCurveFit curveX = FitWidthCurve(z, sx, wx, depthStart), curveY = FitWidthCurve(z, sy, wy, depthStart);
  // The widths' residual: the frames' mean widths about the curves.
  double meanSq = 0;
  int meanCount = 0;
  for (int m = 0; m < numFrames; ++m) {
    const float* row = widths_.data() + size_t(m) * 6;
    if (!(row[5] > 0)) continue;
    const double rx = row[1] - AxisWidthAt(curveX.axis, row[0]), ry = row[2] - AxisWidthAt(curveY.axis, row[0]);
    if (std::isfinite(rx) && std::isfinite(ry)) meanSq += rx * rx + ry * ry, meanCount += 2;
  }
  for (const WidthCurveFit* c : {&curveX, &curveY})
    if (!(c->axis.d >= kMinDepth && c->axis.d <= kMaxDepth))
      throw std::invalid_argument(SPrintf(
          "the z step disagrees with the stack: with zStep %g um the beads' widths change over a "
          "focal depth of %g um (x) and %g um (y), outside the %g ... %g um of a microscope's PSF",
          zStep, double(curveX.axis.d), double(curveY.axis.d), kMinDepth, kMaxDepth));
  const Gauss3D_Calibration gauss{curveX.axis, curveY.axis};

  // Residuals of both models' images of the beads (intensity and background fitted linearly).
  const SplineCalibration spline{coefficients_.data(), nx, nx, planes - 1, float(splineZStart), float(zStep), f};
  std::vector<float> thetas, data;
  for (const Bead& b : beads)
    for (int k = 0; k < numFrames; ++k) {
      const double m = k - b.shift;
      if (m < first || m > last) continue;
      thetas.insert(thetas.end(), {float(b.x0 - (b.cx - half)), float(b.y0 - (b.cy - half)),
                                   float(zStart + m * zStep), 1.0f, 0.0f});
      for (int r = 0; r < roisize; ++r)
        for (int c = 0; c < roisize; ++c)
          data.push_back(photons[size_t(k) * framePixels + size_t(b.cy - half + r) * width + (b.cx - half + c)]);
    }
  const int spots = int(thetas.size() / 5), pixels = roisize * roisize;
  auto residual = [&](PSF& psf) {
    std::vector<float> ev(size_t(spots) * pixels);
    psf.ExpectedValue(ev.data(), thetas.data(), nullptr, nullptr, spots);
    double rr = 0, dd = 0;
    for (int sp = 0; sp < spots; ++sp) {
      const float* e = ev.data() + size_t(sp) * pixels;
      const float* d = data.data() + size_t(sp) * pixels;
      double se = 0, see = 0, sd = 0, sed = 0;
      for (int p = 0; p < pixels; ++p) se += e[p], see += double(e[p]) * e[p], sd += d[p], sed += double(e[p]) * d[p];
      const double det = pixels * see - se * se;
      const double intensity = det > 0 ? (pixels * sed - se * sd) / det : 0;
      const double bg = (sd - intensity * se) / pixels;
      for (int p = 0; p < pixels; ++p) {
        const double r = d[p] - intensity * e[p] - bg;
        rr += r * r;
        dd += (d[p] - bg) * (d[p] - bg);
      }
    }
    return dd > 0 ? float(std::sqrt(rr / dd)) : kNaN;
  };
  const float gaussResidual = residual(*CreateGaussPSF_XYZIBg(roisize, gauss, false));
  const float splineResidual = residual(*CreateSplinePSF(spline, roisize, false));

  for (size_t i = 0; i < beads.size(); ++i) {
    BeadCandidate& c = candidates_[beadCandidate[i]];
    c.x = float(beads[i].x0), c.y = float(beads[i].y0), c.zOffset = float(-beads[i].shift * zStep);
  }
  BeadCalibrationSummary& out = summary_;
  out.numFrames = numFrames;
  out.candidates = int(found.size());
  out.beadsUsed = nb;
  out.rejectedBorder = border, out.rejectedOverlap = overlap, out.rejectedDim = dim;
  out.zStart = float(zStart), out.zStep = float(zStep);
  out.gauss3D = gauss;
  out.widthResidual = meanCount > 0 ? float(std::sqrt(meanSq / meanCount)) : kNaN;
  out.gaussResidual = gaussResidual;
  out.splineResidual = splineResidual;
  out.splineNx = nx, out.splineNy = nx, out.splineNz = planes - 1, out.samplesPerPixel = f;
  out.splineZStart = float(splineZStart), out.splineZStep = float(zStep);
}

}  // namespace pinpoint::calibration
