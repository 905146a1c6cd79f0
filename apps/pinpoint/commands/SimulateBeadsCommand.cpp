// pinpoint simulate-beads -o STACK --truth TRUTH: a z-stack of fixed beads drawn with the
// pupil-function PSF (BeadStack_Simulate), frame k focused at the first z of --z-range plus k
// times --z-step, written as a 16-bit TIFF stack with its truth as CSV (frame, x, y, z of the bead
// relative to focus in um, photons), one row per bead and frame.
#include <cmath>
#include <cstdio>
#include <memory>

#include "commands/Commands.h"
#include "commands/Common.h"
#include "commands/PupilOptions.h"
#include "io/AtomicFile.h"
#include "io/TiffWriter.h"
#include "io/TruthTable.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {
namespace {

// Axial distances and the pixel size are in nm; border and minSeparation are in pixels.
struct BeadsOptions {
  std::string output, truth;
  int width = 128, height = 128, beads = 20;
  float pixelSizeNm = 100, zStepNm = 50, zSpreadNm = 0;
  std::vector<float> zRangeNm{-600, 600};
  float photons = 5000, background = 10, border = 12, minSeparation = 16;
  uint32_t seed = 1;
  CameraOptions camera;
  PupilOptions pupil;
};

void RunSimulateBeads(const BeadsOptions& o) {
  // Written as a negated <= so that a NaN bound fails too. Equal bounds pass and give a single
  // frame.
  if (!(o.zRangeNm[0] <= o.zRangeNm[1])) throw CommandError("--z-range: give the first and the last z (nm), first <= last");
  const double span = (double(o.zRangeNm[1]) - o.zRangeNm[0]) / o.zStepNm;
  // Both ends count: -600 to 600 in steps of 50 is a span of 24 and so 25 frames. The small
  // tolerance keeps the last frame when the float step rounds up: 0 to 1 by 0.1 divides to about
  // 9.99999985, which would otherwise lose frame 11.
  const int frames = int(std::floor(span + 1e-6)) + 1;
  if (frames > 100000) throw CommandError("--z-range/--z-step: " + std::to_string(frames) + " frames is too many");
  BeadStackConfig c{};
  c.width = o.width, c.height = o.height, c.numBeads = o.beads, c.numFrames = frames, c.seed = o.seed;
  c.photons = o.photons, c.background = o.background;
  // The options are in nm and the library works in um: -600 becomes -0.6, a step of 50 becomes
  // 0.05.
  c.zStart = o.zRangeNm[0] / 1000, c.zStep = o.zStepNm / 1000, c.zSpread = o.zSpreadNm / 1000;
  c.border = o.border, c.minSeparation = o.minSeparation;
  c.camera = {o.camera.offset, o.camera.gain, o.camera.readNoise, o.camera.emGain};
  const PupilPSFParams pupil = PupilParams(o.pupil, o.pixelSizeNm);
  // Starting with size_t makes the whole product 64-bit on 64-bit platforms, where int could
  // overflow for large stacks.
  std::vector<uint16_t> pixels(size_t(frames) * o.width * o.height);
  // One record per bead and frame: 500 for the default 20 beads in 25 frames.
  std::vector<GroundTruthSpot> truth(size_t(frames) * o.beads);
  // Both buffers are filled before an output is opened, so a failed simulation leaves existing
  // files as they were.
  if (!BeadStack_Simulate(&c, &pupil, pixels.data(), truth.data()))
    throw CommandError(std::string("simulate-beads: ") + GetLastErrorMessage());

  // The rows go to a temporary file beside the target, which takes the target's name only at
  // Commit; an exception before that removes it.
  AtomicFile truthFile(o.truth);
  // Declared after truthFile and therefore destroyed first, so the stream is closed before the
  // temporary is removed.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(truthFile.TempPath().c_str(), "w"), std::fclose);
  if (!out) throw CommandError(o.truth + ": cannot write");
  TruthCsvWriter writer(out.get());
  writer.Write(truth.data(), int(truth.size()));
  TiffWriter tiff(o.output, o.width, o.height, uint64_t(frames));
  // Frames lie one after another in the buffer, so at 128 x 128 page 1 starts at value 16384.
  for (int k = 0; k < frames; ++k) tiff.WritePage(pixels.data() + size_t(k) * o.width * o.height);
  tiff.Close();
  // Buffered rows may reach the disk only now, so a full disk can show up here. It must be caught
  // before Commit puts the file in place.
  if (std::fflush(out.get()) != 0) throw CommandError(o.truth + ": cannot write");
  // Closes the stream before the rename. Committing after tiff.Close() means that an exception
  // while writing the stack leaves no new truth file.
  out.reset();
  truthFile.Commit();
  // The second z is that of the last frame, not the end of the range: -600 to 600 by 70 has 18
  // frames and ends at 590.
  std::printf("%s: %d frames of %dx%d, %d beads, z from %g to %g nm every %g nm; truth in %s\n", o.output.c_str(),
              frames, o.width, o.height, o.beads, double(o.zRangeNm[0]), double(o.zRangeNm[0] + (frames - 1) * o.zStepNm),
              double(o.zStepNm), o.truth.c_str());
}

}  // namespace

