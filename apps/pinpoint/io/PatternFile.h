#pragma once
// The illumination of a structured-illumination movie as a YAML file:
//
//   patterns:              # frame k of the movie is lit by patterns[k mod (number of patterns)]
//     - {kx: 1.2, ky: 0, depth: 0.9, phase: 0, relint: 1}
//     - {kx: 1.2, ky: 0, depth: 0.9, phase: 2.0944, relint: 1}
//     ...
//   window: 6              # optional: frames fitted together (default: the number of patterns)
//   minFrameIntensity: 0   # optional: photons a spot must show in each frame of its window
//   maxIterations: 50      # optional: steps of each spot's fit
//
// kx, ky: wave vector, radians per pixel (x along columns, y along rows); depth: modulation depth
// in [0, 1]; phase: radians; relint: the pattern's relative intensity, > 0. An emitter at (x, y)
// of intensity I shows I (sin(y ky + x kx - phase) depth + 1) relint photons under a pattern.
// Errors throw std::runtime_error naming the file and the key; unknown keys are errors too (a
// misspelt optional key would otherwise be ignored silently).

#include <string>
#include <vector>

#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {

struct PatternFile {
  std::vector<SILM_Modulation> patterns;
  int window = 0;  // 0: the number of patterns
  float minFrameIntensity = 0;
  int maxIterations = 50;

  int Window() const { return window > 0 ? window : int(patterns.size()); }
};

PatternFile LoadPatternFile(const std::string& path);
// Writes the file (the layout above); throws naming the path when that fails.
void WritePatternFile(const PatternFile& file, const std::string& path);

}  // namespace pinpoint::cli
