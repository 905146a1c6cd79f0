// pinpoint render LOCS -o IMAGE: a super-resolution image of a localization table over the camera
// frame it records, by the library's renderer.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "io/LocalizationTable.h"
#include "io/OutputPaths.h"
#include "io/Paths.h"
#include "io/Render.h"

namespace pinpoint::cli {

namespace {

// The camera frame and pixel size to render with: the options where given, else what the table
// records (Width, Height and Pixelsize in its sidecar), else the extent of the localizations and
// 100 nm. An empty table that records no frame cannot be rendered. Returns where the pixel size
// came from.
std::string ResolveFrame(const LocalizationTable& table, bool pixelSizeGiven, RenderOptions& render) {
  // Zero or less means not given. The recorded size is used only when both sides are recorded, and
  // it fills only the missing side: with --width 64 and a recorded 128 x 256, the frame becomes 64
  // x 256. With localizations but no recorded size, the missing side stays unset for the renderer.
  if (render.width <= 0 || render.height <= 0) {
    const std::optional<double> width = PositiveMetadata(table, "Width", true);
    const std::optional<double> height = PositiveMetadata(table, "Height", true);
    if (width && height) {
      if (render.width <= 0) render.width = int(*width);
      if (render.height <= 0) render.height = int(*height);
    } else if (table.locs.empty()) {
      // Without localizations there is no extent to fall back on, so giving just one of the two
      // sides is not enough here.
      throw CommandError("the table has no localizations and records no frame size; give --width "
                         "and --height");
    }
  }
  // The returned text is only for the summary line. With the option given, render.pixelSizeNm
  // already holds its value and the table's is not looked up.
  if (pixelSizeGiven) return "--pixelsize";
  if (const std::optional<double> recorded = PositiveMetadata(table, "Pixelsize", false)) {
    render.pixelSizeNm = float(*recorded);
    return "from " + table.metadataPath;
  }
  // render.pixelSizeNm keeps the default it came with.
  return "the default; the table records none";
}

// The blur and colour options: each localization by its precision, at one fixed width or counted;
// colour by z only for a table that has z.
void ResolveLook(const LocalizationTable& table, const std::string& blur, bool sigmaGiven,
                 RenderOptions& render) {
  // From here on --blur none and --histogram are the same setting.
  if (blur == "none") render.histogram = true;
  // Fails in both directions: --blur fixed without a width, and a width with any other blur. Since
  // blur starts as "precision", --sigma-nm alone is also refused rather than silently ignored.
  if ((blur == "fixed") != sigmaGiven) throw CommandError("--blur fixed and --sigma-nm go together");
  if (render.colorByZ && !table.is3D) throw CommandError("--color-by-z: the table has no z");
}

}  // namespace

// Declares the options and their exclusions; the work happens in the callback, which CLI11 runs
// after parsing. It goes from cheap to costly: names and paths are checked first, then the table
// is loaded, its metadata completes the settings, and the image is rendered and written.
void AddRenderCommand(CLI::App& app) {
  struct Options {
    std::string locs, output, blur = "precision";
    // 0 means not given; the option itself accepts only positive values.
    float imagePixelNm = 0;
    RenderOptions render;
  };
  // The options are bound by reference and read by the callback after this function has returned,
  // so the callback shares ownership of them.
  auto options = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand("render", "Render a localization table as an image");
  cmd->add_option("LOCS", options->locs, "localization table (.csv or .hdf5)")->required()
      ->check(CLI::ExistingFile);
  cmd->add_option("-o,--output", options->output,
                  "image file: .png (8-bit, with a scale bar) or .tif (16-bit)")->required();
  CLI::Option* zoom = cmd->add_option("--zoom", options->render.zoom, "output pixels per camera pixel")
                          ->check(CLI::PositiveNumber)->capture_default_str();
  // Both options set the same scale, so CLI11 rejects them together. This one becomes a zoom in
  // the callback, once the camera pixel size is known.
  cmd->add_option("--image-pixelsize", options->imagePixelNm, "output pixel size in nm (instead of --zoom)")
      ->check(CLI::PositiveNumber)->excludes(zoom);
  CLI::Option* histogram = cmd->add_flag("--histogram", options->render.histogram, "the same as --blur none");
  cmd->add_option("--blur", options->blur,
                  "precision: each localization a Gaussian of its own precision; fixed: of "
                  "--sigma-nm; none: counted into its pixel (a histogram)")
      ->check(CLI::IsMember({"precision", "fixed", "none"}))->excludes(histogram)->capture_default_str();
  CLI::Option* sigma = cmd->add_option("--sigma-nm", options->render.fixedSigmaNm, "--blur fixed: the width, nm")
                           ->check(CLI::PositiveNumber);
  cmd->add_flag("--color-by-z", options->render.colorByZ, "colour by z (3D tables; RGB image)");
  cmd->add_option("--percentile", options->render.percentile,
                  "contrast: this percentile of the non-zero pixels is full scale")
      ->check(CLI::Range(0.001, 100.0))->capture_default_str();
  CLI::Option* pixelSize =
      cmd->add_option("--pixelsize", options->render.pixelSizeNm,
                      "camera pixel size in nm (default: the table's Pixelsize, else 100)")
          ->check(CLI::PositiveNumber);
  cmd->add_option("--width", options->render.width, "camera frame width (default: from the table)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--height", options->render.height, "camera frame height")->check(CLI::PositiveNumber);
  // The two option pointers are captured for their counts, which tell a value the user typed from
  // an untouched default.
  cmd->callback([options, pixelSize, sigma] {
    Options& o = *options;
    if (!IsTiffPath(o.output) && LowerExtension(o.output) != "png")
      throw CommandError(o.output + ": the image must be .png or .tif");
    // An HDF5 table consists of two files, and the image must replace neither.
    std::vector<NamedFile> inputs{{o.locs, "the table"}};
    if (TableFormatOf(o.locs) == TableFormat::Hdf5)
      inputs.push_back({TableSidecarPath(o.locs), "the sidecar of the table " + o.locs});
    CheckOutputs(inputs, {{o.output, "the image"}});
    // The value alone cannot show this: a typed pixel size equal to the default must still win
    // over the table's.
    const bool pixelSizeGiven = pixelSize->count() > 0;
    LocalizationTable table = LoadTable(o.locs, o.render.pixelSizeNm);
    const std::string pixelSizeSource = ResolveFrame(table, pixelSizeGiven, o.render);
    ResolveLook(table, o.blur, sigma->count() > 0, o.render);
    // Has to follow ResolveFrame, which may replace the pixel size with the table's. A recorded
    // 130 nm with --image-pixelsize 10 gives a zoom of 13.
    if (o.imagePixelNm > 0) o.render.zoom = o.render.pixelSizeNm / o.imagePixelNm;
    DensityImage image = RenderDensity(table, o.render);
    const std::string& out = o.output;
    if (IsTiffPath(out)) {
      WriteTiff16(image, o.render, out);
      std::printf("%s: %dx%d, %zu localizations\n", out.c_str(), image.width, image.height,
                  table.locs.size());
    } else {
      // WritePng chooses the length of the scale bar and returns it for the summary. The TIFF has
      // no bar, so its summary leaves out the bar and the pixel size.
      float bar = WritePng(image, o.render, out);
      std::printf("%s: %dx%d, %zu localizations, scale bar %g nm (pixel size %g nm, %s)\n",
                  out.c_str(), image.width, image.height, table.locs.size(), bar,
                  o.render.pixelSizeNm, pixelSizeSource.c_str());
    }
  });
}

}  // namespace pinpoint::cli
