// pinpoint calibrate STACK --z-step NM -o CALIB.yaml [--spline PSF.h5] [--plot WIDTHS.png]: the
// library's calibration from a bead z-stack (calibrate.h). Writes the astigmatic Gaussian's width
// curves as the YAML that `localize --calibration` reads, the cubic-spline PSF as the spline file
// (io/SplineFile.h), and a PNG of the widths against z with the fitted curves above the spline's
// xz and yz sections; prints the beads used and each model's residual. Everything is computed
// before anything is written: a refused stack writes nothing.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>

#include "commands/Commands.h"
#include "commands/Common.h"
#include "io/AtomicFile.h"
#include "io/Chart.h"
#include "io/MovieReader.h"
#include "io/SplineFile.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {
namespace {

// Values that mean "not given": NAN for zStartNm, 0 for pixelSizeNm and an empty string for spline
// and plot. RunCalibrate tests for these, so a new default has to keep them distinguishable from
// real input.
struct CalibrateOptions {
  std::string stack, output, spline, plot;
  float zStepNm = 0, zStartNm = NAN, pixelSizeNm = 0;
  int roi = 13, upsampling = 2;
  float dimFraction = 0.5f, minPhotons = 200;
  CameraOptions camera;
};

// Owns copies of what the library computed, so it outlives the BeadCalibration handle that
// Calibrate releases. widths holds 6 floats per frame, samples one value per grid node,
// coefficients 64 per voxel.
struct Result {
  BeadCalibrationSummary summary{};
  std::vector<float> widths, samples, coefficients;
};

// Reads the whole stack into memory as floats, frame after frame and row after row, so pixel i of
// frame k is at k * pixels + i. The values are still raw counts; the camera correction comes
// later.
std::vector<float> ReadStack(const std::string& path, int* width, int* height, int* frames, float* pixelSizeNm) {
  std::unique_ptr<MovieReader> reader = OpenMovie(path);
  const MovieInfo& info = reader->Info();
  *width = info.width, *height = info.height, *frames = info.frames, *pixelSizeNm = info.pixelSizeNm;
  const size_t pixels = size_t(info.width) * info.height;
  std::vector<float> stack(pixels * info.frames);
  std::vector<uint8_t> frame(info.FrameBytes());
  for (int k = 0; k < info.frames; ++k) {
    reader->ReadFrame(k, frame.data());
    // The cast to size_t comes before the product, so the offset into a large stack does not
    // overflow int.
    float* out = stack.data() + size_t(k) * pixels;
    for (size_t i = 0; i < pixels; ++i) {
      // The bytes in the buffer are reinterpreted by the movie's pixel type, and integers widen to
      // float exactly, since 16 bits fit a float's precision.
      switch (info.type) {
        case PixelType::UInt8: out[i] = frame[i]; break;
        case PixelType::UInt16: out[i] = reinterpret_cast<const uint16_t*>(frame.data())[i]; break;
        case PixelType::Float32: out[i] = reinterpret_cast<const float*>(frame.data())[i]; break;
      }
    }
  }
  return stack;
}

// Runs the library's calibration and copies its results out. The unique_ptr calls
// BeadCalibration_Destroy on every way out, including a throw, and a null handle becomes a
// CommandError with the library's message.
Result Calibrate(const std::vector<float>& stack, int width, int height, int frames,
                 const BeadCalibrationSettings& settings) {
  std::unique_ptr<BeadCalibration, void (*)(BeadCalibration*)> c(
      BeadCalibration_Compute(stack.data(), width, height, frames, &settings), BeadCalibration_Destroy);
  if (!c) throw CommandError(std::string("calibration: ") + GetLastErrorMessage());
  Result r;
  BeadCalibration_GetSummary(c.get(), &r.summary);
  const BeadCalibrationSummary& s = r.summary;
  // The getters receive only a pointer, so the buffers must have their full size first. A grid has
  // one more node than voxels along each axis: 26 x 26 x 10 voxels give 27 * 27 * 11 = 8019
  // samples and 26 * 26 * 10 * 64 = 432640 coefficients.
  r.widths.resize(size_t(s.numFrames) * 6);
  r.samples.resize(size_t(s.splineNx + 1) * (s.splineNy + 1) * (s.splineNz + 1));
  r.coefficients.resize(size_t(s.splineNx) * s.splineNy * s.splineNz * 64);
  BeadCalibration_GetWidths(c.get(), r.widths.data());
  BeadCalibration_GetSplineSamples(c.get(), r.samples.data());
  BeadCalibration_GetSplineCoefficients(c.get(), r.coefficients.data());
  // The getters are called without looking at a result, so an error they recorded is picked up
  // here, before the buffers are used.
  ThrowOnLibraryError("calibration");
  return r;
}

// Writes one line per axis to the path it is given, which RunCalibrate makes the temporary one.
// Nine significant digits are enough to read back the same float.
void WriteCalibrationYaml(const Gauss3D_Calibration& c, const std::string& path) {
  std::ofstream out(path);
  out << "# Astigmatic 3D Gaussian: sigma(z) = sigma0 sqrt(1 + (z - gamma)^2 / d^2 + A (z - gamma)^3 / d^2),\n"
         "# sigma in pixels, z in um; fitted by pinpoint calibrate to a bead z-stack.\n";
  char line[256];
  for (const auto& [name, axis] : {std::pair{"x", c.x}, std::pair{"y", c.y}}) {
    std::snprintf(line, sizeof line, "%s: {sigma0: %.9g, gamma: %.9g, d: %.9g, A: %.9g}\n", name, double(axis.sigma0),
                  double(axis.gamma), double(axis.d), double(axis.A));
    out << line;
  }
  // Closing flushes the buffer, so a full disk shows in the stream's state before it is tested;
  // testing earlier could miss it.
  out.close();
  if (!out) throw CommandError(path + ": cannot write");
}

// The fitted width in pixels at z in um. The cubic term can push the radicand to zero or below,
// where no width exists, and NAN marks that. With gamma 0, d 0.4 and z 0.4, A = 0 gives r = 2 and
// a width of 1.414 sigma0, while A = -10 gives r = 1 + 1 - 4 = -2 and so NAN.
double CurveAt(const Gauss3D_AxisCalibration& a, double z) {
  const double dz = z - a.gamma, d2 = double(a.d) * a.d;
  const double r = 1 + dz * dz / d2 + a.A * dz * dz * dz / d2;
  return r > 0 ? a.sigma0 * std::sqrt(r) : NAN;
}

// The width chart (drawn by io/Chart, read back) above the spline's xz and yz sections.
void WritePlot(const Result& r, const std::string& path) {
  const BeadCalibrationSummary& s = r.summary;
  Chart chart;
  chart.xLabel = "z (nm)";
  chart.yLabel = "width (pixels)";
  chart.includeZeroY = true;
  auto series = [](const char* label, Colour colour) {
    ChartSeries s;
    s.label = label, s.colour = colour;
    return s;
  };
  ChartSeries fx = series("sigma x of the fits", colours::kRed), fy = series("sigma y of the fits", colours::kBlue);
  ChartSeries cx = series("sigma x curve", colours::kGreen), cy = series("sigma y curve", colours::kLightBlue);
  for (int m = 0; m < s.numFrames; ++m) {
    const float* row = r.widths.data() + size_t(m) * 6;
    // Frames whose sixth value is not positive are left out of both point series; the curves below
    // are drawn regardless.
    if (row[5] > 0) {
      fx.x.push_back(row[0] * 1000.0), fx.y.push_back(row[1]);
      fy.x.push_back(row[0] * 1000.0), fy.y.push_back(row[2]);
    }
  }
  // The last frame lies numFrames - 1 steps after the first: 41 frames of 0.05 um from -1 um end
  // at 1 um.
  const double z0 = s.zStart, z1 = s.zStart + (s.numFrames - 1) * s.zStep;
  // The curves get 201 evenly spaced points whatever the number of frames, so they look smooth for
  // a short stack. Points where CurveAt returns NAN are skipped, for each axis on its own.
  for (int i = 0; i <= 200; ++i) {
    const double z = z0 + (z1 - z0) * i / 200;
    const double wx = CurveAt(s.gauss3D.x, z), wy = CurveAt(s.gauss3D.y, z);
    if (std::isfinite(wx)) cx.x.push_back(z * 1000), cx.y.push_back(wx);
    if (std::isfinite(wy)) cy.x.push_back(z * 1000), cy.y.push_back(wy);
  }
  chart.series = {fx, cx, fy, cy};
  // The chart takes a detour through a file beside the plot, because its pixels are needed to copy
  // them onto the larger canvas.
  const std::string chartPath = path + ".chart.png";
  DrawChart(chart).Save(chartPath);
  // libpng's simplified interface needs the structure zeroed and its version set before the first
  // call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<uint8_t> rgb;
  bool ok = png_image_begin_read_from_file(&image, chartPath.c_str()) != 0;
  if (ok) {
    // The format has to be set between the two read calls: PNG_IMAGE_SIZE depends on it, and it
    // makes libpng deliver the 3 bytes per pixel that the copy loop below expects.
    image.format = PNG_FORMAT_RGB;
    rgb.resize(PNG_IMAGE_SIZE(image));
    ok = png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0;
  }
  // Removed before ok is tested, so a chart that cannot be read back does not stay on disk.
  std::remove(chartPath.c_str());
  if (!ok) throw CommandError(path + ": cannot draw the plot");
  const int chartWidth = int(image.width), chartHeight = int(image.height);

  // Sections through the emitter's sample row (xz) and column (yz), z downwards, each sample a
  // block of cell x cell pixels, grey levels from 0 to the sections' maximum.
  const int ns = s.splineNx + 1, planes = s.splineNz + 1;
  // The longer side of a section is fitted into 300 pixels, with blocks of 1 to 12. With 27
  // samples and 41 planes, 300 / 41 gives 7; with 14 and 20, 300 / 20 = 15 is cut to 12; more than
  // 300 samples would give 0 and is raised to 1.
  const int cell = std::max(1, std::min(300 / std::max(ns, planes), 12));
  const int sectionW = ns * cell, sectionH = planes * cell, top = chartHeight + 30;
  // The 100 extra pixels are a margin of 20 on each side and the gap of 60 between the sections,
  // matching the computation of left below.
  Canvas canvas(std::max(chartWidth, 2 * sectionW + 60 + 40), top + sectionH + 30);
  canvas.FillRect(0, 0, canvas.Width() - 1, canvas.Height() - 1, {255, 255, 255});
  for (int y = 0; y < chartHeight; ++y)
    for (int x = 0; x < chartWidth; ++x) {
      const uint8_t* p = rgb.data() + (size_t(y) * chartWidth + x) * 3;
      canvas.Set(x, y, {p[0], p[1], p[2]});
    }
  // The peak is taken over the whole sample grid, so both sections share one grey scale.
  float peak = 0;
  for (float v : r.samples) peak = std::max(peak, v);
  const size_t plane = size_t(ns) * ns;
  for (int section = 0; section < 2; ++section) {
    const int left = 20 + section * (sectionW + 60);
    canvas.Text(left, top - 14, section == 0 ? "spline xz (y = 0)" : "spline yz (x = 0)");
    for (int m = 0; m < planes; ++m)
      for (int i = 0; i < ns; ++i) {
        // Samples run along x fastest, then y, then z, and ns serves for both x and y, so the grid
        // must be square. With ns = 27 the centre is 13 and a plane has 729 samples: at m = 2, i =
        // 5 the xz section reads 1458 + 13 * 27 + 5 = 1814 and the yz section 1458 + 5 * 27 + 13 =
        // 1606.
        const size_t index = size_t(m) * plane + (section == 0 ? size_t(ns / 2) * ns + i : size_t(i) * ns + ns / 2);
        // Negative samples clamp to black, and a grid without a positive value is drawn black
        // instead of dividing by zero.
        const float v = peak > 0 ? std::clamp(r.samples[index] / peak, 0.0f, 1.0f) : 0.0f;
        const uint8_t g = uint8_t(std::lround(255 * v));
        // FillRect takes inclusive corners, hence the - 1: neighbouring blocks touch without
        // overlapping.
        canvas.FillRect(left + i * cell, top + m * cell, left + (i + 1) * cell - 1, top + (m + 1) * cell - 1, {g, g, g});
      }
    char range[96];
    std::snprintf(range, sizeof range, "z %.0f nm (top) to %.0f nm", s.splineZStart * 1000.0,
                  (s.splineZStart + s.splineNz * s.splineZStep) * 1000.0);
    canvas.Text(left, top + sectionH + 8, range);
  }
  canvas.Save(path);
}

// Reads, corrects and calibrates first, then writes the files, then prints. The options are in nm
// and the library's z values in um, so lengths are divided by 1000 on the way in and multiplied on
// the way out.
void RunCalibrate(const CalibrateOptions& o) {
  int width = 0, height = 0, frames = 0;
  float metadataPixelNm = 0;
  std::vector<float> stack = ReadStack(o.stack, &width, &height, &frames, &metadataPixelNm);
  BeadCalibrationSettings settings;
  BeadCalibration_DefaultSettings(&settings);
  settings.zStep = o.zStepNm / 1000;
  settings.zStart = std::isnan(o.zStartNm) ? NAN : o.zStartNm / 1000;
  settings.roisize = o.roi;
  settings.samplesPerPixel = o.upsampling;
  settings.dimFraction = o.dimFraction;
  settings.minBeadPhotons = o.minPhotons;
  if (o.camera.HasMaps()) {
    // Per-pixel photons here; the library then takes them as they are.
    const CameraMaps maps = LoadCameraMaps(o.camera, width, height);
    const size_t pixels = size_t(width) * height;
    // The maps cover one frame and the stack many, so the index wraps at each frame: with 16
    // pixels a frame, value 20 uses map pixel 4. LoadCameraMaps has already refused gains of zero
    // or less, so the division is defined.
    for (size_t i = 0; i < stack.size(); ++i) stack[i] = (stack[i] - maps.offset[i % pixels]) / maps.gain[i % pixels];
    settings.offset = 0, settings.gain = 1;
  } else {
    settings.offset = o.camera.offset, settings.gain = o.camera.gain;
  }
  const Result r = Calibrate(stack, width, height, frames, settings);
  const BeadCalibrationSummary& s = r.summary;
  // The option wins over the size in the stack's metadata, and 100 nm stands in when neither is
  // positive. It only labels the spline file; the calibration itself works in pixels.
  const double pixelSizeNm = o.pixelSizeNm > 0 ? o.pixelSizeNm : metadataPixelNm > 0 ? metadataPixelNm : 100.0;

  // The YAML is written to a temporary path and committed only after the spline and the plot, so
  // if either of those throws, the YAML output is not committed.
  AtomicFile yaml(o.output);
  WriteCalibrationYaml(s.gauss3D, yaml.TempPath());
  if (!o.spline.empty()) {
    const SplineCalibration spline{r.coefficients.data(), s.splineNx, s.splineNy, s.splineNz,
                                   s.splineZStart, s.splineZStep, s.samplesPerPixel};
    SaveSplineFile(o.spline, spline, pixelSizeNm);
  }
  if (!o.plot.empty()) WritePlot(r, o.plot);
  yaml.Commit();

  std::printf("%s: %d frames of %dx%d, z from %.1f to %.1f nm; %d beads used of %d found (%d at the border, "
              "%d overlapping, %d dim)\n",
              o.stack.c_str(), frames, width, height, s.zStart * 1000.0, (s.zStart + (frames - 1) * s.zStep) * 1000.0,
              s.beadsUsed, s.candidates, s.rejectedBorder, s.rejectedOverlap, s.rejectedDim);
  std::printf("  astigmatic Gaussian: x sigma0 %.3f px, gamma %.1f nm, d %.1f nm, A %.3f; y sigma0 %.3f px, gamma %.1f nm, "
              "d %.1f nm, A %.3f -> %s\n",
              s.gauss3D.x.sigma0, s.gauss3D.x.gamma * 1000.0, s.gauss3D.x.d * 1000.0, s.gauss3D.x.A, s.gauss3D.y.sigma0,
              s.gauss3D.y.gamma * 1000.0, s.gauss3D.y.d * 1000.0, s.gauss3D.y.A, o.output.c_str());
  std::printf("  residuals: widths %.3f px about the curves; images %.2f %% (Gaussian), %.2f %% (spline)\n",
              double(s.widthResidual), 100.0 * s.gaussResidual, 100.0 * s.splineResidual);
  if (!o.spline.empty())
    std::printf("  spline: %d x %d x %d voxels, %d samples per pixel, z %.1f ... %.1f nm, pixel %.1f nm -> %s\n", s.splineNx,
                s.splineNy, s.splineNz, s.samplesPerPixel, s.splineZStart * 1000.0,
                (s.splineZStart + s.splineNz * s.splineZStep) * 1000.0, pixelSizeNm, o.spline.c_str());
  if (!o.plot.empty()) std::printf("  plot: %s\n", o.plot.c_str());
}

}  // namespace

