/*
 * Adds the expected photons of one emitter to an image. AddSpot sizes a square patch from the PSF
 * width at the emitter's depth, evaluates the matching Gaussian model in patch coordinates and
 * sums the part that overlaps the frame.
 */
#include "simulation/SpotRenderer.h"

#include "core/StringUtil.h"
#include "estimation/PixelBlocks.h"
#include "psf/Gauss2DModel.h"
#include "psf/Gauss3DModel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace pinpoint::simulation {

namespace {

// The wider axis decides, so that the square patch covers both axes of an astigmatic spot.
float LargestWidth(const SimulatedPsf& psf, float z) {
  if (!psf.astigmatic) return psf.sigma;
  return std::max(ComputeAxisWidth(psf.calibration.x, z).sigma,
                  ComputeAxisWidth(psf.calibration.y, z).sigma);
}

// Expected image of the patch (photons only, no background) from the model of the PSF.
void ExpectedPatch(const SimulatedPsf& psf, int patch, float x, float y, float z, float photons,
                   float* out) {
  if (psf.astigmatic) {
    const Gauss2D_Model_XYZIBg<float> model{patch, psf.calibration};
    ComputeExpectedValue(model, {{x, y, z, photons, 0.0f}}, out);
  } else {
    const Gauss2D_Model_XYIBg<float> model{psf.sigma, patch};
    ComputeExpectedValue(model, {{x, y, photons, 0.0f}}, out);
  }
}

}  // namespace

int SpotPatchSize(const SimulatedPsf& psf, float z) {
  const float width = LargestWidth(psf, z);
  // The negated comparisons also reject NaN, which would pass a plain width <= 0 test.
  if (!(width > 0) || !(width <= kMaxSpotWidth))
    throw std::invalid_argument(SPrintf("the PSF width at z = %g is %g pixels: it must be positive and "
                                        "at most %g pixels, the widest spot the simulator draws",
                                        z, width, kMaxSpotWidth));
  // The size is odd, so there is a centre pixel: a width of 1.3 gives ceil(5.2) = 6 on each side
  // and a patch of 13.
  return 2 * int(std::ceil(4 * width)) + 1;
}

void AddSpot(float* image, int width, int height, const SimulatedPsf& psf, float x, float y,
             float z, float photons) {
  const int patch = SpotPatchSize(psf, z);
  // For x = 10.4 and a patch of 13, left is 10 - 6 = 4 and the model sees x = 6.4.
  const int left = int(std::lround(x)) - patch / 2, top = int(std::lround(y)) - patch / 2;
  std::vector<float> values(size_t(patch) * size_t(patch));
  ExpectedPatch(psf, patch, x - float(left), y - float(top), z, photons, values.data());
  // Starting at -top or -left skips the pixels before the frame: with left = -3 the first column
  // drawn is 3.
  for (int r = std::max(0, -top); r < patch && top + r < height; ++r)
    for (int c = std::max(0, -left); c < patch && left + c < width; ++c)
      image[size_t(top + r) * size_t(width) + size_t(left + c)] += values[r * patch + c];
}

}  // namespace pinpoint::simulation
