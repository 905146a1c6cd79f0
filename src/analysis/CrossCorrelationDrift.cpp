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

CrossCorrelationResult Solve(int n, const std::vector<PairShift>& pairs, double maxResidual) {
  const PairwiseSolution solution = SolvePairwiseShifts(n, pairs, maxResidual);
  CrossCorrelationResult result;
  result.drift.dx = solution.x;
  result.drift.dy = solution.y;
  result.pairsKept = solution.pairsKept;
  result.pairsDropped = solution.pairsDropped;
  return result;
}

// The histogram of one segment as its occupied pixels (with their counts), grouped into square
// cells of `cell` pixels (row-major), so that the pixels near a position are read as a few
// contiguous runs: one per row of cells.
struct SparseHistogram {
  int cell = 1, columns = 1, rows = 1;
  std::vector<int> start;  // pixels of cell c: [start[c], start[c + 1])
  std::vector<int> px, py;
  std::vector<double> count;
};

SparseHistogram SegmentHistogram(const DriftPoints& p, const DriftSegment& segment,
                                 const ImageGeometry& g, double pixelSize, int cell) {
  std::vector<int> keys;
  keys.reserve(segment.members.size());
  for (int i : segment.members) {
    const int ix = int((p.x[i] - g.x0) / pixelSize), iy = int((p.y[i] - g.y0) / pixelSize);
    keys.push_back(iy * g.width + ix);
  }
  std::sort(keys.begin(), keys.end());
  SparseHistogram h;
  h.cell = cell;
  h.columns = (g.width + cell - 1) / cell;
  h.rows = (g.height + cell - 1) / cell;
  std::vector<int> px, py, cellOf;
  std::vector<double> count;
  for (size_t k = 0; k < keys.size();) {
    size_t e = k;
    while (e < keys.size() && keys[e] == keys[k]) ++e;
    const int x = keys[k] % g.width, y = keys[k] / g.width;
    px.push_back(x), py.push_back(y), count.push_back(double(e - k));
    cellOf.push_back((y / cell) * h.columns + x / cell);
    k = e;
  }
  h.start.assign(size_t(h.columns) * h.rows + 1, 0);
  for (int c : cellOf) ++h.start[size_t(c) + 1];
  for (size_t c = 1; c < h.start.size(); ++c) h.start[c] += h.start[c - 1];
  std::vector<int> fill(h.start.begin(), h.start.end() - 1);
  h.px.resize(px.size()), h.py.resize(px.size()), h.count.resize(px.size());
  for (size_t k = 0; k < px.size(); ++k) {
    const int at = fill[cellOf[k]]++;
    h.px[at] = px[k], h.py[at] = py[k], h.count[at] = count[k];
  }
  return h;
}

// The periodic blur kernel the Gaussian transfer t of a length-n transform stands for: its
// inverse transform (1 / n) sum_k t[k] exp(2 pi i k x / n) at x = -reach ... reach (real: t is
// even).
std::vector<double> BlurKernel(const std::vector<float>& t, int reach) {
  const int n = int(t.size());
  std::vector<double> h(2 * size_t(reach) + 1, 0.0);
  for (int x = -reach; x <= reach; ++x) {
    double sum = 0;
    for (int k = 0; k < n; ++k) sum += double(t[k]) * std::cos(2 * kPi * double(k) * x / n);
    h[size_t(x + reach)] = sum / n;
  }
  return h;
}