// CLI11 keeps references to the option fields and fills them while parsing, after this function
// has returned. The callback's copy of the shared pointer keeps them alive until then.
void AddCalibrateCommand(CLI::App& app) {
  auto o = std::make_shared<CalibrateOptions>();
  CLI::App* cmd = app.add_subcommand("calibrate", "3D calibrations (astigmatic Gaussian, cubic spline) from a bead z-stack");
  cmd->add_option("stack", o->stack, "bead z-stack (TIFF, raw, HDF5)")->required()->check(CLI::ExistingFile);
  cmd->add_option("--z-step", o->zStepNm, "nm between the stack's frames")->required()->check(CLI::PositiveNumber);
  cmd->add_option("--z-start", o->zStartNm, "z of the first frame, nm (default: the stack centred on 0)");
  cmd->add_option("-o,--output", o->output, "astigmatic Gaussian calibration (YAML, for localize --calibration)")->required();
  cmd->add_option("--spline", o->spline, "cubic-spline PSF file (HDF5)");
  cmd->add_option("--plot", o->plot, "PNG of the widths against z and the spline's sections");
  cmd->add_option("--roi", o->roi, "pixels a side of the beads' ROIs and of the spline (odd)")->check(CLI::Range(7, 41))->capture_default_str();
  cmd->add_option("--upsampling", o->upsampling, "spline samples per camera pixel")->check(CLI::Range(1, 4))->capture_default_str();
  cmd->add_option("--pixelsize", o->pixelSizeNm, "pixel size written to the spline file, nm (default: the stack's, else 100)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--dim-fraction", o->dimFraction, "beads below this fraction of the median bead's photons are dim")
      ->check(CLI::Range(0.0, 0.99))->capture_default_str();
  cmd->add_option("--min-photons", o->minPhotons, "beads with fewer photons per frame are dim")->check(CLI::NonNegativeNumber)->capture_default_str();
  AddCameraOptions(*cmd, o->camera, /*emGain=*/false);
  cmd->callback([o] { RunCalibrate(*o); });
}

}  // namespace pinpoint::cli