// The shared options outlive this function because the callback holds them; CLI11 fills them while
// parsing and then runs the callback.
void AddSimulateBeadsCommand(CLI::App& app) {
  auto o = std::make_shared<BeadsOptions>();
  CLI::App* cmd = app.add_subcommand("simulate-beads", "Simulate a bead z-stack with the pupil-function PSF, with its truth");
  cmd->add_option("-o,--output", o->output, "stack file (.tif)")->required();
  cmd->add_option("--truth", o->truth, "truth CSV (frame, x, y, z um, photons) of every bead in every frame")->required();
  cmd->add_option("--beads", o->beads, "number of beads")->check(CLI::Range(1, 100000))->capture_default_str();
  cmd->add_option("--z-step", o->zStepNm, "nm between frames")->check(CLI::PositiveNumber)->capture_default_str();
  // expected(2) guarantees the two elements that RunSimulateBeads indexes without a size check.
  cmd->add_option("--z-range", o->zRangeNm, "z of the first and the last frame, nm")->expected(2)->capture_default_str();
  cmd->add_option("--z-spread", o->zSpreadNm, "range of the beads' own z offsets, nm")->check(CLI::NonNegativeNumber)->capture_default_str();
  cmd->add_option("--width", o->width, "frame width, pixels")->check(CLI::Range(8, 65536))->capture_default_str();
  cmd->add_option("--height", o->height, "frame height, pixels")->check(CLI::Range(8, 65536))->capture_default_str();
  cmd->add_option("--pixelsize", o->pixelSizeNm, "pixel size, nm")->check(CLI::PositiveNumber)->capture_default_str();
  cmd->add_option("--photons", o->photons, "photons of a bead per frame")->check(CLI::PositiveNumber)->capture_default_str();
  cmd->add_option("--background", o->background, "background photons per pixel")->check(CLI::NonNegativeNumber)->capture_default_str();
  cmd->add_option("--border", o->border, "beads stay this many pixels inside the frame")->check(CLI::NonNegativeNumber)->capture_default_str();
  cmd->add_option("--min-separation", o->minSeparation, "beads lie at least this many pixels apart")
      ->check(CLI::NonNegativeNumber)->capture_default_str();
  cmd->add_option("--seed", o->seed, "random seed")->capture_default_str();
  AddCameraOptions(*cmd, o->camera, /*emGain=*/true);
  AddPupilOptions(*cmd, o->pupil);
  cmd->callback([o] {
    // The simulator's configuration takes one offset, gain and read noise for the whole frame, so
    // maps are refused rather than ignored.
    if (o->camera.HasMaps()) throw CommandError("--camera-maps: a bead stack is simulated with the camera's scalars");
    RunSimulateBeads(*o);
  });
}

}  // namespace pinpoint::cli
