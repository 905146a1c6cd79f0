// pinpoint precision LOCS and pinpoint resolution LOCS: the table's NeNA precision and its FRC
// resolution, by the library (Postprocess_Nena, Postprocess_Frc), in nm.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "commands/Commands.h"
#include "commands/Common.h"
#include "io/LocalizationTable.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {
namespace {

struct PrecisionOptions {
  std::string locs;
  float pixelSizeNm = 0;  // 0: the table's, else 100
  NenaSettings nena{0, 0};
  FrcSettings frc{0, 100};
};

// The option, else what the table records, else 100 nm.
float PixelSize(const LocalizationTable& table, float given) {
  if (given > 0) return given;
  const std::optional<double> recorded = PositiveMetadata(table, "Pixelsize", false);
  return recorded ? float(*recorded) : 100.0f;
}

void RunPrecision(const PrecisionOptions& o) {
  const LocalizationTable table = LoadTable(o.locs, o.pixelSizeNm > 0 ? o.pixelSizeNm : 100);
  NenaResult result{};
  ClearLastError();
  if (Postprocess_Nena(table.locs.data(), int(table.locs.size()), &o.nena, &result, nullptr, nullptr, 0) < 0)
    ThrowOnLibraryError("NeNA");
  std::printf("NeNA: %.2f nm\n", result.precision * PixelSize(table, o.pixelSizeNm));
}

void RunResolution(const PrecisionOptions& o) {
  const LocalizationTable table = LoadTable(o.locs, o.pixelSizeNm > 0 ? o.pixelSizeNm : 100);
  float resolution = 0;
  ClearLastError();
  if (Postprocess_Frc(table.locs.data(), int(table.locs.size()), &o.frc, &resolution, nullptr, nullptr, 0) < 0)
    ThrowOnLibraryError("FRC");
  std::printf("FRC resolution: %.2f nm\n", resolution * PixelSize(table, o.pixelSizeNm));
}

CLI::App* AddTableCommand(CLI::App& app, const char* name, const char* what,
                          std::shared_ptr<PrecisionOptions> o) {
  CLI::App* cmd = app.add_subcommand(name, what);
  cmd->add_option("LOCS", o->locs, "localization table (.csv or .hdf5)")->required()->check(CLI::ExistingFile);
  cmd->add_option("--pixelsize", o->pixelSizeNm,
                  "pixel size in nm (default: the table's Pixelsize, else 100)")->check(CLI::PositiveNumber);
  return cmd;
}

}  // namespace

void AddPrecisionCommand(CLI::App& app) {
  auto o = std::make_shared<PrecisionOptions>();
  CLI::App* cmd = AddTableCommand(app, "precision", "NeNA localization precision of a table", o);
  cmd->add_option("--search-radius", o->nena.searchRadius,
                  "pixels (default: 8 x the median precision)")->check(CLI::PositiveNumber);
  cmd->callback([o] { RunPrecision(*o); });
}

void AddResolutionCommand(CLI::App& app) {
  auto o = std::make_shared<PrecisionOptions>();
  CLI::App* cmd = AddTableCommand(app, "resolution", "Fourier ring correlation resolution of a table", o);
  cmd->add_option("--block-frames", o->frc.blockFrames, "frames per block of the two halves")
      ->check(CLI::PositiveNumber)->capture_default_str();
  cmd->add_option("--render-pixel", o->frc.pixelSize,
                  "image pixel, camera pixels (default: half the median precision)")->check(CLI::PositiveNumber);
  cmd->callback([o] { RunResolution(*o); });
}

}  // namespace pinpoint::cli
