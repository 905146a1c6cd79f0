#pragma once
// Ground truth of a simulated movie as CSV: one row per emitter that is on in a frame, with the
// columns frame (0-based), x, y (pixels, pixel centres at integers), z (the calibration's unit) and
// photons.

#include <string>
#include <vector>

#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {

class TruthCsvWriter {
 public:
  explicit TruthCsvWriter(std::FILE* file);  // writes the header
  void Write(const GroundTruthSpot* spots, int count);

 private:
  std::FILE* file_;
};

std::vector<GroundTruthSpot> LoadTruthCsv(const std::string& path);

}  // namespace pinpoint::cli
