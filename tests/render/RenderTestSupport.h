/*
 * Carries test localizations through the render exports and hands back the raw density. A test
 * fills Columns and gets its RenderSettings from Settings, then RenderDensity asks for the image
 * size, allocates all planes and renders into them.
 */
#pragma once
// Localizations as columns for the render exports, and a render that returns its density.

#include <pinpoint/render.h>

#include <gtest/gtest.h>

#include <vector>

namespace pinpoint::testing {

struct Columns {
  std::vector<float> x, y, z, crlbX, crlbY;

  void Add(float px, float py, float precision = 0.1f, float pz = 0) {
    x.push_back(px), y.push_back(py), z.push_back(pz);
    crlbX.push_back(precision), crlbY.push_back(precision);
  }
  // Borrows the vectors' storage, so a later Add or the end of this object can leave the view
  // dangling. The count comes from x; the other columns must be as long.
  RenderLocalizations View() const {
    return {int32_t(x.size()), x.data(), y.data(), z.data(), crlbX.data(), crlbY.data()};
  }
};

struct Rendered {
  int width = 0, height = 0, planes = 0, channels = 0, drawn = -1;
  std::vector<float> density;

  // Planes lie one after another, each row by row: in a 6 x 1 image, column 2 of plane 1 is
  // element 6 + 2 = 8.
  float At(int column, int row, int plane = 0) const {
    return density[size_t(plane) * width * height + size_t(row) * width + column];
  }
};

inline Rendered RenderDensity(const RenderSettings& settings, const Columns& locs) {
  Rendered r;
  EXPECT_EQ(Render_GetImageSize(&settings, &r.width, &r.height, &r.planes, &r.channels), 0)
      << GetLastErrorMessage();
  r.density.assign(size_t(r.planes) * r.width * r.height, -1.0f);  // every value must be written
  const RenderLocalizations view = locs.View();
  r.drawn = Render_Density(&settings, &view, r.density.data());
  return r;
}

inline RenderSettings Settings(int width, int height, float zoom, int32_t blur = RenderBlur_Precision) {
  RenderSettings s;
  Render_DefaultSettings(&s, width, height);
  s.zoom = zoom;
  s.blur = blur;
  return s;
}

}  // namespace pinpoint::testing
