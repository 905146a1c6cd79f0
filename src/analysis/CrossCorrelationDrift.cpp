#include "analysis/CrossCorrelationDrift.h"

#include "analysis/BatchFFT.h"
#include "analysis/CorrelationPeak.h"
#include "analysis/PairwiseShifts.h"
#include "core/ArgumentChecks.h"
#include "core/HostDispatch.h"
#include "core/StringUtil.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pinpoint {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr size_t kMaxImagePixels = size_t(1) << 26;
// Values per batched transform: bounds the memory of the transforms of many segments or pairs.
constexpr size_t kBatchValues = size_t(1) << 23;
// Width (pixels) of the Gaussian the histograms are blurred with: it widens the correlation peak
// to about two pixels, which the 5 x 5 fit of CorrelationPeak samples well.
constexpr double kBlurSigma = 1.0;

struct ImageGeometry {
  double x0 = 0, y0 = 0;     // position of pixel (0, 0)'s corner
  int width = 0, height = 0; // transform sizes: the field plus a margin of `margin` pixels
  int margin = 0;            // largest shift searched + room for the peak fit, in pixels
  size_t Pixels() const { return size_t(width) * height; }
};

ImageGeometry Geometry(const DriftPoints& p, const CrossCorrelationOptions& o) {
  ImageGeometry g;
  double x1 = p.x[0], y1 = p.y[0];
  g.x0 = p.x[0], g.y0 = p.y[0];
  for (int i = 1; i < p.count; ++i) {
    g.x0 = std::min(g.x0, double(p.x[i])), x1 = std::max(x1, double(p.x[i]));
    g.y0 = std::min(g.y0, double(p.y[i])), y1 = std::max(y1, double(p.y[i]));
  }
  g.margin = int(std::ceil(o.maxDrift / o.pixelSize)) + 3;
  const double w = std::floor((x1 - g.x0) / o.pixelSize) + 1 + g.margin;
  const double h = std::floor((y1 - g.y0) / o.pixelSize) + 1 + g.margin;
  if (w * h > double(kMaxImagePixels))
    throw std::invalid_argument(SPrintf(
        "the histogram images would be %.0f x %.0f pixels (at most %zu): use a larger pixelSize "
        "or a smaller maxDrift",
        w, h, kMaxImagePixels));
  g.width = FftFriendlySize(int(w));
  g.height = FftFriendlySize(int(h));
  return g;
}

// Transforms `count` images of `values` pixels each in place, in batches that bound the memory.
void TransformInBatches(float2* images, int count, const ImageGeometry& g, bool forward) {
  const int batch = int(std::max<size_t>(1, kBatchValues / g.Pixels()));
  for (int first = 0; first < count; first += batch) {
    const int n = std::min(batch, count - first);
    float2* at = images + size_t(first) * g.Pixels();
    BatchFFT2(at, at, n, g.width, g.height, forward);
  }
}

// The spectra of the segments' histogram images.
std::vector<float2> SegmentSpectra(const DriftPoints& p, const std::vector<DriftSegment>& segments,
                                   const ImageGeometry& g, double pixelSize) {
  std::vector<float2> images(segments.size() * g.Pixels(), float2{0, 0});
  detail::HostParallelFor(int(segments.size()), [&](int s) {
    float2* image = images.data() + size_t(s) * g.Pixels();
    for (int i : segments[s].members) {
      const int ix = int((p.x[i] - g.x0) / pixelSize), iy = int((p.y[i] - g.y0) / pixelSize);
      image[size_t(iy) * g.width + ix].x += 1;
    }
  });
  TransformInBatches(images.data(), int(segments.size()), g, true);
  return images;
}

// exp(-2 pi^2 s^2 k^2) at the transform's frequencies k (cycles per pixel, wrapped): the
// transform of a Gaussian of width s pixels.
std::vector<float> GaussianTransfer(int n, double s) {
  std::vector<float> t(n);
  for (int k = 0; k < n; ++k) {
    const double f = double(k <= n / 2 ? k : k - n) / n;
    t[k] = float(std::exp(-2 * kPi * kPi * s * s * f * f));
  }
  return t;
}

}  // namespace

int FftFriendlySize(int n) {
  for (int m = std::max(n, 1);; ++m) {
    int r = m;
    for (int f : {2, 3, 5, 7})
      while (r % f == 0) r /= f;
    if (r == 1) return m;
  }
}

CrossCorrelationResult CrossCorrelationDrift(const DriftPoints& p,
                                             const std::vector<DriftSegment>& segments,
                                             const CrossCorrelationOptions& o) {
  RequirePositiveFinite(o.pixelSize, "pixelSize");
  RequirePositiveFinite(o.maxDrift, "maxDrift");
  RequireNonNegativeFinite(o.maxResidual, "maxResidual");
  const int n = int(segments.size());
  if (n < 2) throw std::invalid_argument("cross-correlation needs at least two segments");
  const ImageGeometry g = Geometry(p, o);
  const std::vector<float2> spectra = SegmentSpectra(p, segments, g, o.pixelSize);

  std::vector<PairShift> pairs;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) pairs.push_back({i, j, 0, 0});
  // Both images blurred: the product of the spectra takes the transfer function twice.
  const double blur = std::sqrt(2.0) * kBlurSigma;
  const std::vector<float> tx = GaussianTransfer(g.width, blur), ty = GaussianTransfer(g.height, blur);
  const int side = 2 * g.margin + 1;
  const int batch = int(std::max<size_t>(1, kBatchValues / g.Pixels()));
  std::vector<float2> products;
  for (size_t first = 0; first < pairs.size(); first += batch) {
    const int count = int(std::min(pairs.size() - first, size_t(batch)));
    products.resize(size_t(count) * g.Pixels());
    detail::HostParallelFor(count, [&](int k) {
      const float2* a = spectra.data() + size_t(pairs[first + k].i) * g.Pixels();
      const float2* b = spectra.data() + size_t(pairs[first + k].j) * g.Pixels();
      float2* out = products.data() + size_t(k) * g.Pixels();
      for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x) {
          const size_t at = size_t(y) * g.width + x;
          const float t = tx[x] * ty[y];  // conj(a) b: peaks at the shift of b relative to a
          out[at] = {(a[at].x * b[at].x + a[at].y * b[at].y) * t,
                     (a[at].x * b[at].y - a[at].y * b[at].x) * t};
        }
    });
    TransformInBatches(products.data(), count, g, false);
    detail::HostParallelFor(count, [&](int k) {
      const float2* c = products.data() + size_t(k) * g.Pixels();
      std::vector<float> window(size_t(side) * side);
      for (int dy = -g.margin; dy <= g.margin; ++dy)
        for (int dx = -g.margin; dx <= g.margin; ++dx) {
          const int x = (dx + g.width) % g.width, y = (dy + g.height) % g.height;
          window[size_t(dy + g.margin) * side + dx + g.margin] = c[size_t(y) * g.width + x].x;
        }
      const float2 peak = SubpixelPeak(window.data(), side, side, 3);
      pairs[first + k].dx = (peak.x - g.margin) * o.pixelSize;
      pairs[first + k].dy = (peak.y - g.margin) * o.pixelSize;
    });
  }
  const PairwiseSolution solution = SolvePairwiseShifts(n, pairs, o.maxResidual);
  CrossCorrelationResult result;
  result.drift.dx = solution.x;
  result.drift.dy = solution.y;
  result.pairsKept = solution.pairsKept;
  result.pairsDropped = solution.pairsDropped;
  return result;
}

}  // namespace pinpoint
