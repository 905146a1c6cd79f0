#include "render/DensityRenderer.h"

#include "core/ArgumentChecks.h"
#include "core/HostDispatch.h"
#include "render/ColorMap.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

namespace pinpoint::render {
namespace {

constexpr float kReachSigmas = 4.0f;  // a Gaussian is drawn this many widths from its centre
constexpr int kBandRows = 32;

// One localization in output pixels: its centre, its widths (0 for a histogram count), the
// pixels it touches and its colour.
struct Footprint {
  float cx, cy, sx, sy;
  int column0, column1, row0, row1;  // inclusive, inside the image
  Rgb colour;
};

// The Gaussian's weight in pixels first ... last of one axis (pixel k spans [k, k + 1)).
void AxisWeights(float centre, float sigma, int first, int last, std::vector<float>& weights) {
  weights.resize(size_t(last - first + 1));
  const float scale = 1.0f / (std::sqrt(2.0f) * sigma);
  float lower = std::erf((float(first) - centre) * scale);
  for (int k = first; k <= last; ++k) {
    const float upper = std::erf((float(k + 1) - centre) * scale);
    weights[size_t(k - first)] = 0.5f * (upper - lower);
    lower = upper;
  }
}

// The pixels of one axis a footprint touches; a count (sigma 0) only the one holding its centre.
std::pair<int, int> Span(float centre, float sigma, int size) {
  if (sigma == 0) {
    const int pixel = std::min(int(centre), size - 1);  // (a centre can round up to the edge)
    return {pixel, pixel};
  }
  const float reach = kReachSigmas * sigma;
  return {std::max(0, int(std::floor(centre - reach))),
          std::min(size - 1, int(std::floor(centre + reach)))};
}

// The localizations that are drawn, in input order, without their colours.
std::vector<Footprint> Footprints(const RenderSettings& s, const RenderFrame& frame,
                                  const RenderLocalizations& locs, std::vector<float>& z) {
  std::vector<Footprint> drawn;
  for (int i = 0; i < locs.count; ++i) {
    const float x = locs.x[i], y = locs.y[i];
    if (!(x >= -0.5f && x < float(s.width) - 0.5f && y >= -0.5f && y < float(s.height) - 0.5f))
      continue;  // outside the frame, or NaN
    Footprint f{};
    f.cx = (x + 0.5f) * s.zoom;
    f.cy = (y + 0.5f) * s.zoom;
    if (s.blur == RenderBlur_Precision) {
      const float px = locs.crlbX[i], py = locs.crlbY[i];
      if (!(px >= 0 && py >= 0 && std::isfinite(px) && std::isfinite(py))) continue;
      f.sx = std::max(px * s.zoom, kMinBlurPixels);
      f.sy = std::max(py * s.zoom, kMinBlurPixels);
    } else if (s.blur == RenderBlur_Fixed) {
      f.sx = f.sy = std::max(s.sigma * s.zoom, kMinBlurPixels);
    }
    if (s.colorByZ) {
      if (!std::isfinite(locs.z[i])) continue;
      z.push_back(locs.z[i]);
    }
    std::tie(f.column0, f.column1) = Span(f.cx, f.sx, frame.width);
    std::tie(f.row0, f.row1) = Span(f.cy, f.sy, frame.height);
    drawn.push_back(f);
  }
  return drawn;
}

void AssignColours(const RenderSettings& s, const std::vector<float>& z, std::vector<Footprint>& drawn) {
  float zMin = s.zMin, zMax = s.zMax;
  if (!(zMin < zMax) && !z.empty()) {
    const auto [lowest, highest] = std::minmax_element(z.begin(), z.end());
    zMin = *lowest, zMax = *highest;
  }
  for (size_t i = 0; i < drawn.size(); ++i)
    drawn[i].colour = MapColour(zMax > zMin ? (z[i] - zMin) / (zMax - zMin) : 0.5f);
}

// Adds the footprints listed for one band to its rows [row0, row1).
void DrawBand(const RenderFrame& frame, const std::vector<Footprint>& drawn,
              const std::vector<int>& listed, int row0, int row1, float* density) {
  const size_t plane = frame.Pixels();
  for (int p = 0; p < frame.densityPlanes; ++p)
    std::fill(density + p * plane + size_t(row0) * frame.width,
              density + p * plane + size_t(row1) * frame.width, 0.0f);
  std::vector<float> wx, wy;
  for (int index : listed) {
    const Footprint& f = drawn[size_t(index)];
    const int r0 = std::max(f.row0, row0), r1 = std::min(f.row1, row1 - 1);
    if (f.sx == 0) {
      wx.assign(1, 1.0f);
      wy.assign(1, 1.0f);
    } else {
      AxisWeights(f.cx, f.sx, f.column0, f.column1, wx);
      AxisWeights(f.cy, f.sy, r0, r1, wy);
    }
    const float tint[3] = {f.colour.r, f.colour.g, f.colour.b};
    for (int r = r0; r <= r1; ++r) {
      const size_t rowStart = size_t(r) * frame.width + size_t(f.column0);
      const float rowWeight = wy[size_t(r - r0)];
      for (int c = 0; c <= f.column1 - f.column0; ++c) {
        const float w = rowWeight * wx[size_t(c)];
        density[rowStart + c] += w;
        for (int p = 1; p < frame.densityPlanes; ++p) density[p * plane + rowStart + c] += w * tint[p - 1];
      }
    }
  }
}

}  // namespace

int DrawDensity(const RenderSettings& s, const RenderFrame& frame, const RenderLocalizations& locs,
                float* density) {
  RequireNotNegative(locs.count, "count");
  RequireNotNull(density, "density");
  if (locs.count > 0) {
    RequireNotNull(locs.x, "x");
    RequireNotNull(locs.y, "y");
    if (s.colorByZ) RequireNotNull(locs.z, "z");
    if (s.blur == RenderBlur_Precision) {
      RequireNotNull(locs.crlbX, "crlbX");
      RequireNotNull(locs.crlbY, "crlbY");
    }
  }
  std::vector<float> z;
  std::vector<Footprint> drawn = Footprints(s, frame, locs, z);
  if (s.colorByZ) AssignColours(s, z, drawn);

  const int bands = (frame.height + kBandRows - 1) / kBandRows;
  auto listed = std::vector<std::vector<int>>(size_t(bands));
  for (size_t i = 0; i < drawn.size(); ++i)
    for (int b = drawn[i].row0 / kBandRows; b <= drawn[i].row1 / kBandRows; ++b)
      listed[size_t(b)].push_back(int(i));
  detail::HostParallelFor(bands, [&](int b) {
    DrawBand(frame, drawn, listed[size_t(b)], b * kBandRows,
             std::min(frame.height, (b + 1) * kBandRows), density);
  });
  return int(drawn.size());
}

}  // namespace pinpoint::render
