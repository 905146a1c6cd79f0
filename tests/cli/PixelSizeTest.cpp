// The pixel size a table is written with: --pixelsize, else what the movie's sidecar records (a
// top-level Pixelsize, or the camera's), else 100 nm; the table's YAML says which.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "CommandRun.h"
#include "TempDir.h"

namespace pinpoint::cli {
namespace {

using testing::CommandRun;
using testing::Pinpoint;
using testing::TempDir;

// Simulates one movie, then localizes it under different sidecar texts and options and looks in
// the table's YAML for the pixel size and its source. The sidecar is rewritten from the same saved
// text before each run, so no case inherits another's keys. A final run with a negative recorded
// size has to be refused.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(LocalizePixelSize, OptionOverSidecarOverDefault) {
  TempDir dir;
  CommandRun run = Pinpoint("simulate -o " + dir / "m.raw" + " --truth " + dir / "t.csv" +
                            " --frames 5 --width 40 --height 32 --seed 2 --offset 100 --gain 2");
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string sidecar = ReadText(dir / "m.yaml");
  const struct {
    const char* name;
    std::string extraSidecar, options, pixelsize, source;
  } cases[] = {
      {"nothing recorded", "", "", "Pixelsize: 100", "Pixelsize Source: default"},
      {"camera map", "Camera:\n  Pixelsize: 160\n", "", "Pixelsize: 160", "m.yaml: Camera.Pixelsize"},
      {"top-level key", "Pixelsize: 130\n", "", "Pixelsize: 130", "m.yaml: Pixelsize"},
      {"option wins", "Camera:\n  Pixelsize: 160\n", " --pixelsize 117", "Pixelsize: 117", "Pixelsize Source: --pixelsize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of this statement, so the sidecar is complete on disk
    // before the command reads it.
    std::ofstream(dir / "m.yaml") << sidecar << c.extraSidecar;
    run = Pinpoint("localize " + dir / "m.raw" + " -o " + dir / "out.hdf5 --sigma 1.3 --offset 100 --gain 2 -q" +
                   c.options);
    // The cases share out.hdf5 and out.yaml; stopping on a failed run keeps an earlier case's YAML
    // from being judged as this one's.
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string yaml = ReadText(dir / "out.yaml");
    EXPECT_NE(yaml.find(c.pixelsize), std::string::npos) << yaml;
    EXPECT_NE(yaml.find(c.source), std::string::npos) << yaml;
  }
  // Without --pixelsize the recorded -3 is the value in question, and it must give an error
  // instead of falling back to 100.
  std::ofstream(dir / "m.yaml") << sidecar << "Camera:\n  Pixelsize: -3\n";
  run = Pinpoint("localize " + dir / "m.raw" + " -o " + dir / "bad.hdf5 --sigma 1.3 -q");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.output.find("m.yaml: the value of 'Camera.Pixelsize' is not a positive pixel size in nm"),
            std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace pinpoint::cli
