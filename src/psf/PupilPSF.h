#pragma once
// The pupil-function PSF (pupil.h): checked parameters, the FFT plan of its grid, and the images of
// batches of emitters computed on the host or the device from the same per-item bodies
// (PupilField.h).

#include "psf/PupilField.h"

#include <pinpoint/pupil.h>

namespace pinpoint {

class PupilPSF {
 public:
  // Throws std::invalid_argument naming the field for parameters pupil.h refuses.
  explicit PupilPSF(const PupilPSFParams& params);

  const PupilPSFParams& Params() const { return params_; }
  int SampleCount() const { return params_.roisize * params_.roisize; }

  // numSpots images (SampleCount() floats each) of the emitters at xyz (x, y pixels, z nm), host
  // arrays; the pupil and the binning run on the device when `cuda`, else on host threads.
  void Compute(int numSpots, const float* xyz, float* images, bool cuda) const;

 private:
  PupilPSFParams params_;
  PupilGeometry geometry_;
  float norm_;  // the field's total energy: gridSize^2 times the pupil samples inside the aperture
};

}  // namespace pinpoint
