// pinpoint link, filter, precision and resolution as a user runs them: results on a small table,
// and bad input (unparsable or unknown expressions, missing precision, too few or non-finite
// localizations) refused with one message, exit status 2, nothing written and the input unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "DeviceTest.h"
#include "CommandRun.h"

namespace pinpoint::cli::testing {
namespace {

// Blinking emitters 5 px apart, 0.1 px (10 nm) precision, as a CSV table.
std::string WriteTable(const TempDir& dir, const std::string& name, bool withPrecision = true,
                       const char* badX = nullptr) {
  std::mt19937 rng(3);
  std::normal_distribution<double> jitter(0, 0.1);
  std::ofstream out(dir / name);
  out << "\"id\",\"frame\",\"x [nm]\",\"y [nm]\",\"intensity [photon]\"" << (withPrecision ? ",\"crlb_x [nm]\",\"crlb_y [nm]\"" : "") << "\n";
  int id = 0;
  for (int frame = 0; frame < 400; ++frame)
    for (int site = 0; site < 40; ++site) {
      if ((frame / 4 + site) % 3 != 0) continue;  // on for 4 frames, off for 8
      out << ++id << ',' << frame + 1 << ',';
      if (badX && id == 7) out << badX;
      else out << (5.5 + 5 * (site % 8) + jitter(rng)) * 100;
      out << ',' << (5.5 + 5 * (site / 8) + jitter(rng)) * 100 << ',' << 100 * (site % 10);
      if (withPrecision) out << ",10,10";
      out << '\n';
    }
  return dir / name;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PostprocessCommands, LinkFilterPrecisionAndResolutionOnATable) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  TempDir dir;
  const std::string locs = WriteTable(dir, "locs.csv");
  CommandRun run = Pinpoint("link " + locs + " -o " + (dir / "events.csv"));
  ASSERT_EQ(run.status, 0) << run.output;
  // 40 sites, each on for 4 frames in every 12 of 400: 14 sites with 34 on-periods, 26 with 33.
  int rows = 0, events = 0;
  ASSERT_EQ(std::sscanf(run.output.substr(run.output.find(": ") + 2).c_str(),
                        "%d localizations linked into %d events", &rows, &events), 2) << run.output;
  EXPECT_EQ(rows, 4 * 1334);
  EXPECT_NEAR(events, 1334, 0.01 * 1334);

  run = Pinpoint("filter " + locs + " -o " + (dir / "bright.csv") + " --where \"photons >= 500 and not lpx > 0.2\"");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("2668 of 5336 localizations kept"), std::string::npos) << run.output;

  run = Pinpoint("precision " + locs);
  ASSERT_EQ(run.status, 0) << run.output;
  double nena = 0;
  ASSERT_EQ(std::sscanf(run.output.c_str(), "NeNA: %lf nm", &nena), 1) << run.output;
  EXPECT_NEAR(nena, 10, 1.5);

  run = Pinpoint("resolution " + locs + " --block-frames 12");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("FRC resolution: "), std::string::npos) << run.output;
}

TEST(PostprocessCommands, BadInputGetsOneMessageAndWritesNothing) {
  TempDir dir;
  const std::string locs = WriteTable(dir, "locs.csv");
  const std::string bare = WriteTable(dir, "bare.csv", false);
  const std::string nan = WriteTable(dir, "nan.csv", true, "nan");
  const std::string out = dir / "out.csv";
  const struct {
    std::string arguments, message;
  } cases[] = {
      {"filter " + locs + " -o " + out + " --where \"photons >\"", "cannot parse"},
      {"filter " + locs + " -o " + out + " --where \"brightness > 3\"", "unknown column 'brightness'"},
      {"filter " + locs + " -o " + out + " --where \"photons = 3\"", "compare with '=='"},
      {"filter " + nan + " -o " + out + " --where \"x > 3\"", "row 6: x is not finite"},
      {"filter " + locs + " -o " + out + " --min-neighbors 3", "go together"},
      {"link " + bare + " -o " + out, "crlb_x is 0"},
      {"link " + nan + " -o " + out, "x is not finite"},
      {"precision " + bare, "crlb_x is 0"},
      {"resolution " + nan, "x is not finite"},
      {"resolution " + locs + " --block-frames 1000", "both halves"},
  };
  const std::string before = Contents(locs);
  for (const auto& c : cases) {
    const CommandRun run = Pinpoint(c.arguments);
    EXPECT_EQ(run.status, 2) << c.arguments;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << "\n" << run.output;
    EXPECT_EQ(run.output.find("pinpoint:"), run.output.rfind("pinpoint:")) << "one message: " << run.output;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.arguments;
  }
  EXPECT_EQ(Contents(locs), before);
}

}  // namespace
}  // namespace pinpoint::cli::testing
