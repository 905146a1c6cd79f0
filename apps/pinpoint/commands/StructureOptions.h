#pragma once
// `pinpoint simulate --structure grid|rings`: emitters on the sites of a structured sample (the
// library's StructuredSample) instead of at random positions.

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace pinpoint::cli {

struct StructureOptions {
  std::string structure;  // "" (random positions), "grid" or "rings"
  float siteSpacingNm = 20;
  std::vector<int> gridSites{4, 3};
  float ringRadiusNm = 50;
  int ringSites = 8;
  float structureSpacingNm = 1000;

  bool Given() const { return !structure.empty(); }
};

// The options; --structure excludes the options that count random emitters.
void AddStructureOptions(CLI::App& cmd, StructureOptions& options,
                         const std::vector<CLI::Option*>& randomEmitterOptions);

// The sites (x, y, z per emitter, frame pixels) for a width x height frame of pixelSizeNm pixels
// with `border` pixels free at its edges.
std::vector<float> StructureSites(const StructureOptions& options, int width, int height,
                                  float pixelSizeNm, float border);

}  // namespace pinpoint::cli
