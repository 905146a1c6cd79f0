#pragma once
// Sparse 3D movies of the pupil-function PSF (pupil.h), never of the spline model that fits them:
// emitters on a jittered grid at random z, Poisson photons on a flat background, counts through a
// camera of given offset and gain. The truth keeps each emitter's frame, position (pixels) and z (nm).

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "psf/SplineTestSupport.h"

namespace pinpoint::testing {

struct PupilEmitter {
  int frame;
  float x, y, zNm;
};

struct PupilMovie {
  int width = 0, height = 0, frames = 0;
  std::vector<float> photons;   // expected photons per pixel before noise, frame after frame
  std::vector<uint16_t> counts; // offset + gain * Poisson(photons)
  std::vector<PupilEmitter> truth;
};

struct PupilMovieConfig {
  int width = 64, height = 64, frames = 12;
  int spacing = 16;        // grid step of the emitters, pixels (one per cell, inside the border)
  float intensity = 2000;  // photons per emitter
  float background = 10;   // photons per pixel
  float zRangeNm = 450;    // z uniform in [-zRangeNm, zRangeNm]
  float astigmatism = 70;  // nm RMS, as AstigmaticPupilSpline
  float offset = 100, gain = 2;
  uint32_t seed = 11;
};

inline PupilMovie RenderPupilMovie(const PupilMovieConfig& c) {
  constexpr int kSpot = 20;  // pixels a side of each rendered spot
  PupilPSFParams p;
  PupilPSF_DefaultParams(&p);
  p.roisize = kSpot;
  p.astigmatism = c.astigmatism;
  while (p.gridSize < 2 * kSpot * p.oversample || p.gridSize * p.pixelSize / p.oversample < kFieldNm) p.gridSize *= 2;
  PupilPSF* psf = PupilPSF_Create(&p);
  EXPECT_NE(psf, nullptr) << GetLastErrorMessage();
  PupilMovie m;
  m.width = c.width, m.height = c.height, m.frames = c.frames;
  const size_t n = size_t(c.width) * c.height;
  m.photons.assign(n * c.frames, c.background);
  std::mt19937 rng(c.seed);
  std::uniform_real_distribution<float> jitter(-0.5f, 0.5f), z(-c.zRangeNm, c.zRangeNm);
  std::vector<float> xyz, image(size_t(kSpot) * kSpot);
  for (int f = 0; f < c.frames; ++f)
    for (int gy = c.spacing / 2 + 2; gy + c.spacing / 2 - 2 <= c.height; gy += c.spacing)
      for (int gx = c.spacing / 2 + 2; gx + c.spacing / 2 - 2 <= c.width; gx += c.spacing) {
        const PupilEmitter e{f, float(gx) + jitter(rng), float(gy) + jitter(rng), z(rng)};
        // The spot's image with its corner on the pixel grid, kSpot / 2 pixels before the emitter.
        const int cx = int(std::floor(e.x)) - kSpot / 2, cy = int(std::floor(e.y)) - kSpot / 2;
        const float at[3] = {e.x - float(cx), e.y - float(cy), e.zNm};
        EXPECT_EQ(PupilPSF_Compute(psf, 1, at, image.data(), 0), 1) << GetLastErrorMessage();
        for (int r = 0; r < kSpot; ++r)
          for (int col = 0; col < kSpot; ++col) {
            const int X = cx + col, Y = cy + r;
            if (X < 0 || Y < 0 || X >= c.width || Y >= c.height) continue;
            m.photons[size_t(f) * n + size_t(Y) * c.width + X] += c.intensity * image[size_t(r) * kSpot + col];
          }
        m.truth.push_back(e);
      }
  PupilPSF_Destroy(psf);
  m.counts.resize(m.photons.size());
  for (size_t i = 0; i < m.photons.size(); ++i) {
    std::poisson_distribution<int> poisson(m.photons[i]);
    m.counts[i] = uint16_t(std::min(65535.0f, c.offset + c.gain * float(poisson(rng))));
  }
  return m;
}

}  // namespace pinpoint::testing
