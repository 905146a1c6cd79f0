/*
 * Lets a simulation place its emitters on a regular pattern. The options are bound to a
 * StructureOptions while the command is set up; after parsing, its values are copied into the
 * library's sample description, and the library is asked twice for the sites, first for their
 * number and then for their coordinates.
 */
#include "commands/StructureOptions.h"

#include "commands/Commands.h"
#include "commands/Common.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {

void AddStructureOptions(CLI::App& cmd, StructureOptions& o,
                         const std::vector<CLI::Option*>& randomEmitterOptions) {
  CLI::Option* structure =
      cmd.add_option("--structure", o.structure,
                     "place the emitters on a structured sample: grid (small grids of sites) or "
                     "rings, on a square lattice across the frame")
          ->check(CLI::IsMember({"grid", "rings"}));
  // A structure fixes the number of emitters itself, so the options that set it for random
  // placement cannot be combined with it.
  for (CLI::Option* random : randomEmitterOptions) structure->excludes(random);
  // needs(structure) makes this and the options below an error without --structure, where they
  // would have no effect.
  cmd.add_option("--site-spacing", o.siteSpacingNm, "grid: distance of neighbouring sites, nm")
      ->check(CLI::PositiveNumber)->needs(structure)->capture_default_str();
  // expected(2) guarantees the two elements that StructureSites indexes.
  cmd.add_option("--grid-sites", o.gridSites, "grid: sites per row and per column")
      ->expected(2)->check(CLI::Range(1, 1000))->needs(structure)->capture_default_str();
  cmd.add_option("--ring-radius", o.ringRadiusNm, "rings: radius, nm")
      ->check(CLI::PositiveNumber)->needs(structure)->capture_default_str();
  cmd.add_option("--ring-sites", o.ringSites, "rings: sites on each ring")
      ->check(CLI::Range(1, 10000))->needs(structure)->capture_default_str();
  cmd.add_option("--structure-spacing", o.structureSpacingNm, "distance of neighbouring structures, nm")
      ->check(CLI::PositiveNumber)->needs(structure)->capture_default_str();
}

std::vector<float> StructureSites(const StructureOptions& o, int width, int height,
                                  float pixelSizeNm, float border) {
  // Drops an error left by an earlier library call, which the checks below would otherwise report
  // as their own.
  ClearLastError();
  StructuredSample sample;
  // Any value but "rings" selects the grid. The defaults come first because the assignments below
  // overwrite some of them.
  StructuredSample_Default(&sample, o.structure == "rings" ? SampleStructure_Rings : SampleStructure_Grid,
                           width, height, pixelSizeNm);
  sample.siteSpacingNm = o.siteSpacingNm;
  sample.sitesX = o.gridSites[0];
  sample.sitesY = o.gridSites[1];
  sample.radiusNm = o.ringRadiusNm;
  sample.sitesPerRing = o.ringSites;
  sample.structureSpacingNm = o.structureSpacingNm;
  sample.border = border;
  // With no buffer the call only counts. The error check comes before count is used as a size.
  const int count = StructuredSample_Sites(&sample, nullptr, 0);
  ThrowOnLibraryError("--structure");
  std::vector<float> xyz(3 * size_t(count));
  // The capacity is in sites, not floats: 12 sites need 36 floats but are passed as 12.
  StructuredSample_Sites(&sample, xyz.data(), count);
  ThrowOnLibraryError("--structure");
  return xyz;
}

}  // namespace pinpoint::cli
