#pragma once
// A calibration from a bead z-stack (calibrate.h describes the steps): the beads found and how
// they were used, the widths of every frame, the astigmatic width curves, the averaged registered
// stack and its spline coefficients, and the residuals of both models.

#include <pinpoint/calibrate.h>
#include <pinpoint/pinpoint.h>

#include <vector>

namespace pinpoint::calibration {

enum class BeadUse : int { Used = 0, Border = 1, Overlap = 2, Dim = 3 };

struct BeadCandidate {
  float x, y;      // frame pixels (registered centre for used beads, the maximum's pixel otherwise)
  float zOffset;   // um, from the z registration (used beads)
  float photons;   // per frame, in the bead's ROI above the background
  BeadUse use;
};

class BeadCalibration {
 public:
  // Throws std::invalid_argument / std::runtime_error with the messages calibrate.h describes.
  BeadCalibration(const float* stack, int width, int height, int numFrames,
                  const BeadCalibrationSettings& settings);

  const BeadCalibrationSummary& Summary() const { return summary_; }
  const std::vector<float>& Widths() const { return widths_; }  // numFrames x 6
  const std::vector<float>& SplineSamples() const { return samples_; }
  const std::vector<float>& SplineCoefficients() const { return coefficients_; }
  const std::vector<BeadCandidate>& Candidates() const { return candidates_; }

 private:
  BeadCalibrationSummary summary_{};
  std::vector<float> widths_, samples_, coefficients_;
  std::vector<BeadCandidate> candidates_;
};

}  // namespace pinpoint::calibration
