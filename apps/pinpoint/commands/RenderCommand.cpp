// pinpoint render LOCS -o IMAGE: a super-resolution image of a localization table.
#include <cstdio>

#include "commands/Commands.h"
#include "io/LocalizationTable.h"
#include "io/Paths.h"
#include "io/Render.h"

namespace pinpoint::cli {

void AddRenderCommand(CLI::App& app) {
  struct Options {
    std::string locs, output;
    RenderOptions render;
  };
  auto options = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand("render", "Render a localization table as an image");
  cmd->add_option("LOCS", options->locs, "localization table (.csv or .hdf5)")->required()
      ->check(CLI::ExistingFile);
  cmd->add_option("-o,--output", options->output, "image file (.png, or .tif for 16-bit)")->required();
  cmd->add_option("--zoom", options->render.zoom, "output pixels per camera pixel")
      ->check(CLI::PositiveNumber)->capture_default_str();
  cmd->add_flag("--histogram", options->render.histogram,
                "count localizations per pixel instead of drawing each with its precision");
  cmd->add_option("--pixelsize", options->render.pixelSizeNm, "camera pixel size in nm")
      ->check(CLI::PositiveNumber)->capture_default_str();
  cmd->add_option("--width", options->render.width, "camera frame width (default: from the table)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--height", options->render.height, "camera frame height")->check(CLI::PositiveNumber);
  cmd->callback([options] {
    const Options& o = *options;
    if (!IsTiffPath(o.output) && LowerExtension(o.output) != "png")
      throw CommandError(o.output + ": the image must be .png or .tif");
    LocalizationTable table = LoadTable(o.locs, o.render.pixelSizeNm);
    DensityImage image = RenderDensity(table, o.render);
    const std::string& out = o.output;
    if (IsTiffPath(out)) {
      WriteTiff16(image, out);
      std::printf("%s: %dx%d, %zu localizations\n", out.c_str(), image.width, image.height,
                  table.locs.size());
    } else {
      float bar = WritePng(image, o.render, out);
      std::printf("%s: %dx%d, %zu localizations, scale bar %g nm\n", out.c_str(), image.width,
                  image.height, table.locs.size(), bar);
    }
  });
}

}  // namespace pinpoint::cli