// Half-width (pixels) of the blur kernel applied directly: at sqrt(2) sigma it has fallen below
// 1e-15 of its centre there.
constexpr int kKernelReach = 12;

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
  std::vector<PairShift> pairs;
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) pairs.push_back({i, j, 0, 0});
  // Both images blurred: the product of the spectra takes the transfer function twice.
  const double blur = std::sqrt(2.0) * kBlurSigma;
  const std::vector<float> tx = GaussianTransfer(g.width, blur), ty = GaussianTransfer(g.height, blur);
  const int side = 2 * g.margin + 1;

  // The correlations are needed within +-margin only, and the histograms are sparse: each pair's
  // correlation is summed directly over the pairs of occupied pixels within margin + the blur
  // kernel's reach of each other, then blurred by the kernel the transfer functions stand for.
  // That is the transforms' result (the images' margin keeps these lags from wrapping) without
  // their cost, which grows with the field rather than with the localizations.
  const int reach = g.margin + kKernelReach, span = 2 * reach + 1;
  const int cell = std::max(1, (span + 3) / 4);
  std::vector<SparseHistogram> histograms(n);
  detail::HostParallelFor(n, [&](int s) {
    histograms[s] = SegmentHistogram(p, segments[s], g, o.pixelSize, cell);
  });
  double directWork = 0;
  const double fieldPixels = double(g.width - g.margin) * double(g.height - g.margin);
  for (const PairShift& pr : pairs) {
    const double a = double(histograms[pr.i].px.size()), b = double(histograms[pr.j].px.size());
    directWork += a * (6.0 + b * std::min(1.0, double(span + cell) * (span + cell) / fieldPixels));
  }
  const double pixels = double(g.Pixels());
  const double transformWork = double(n + pairs.size()) * pixels * (std::log2(pixels) + 4);
  if (directWork <= transformWork) {
    const std::vector<double> hx = BlurKernel(tx, kKernelReach), hy = BlurKernel(ty, kKernelReach);
    detail::HostParallelFor(int(pairs.size()), [&](int k) {
      const SparseHistogram& a = histograms[pairs[k].i];
      const SparseHistogram& b = histograms[pairs[k].j];
      // raw[(dy + reach) * span + dx + reach]: sum of a(q) b(q + d), lags |dx|, |dy| <= reach.
      std::vector<double> raw(size_t(span) * span, 0.0);
      for (size_t e = 0; e < a.px.size(); ++e) {
        const int ax = a.px[e], ay = a.py[e];
        const double w = a.count[e];
        const int cx0 = std::max(0, (ax - reach) / b.cell), cx1 = std::min(b.columns - 1, (ax + reach) / b.cell);
        const int cy0 = std::max(0, (ay - reach) / b.cell), cy1 = std::min(b.rows - 1, (ay + reach) / b.cell);
        for (int cy = cy0; cy <= cy1; ++cy) {
          const int end = b.start[size_t(cy) * b.columns + cx1 + 1];
          for (int f = b.start[size_t(cy) * b.columns + cx0]; f < end; ++f) {
            const int dx = b.px[f] - ax, dy = b.py[f] - ay;
            if (dx < -reach || dx > reach || dy < -reach || dy > reach) continue;
            raw[size_t(dy + reach) * span + dx + reach] += w * b.count[f];
          }
        }
      }
      // Blur along x (lags |dx| <= margin, all dy), then along y.
      std::vector<double> alongX(size_t(span) * side, 0.0);
      for (int y = 0; y < span; ++y)
        for (int dx = -g.margin; dx <= g.margin; ++dx) {
          double sum = 0;
          for (int u = -kKernelReach; u <= kKernelReach; ++u)
            sum += hx[size_t(u + kKernelReach)] * raw[size_t(y) * span + dx - u + reach];
          alongX[size_t(y) * side + dx + g.margin] = sum;
        }
      std::vector<float> window(size_t(side) * side);
      for (int dy = -g.margin; dy <= g.margin; ++dy)
        for (int x = 0; x < side; ++x) {
          double sum = 0;
          for (int v = -kKernelReach; v <= kKernelReach; ++v)
            sum += hy[size_t(v + kKernelReach)] * alongX[size_t(dy - v + reach) * side + x];
          window[size_t(dy + g.margin) * side + x] = float(sum);
        }
      const float2 peak = SubpixelPeak(window.data(), side, side, 3);
      pairs[k].dx = (peak.x - g.margin) * o.pixelSize;
      pairs[k].dy = (peak.y - g.margin) * o.pixelSize;
    });
    return Solve(n, pairs, o.maxResidual);
  }

  const std::vector<float2> spectra = SegmentSpectra(p, segments, g, o.pixelSize);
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
  return Solve(n, pairs, o.maxResidual);
}

}  // namespace pinpoint
