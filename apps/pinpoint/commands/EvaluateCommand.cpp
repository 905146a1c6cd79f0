// pinpoint evaluate LOCS TRUTH: localizations against the ground truth of a simulated movie, with
// the library's matching and metrics: counts, recall, precision, Jaccard index, the lateral RMSE
// (and for 3D tables the axial RMSE, z in micrometres) beside the CRLB, and the efficiency that
// weighs the Jaccard index against the RMSE.
#include <cmath>
#include <cstdio>

#include "commands/Commands.h"
#include "commands/Common.h"
#include "io/LocalizationTable.h"
#include "io/TruthTable.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {
namespace {

struct EvaluateOptions {
  std::string locs, truth;
  float radius = 1.5f, axialTolerance = 0, pixelSizeNm = 100;
  bool greedy = false;
};

void PrintRow(const char* name, double value, const char* unit, float pixelSizeNm) {
  if (std::string(unit) == "px")
    std::printf("%-18s %10.4f px  (%.1f nm)\n", name, value, value * pixelSizeNm);
  else if (std::string(unit) == "um")
    std::printf("%-18s %10.4f um  (%.1f nm)\n", name, value, value * 1000);
  else if (*unit)
    std::printf("%-18s %10.4f %s\n", name, value, unit);
  else
    std::printf("%-18s %10.4f\n", name, value);
}

void RunEvaluate(const EvaluateOptions& o) {
  LocalizationTable table = LoadTable(o.locs, o.pixelSizeNm);
  std::vector<GroundTruthSpot> truth = LoadTruthCsv(o.truth);
  std::vector<GroundTruthLocalization> locs;
  locs.reserve(table.locs.size());
  for (const Localization& l : table.locs)
    locs.push_back({l.frame, l.x, l.y, l.z, l.crlbX, l.crlbY, l.crlbZ});
  GroundTruthMatchSettings settings{o.radius, o.axialTolerance,
                                    o.greedy ? GROUND_TRUTH_MATCH_GREEDY : GROUND_TRUTH_MATCH_OPTIMAL};
  GroundTruthReport r{};
  ClearLastError();
  if (GroundTruth_Evaluate(locs.data(), int(locs.size()), truth.data(), int(truth.size()), &settings,
                           &r, nullptr, nullptr) < 0)
    ThrowOnLibraryError("evaluation");
  std::printf("%-18s %10d\n%-18s %10d\n%-18s %10d\n%-18s %10d\n%-18s %10d\n", "localizations",
              r.numLocalizations, "truth", r.numTruth, "true positives", r.truePositives,
              "false positives", r.falsePositives, "false negatives", r.falseNegatives);
  PrintRow("recall", r.recall, "", o.pixelSizeNm);
  PrintRow("precision", r.precision, "", o.pixelSizeNm);
  PrintRow("jaccard", r.jaccard, "", o.pixelSizeNm);
  PrintRow("rmse lateral", r.rmseLateral, "px", o.pixelSizeNm);
  PrintRow("crlb lateral", r.crlbLateral, "px", o.pixelSizeNm);
  if (table.is3D) {
    PrintRow("rmse axial", r.rmseAxial, "um", o.pixelSizeNm);
    PrintRow("crlb axial", r.crlbAxial, "um", o.pixelSizeNm);
  }
  // Efficiency: 100 - sqrt((100 - 100 Jaccard)^2 + alpha^2 RMSE^2), RMSE in nm, alpha 1/nm lateral
  // and 0.5/nm axial (z is in micrometres). Without matches there is no RMSE and no efficiency.
  if (r.truePositives > 0) {
    PrintRow("efficiency lateral",
             GroundTruth_Efficiency(r.jaccard, r.rmseLateral * o.pixelSizeNm, GROUND_TRUTH_ALPHA_LATERAL), "",
             o.pixelSizeNm);
    if (table.is3D)
      PrintRow("efficiency axial",
               GroundTruth_Efficiency(r.jaccard, r.rmseAxial * 1000, GROUND_TRUTH_ALPHA_AXIAL), "", o.pixelSizeNm);
  }
}

}  // namespace

void AddEvaluateCommand(CLI::App& app) {
  auto o = std::make_shared<EvaluateOptions>();
  CLI::App* cmd = app.add_subcommand("evaluate", "Compare localizations with the ground truth");
  cmd->add_option("LOCS", o->locs, "localization table (.csv or .hdf5)")->required()->check(CLI::ExistingFile);
  cmd->add_option("TRUTH", o->truth, "ground-truth CSV of pinpoint simulate")->required()->check(CLI::ExistingFile);
  cmd->add_option("--radius", o->radius, "largest distance of a match, pixels")
      ->check(CLI::PositiveNumber)->capture_default_str();
  cmd->add_option("--axial-tolerance", o->axialTolerance, "largest |dz| of a match (3D), 0: any")
      ->check(CLI::NonNegativeNumber)->capture_default_str();
  cmd->add_option("--pixelsize", o->pixelSizeNm, "pixel size of the CSV's nm columns")
      ->check(CLI::PositiveNumber)->capture_default_str();
  cmd->add_flag("--greedy", o->greedy, "greedy nearest pairing instead of the optimal assignment");
  cmd->callback([o] { RunEvaluate(*o); });
}

}  // namespace pinpoint::cli
