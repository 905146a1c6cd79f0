// Outputs that would replace an input, outputs in folders that cannot take them, and the default
// table name of `pinpoint localize`: refused up front with one message, inputs untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "CommandRun.h"
#include "io/LocalizationTable.h"
#include "io/OutputPaths.h"

namespace pinpoint::cli {
namespace {

using testing::CommandRun;
using testing::Pinpoint;
using testing::RefusedCommand;
using testing::SimulatedMovieSuite;

// Runs the pinpoint commands on one folder of small simulated inputs and checks exit status,
// message and folder contents. The suite's setup makes the inputs once: two movies with their
// truth tables, a symlink to one movie and a three-row table. The refusal tests hand their
// commands to one helper, which snapshots the folder, runs them in turn and compares the folder
// with the snapshot after each. Since the tests share the folder, those that add files to it
// remove them at their end.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each command fails with status 2 and the message, and every file of the folder keeps its bytes.
void ExpectRefusedKeepingFiles(const std::string& folder, const std::vector<RefusedCommand>& commands) {
  // Maps path to bytes, so an added, removed or changed file breaks the comparison. Reading
  // follows symlinks: link.hdf5 holds the bytes of m.tif here, and damage to the movie shows under
  // both names.
  std::map<std::string, std::string> before;
  for (auto& entry : std::filesystem::directory_iterator(folder))
    before[entry.path().string()] = Contents(entry.path().string());
  for (const RefusedCommand& c : commands) {
    SCOPED_TRACE(c.arguments);
    CommandRun run = Pinpoint(c.arguments);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    std::map<std::string, std::string> after;
    for (auto& entry : std::filesystem::directory_iterator(folder))
      after[entry.path().string()] = Contents(entry.path().string());
    EXPECT_EQ(after, before) << "a refused command changed the folder";
  }
}

class OutputPaths : public SimulatedMovieSuite<OutputPaths> {
 protected:
  static void SetUpTestSuite() {
    // The result is kept rather than asserted, for SetUp to check before each test body. The
    // second movie is simulated only if the first succeeded.
    ok_ = Simulate("-o " + Path("m.tif") + " --truth " + Path("truth.csv") + " --frames 4 --emitters 10") &&
          Simulate("-o " + Path("movie.raw") + " --truth " + Path("truth2.csv") + " --frames 4 --emitters 10");
    // A table's file name that leads to a movie: comparing path texts would not find the clash.
    std::filesystem::create_symlink(Path("m.tif"), Path("link.hdf5"));
    LocalizationTable table;
    table.locs.resize(3);
    table.locs[1].frame = 1, table.locs[2].frame = 2;
    SaveTable(table, Path("locs.csv"), TableFormat::Csv, 100);
  }
  void SetUp() override {
    SimulatedMovieSuite::SetUp();
    // A skip in the base SetUp returns only from that function; without this line a skipped test
    // would go on to the assertion below.
    if (IsSkipped()) return;
    ASSERT_TRUE(ok_);
  }
  static inline bool ok_ = false;
};

TEST_F(OutputPaths, LocalizeNeverWritesOverItsMovieOrTheMovieSidecar) {
  const std::string dir = Folder().path().string(), m = Path("m.tif");
  // The first case clashes through sidecars only: movie.raw and movie.hdf5 differ, but both go
  // with movie.yaml. The third and fourth reach m.tif by another spelling and through the link, so
  // files have to be compared, not strings.
  ExpectRefusedKeepingFiles(dir, {
      {"localize " + Path("movie.raw") + " -o " + Path("movie.hdf5") + kCamera,
       "the output " + Path("movie.yaml") + " (the sidecar of the table " + Path("movie.hdf5") +
           ") is the input " + Path("movie.yaml") + " (the sidecar of the movie " + Path("movie.raw") + ")"},
      {"localize " + m + " -o " + m + " --format hdf5" + kCamera,
       "the output " + m + " (the table) is the input " + m + " (the movie)"},
      {"localize " + m + " -o " + dir + "/./m.tif --format csv" + kCamera, "(the movie)"},
      {"localize " + m + " -o " + Path("link.hdf5") + kCamera, "is the input " + m + " (the movie)"},
      {"localize " + m + " -o " + Path("truth.csv") + " --calibration " + Path("truth.csv") + kCamera,
       "is the input " + Path("truth.csv") + " (a settings file)"},
  });
}

TEST_F(OutputPaths, EveryCommandRefusesToReplaceWhatItRead) {
  const std::string dir = Folder().path().string();
  // Made before the helper takes its snapshot, so the link counts as part of the folder's initial
  // state.
  std::filesystem::create_symlink(Path("locs.csv"), Path("image.png"));
  ExpectRefusedKeepingFiles(dir, {
      {"drift " + Path("locs.csv") + " -o " + Path("locs.csv"), "the output " + Path("locs.csv") + " (the table) is the input " + Path("locs.csv") + " (the table)"},
      {"render " + Path("locs.csv") + " -o " + Path("image.png") + " --width 8 --height 8",
       "the output " + Path("image.png") + " (the image) is the input " + Path("locs.csv") + " (the table)"},
      {"simulate -o " + Path("out.tif") + " --truth " + Path("m.tif") + " --camera-maps " + Path("m.tif") +
           " " + Path("m.tif") + " " + Path("m.tif"),
       "the output " + Path("m.tif") + " is the input"},
  });
  // Removes the link itself; locs.csv, its target, stays for the other tests.
  std::filesystem::remove(Path("image.png"));
}

TEST_F(OutputPaths, MissingOrUnwritableFoldersAreFoundBeforeTheRun) {
  const std::string m = Path("m.tif");
  // In the second case the parent path exists but is the movie file, so testing for existence
  // alone would let it through. The snapshot covers only the test folder; the /sys case rests on
  // status and message.
  ExpectRefusedKeepingFiles(Folder().path().string(), {
      {"localize " + m + " -o " + Path("no/such/locs.hdf5") + kCamera,
       "the output " + Path("no/such/locs.hdf5") + " (the table): the folder " + Path("no/such") + " does not exist"},
      {"localize " + m + " -o " + Path("m.tif/locs.csv") + kCamera, Path("m.tif") + " is not a folder"},
      // /sys takes no new files, for root neither.
      {"localize " + m + " -o /sys/locs.csv" + kCamera, "the folder /sys is not writable"},
      {"localize " + m + " -o " + Folder().path().string() + " --format csv" + kCamera, "is a folder"},
      {"render " + Path("locs.csv") + " -o " + Path("no/image.png"), "the folder " + Path("no") + " does not exist"},
  });
}

TEST_F(OutputPaths, LocalizeWithoutOutputWritesMovieLocsBesideTheMovie) {
  CommandRun run = Pinpoint("localize " + Path("m.tif") + kCamera);
  // Stops here on failure, because the run below is about replacing the table this one wrote.
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(std::filesystem::exists(Path("m_locs.hdf5")));
  EXPECT_TRUE(std::filesystem::exists(Path("m_locs.yaml")));
  // An existing table that is not an input is replaced.
  run = Pinpoint("localize " + Path("m.tif") + " -o " + Path("m_locs.hdf5") + kCamera);
  EXPECT_EQ(run.status, 0) << run.output;
  for (const char* name : {"m_locs.hdf5", "m_locs.yaml"}) std::filesystem::remove(Path(name));
}

TEST(DefaultTableOutput, ReplacesTheMovieExtension) {
  // Only the file name is cut, and at its first dot: movie.ome.tif loses both suffixes, while the
  // dot in the folder data.v2 stays. No file has to exist for this.
  const std::pair<std::string, std::string> cases[] = {
      {"movie.tif", "movie_locs.hdf5"},         {"data/movie.ome.tif", "data/movie_locs.hdf5"},
      {"data.v2/movie.raw", "data.v2/movie_locs.hdf5"}, {"movie", "movie_locs.hdf5"},
  };
  for (const auto& [movie, table] : cases) EXPECT_EQ(DefaultTableOutput(movie), table) << movie;
}

}  // namespace
}  // namespace pinpoint::cli
