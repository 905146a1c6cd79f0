// Values the table readers refuse (frames that are not whole numbers in range), the names in
// write errors, and the permissions of finished files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "CommandRun.h"
#include "FileSizeLimit.h"
#include "TempDir.h"
#include "io/LocalizationTable.h"
#include "io/PatternFile.h"
#include "io/TruthTable.h"

namespace pinpoint::cli {
namespace {

using testing::FileSizeLimit;
using testing::TempDir;

// Writes small tables, loads or saves them, and checks the wording of errors as well as what was
// read or left on disk. ErrorOf turns an exception into its message and a normal return into "(no
// error)", so a call that wrongly succeeds fails the text comparison instead of ending the test
// quietly. Some tests lower the file size limit or change the umask; they confine that to the
// write itself, before the later checks run. Others drive the command line and look at its exit
// status and output.
std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(TableValues, CsvFramesMustBeWholeNumbersFromOne) {
  TempDir dir;
  const std::string header = "\"id\",\"frame\",\"x [nm]\",\"y [nm]\"\n";
  // The last value is one above the largest 32-bit signed integer, 2147483647, which is accepted
  // further down.
  for (const char* frame : {"0", "1.5", "1e30", "-3", "nan", "2147483648"}) {
    SCOPED_TRACE(frame);
    std::ofstream(dir / "locs.csv") << header << "1,2,100,100\n2," << frame << ",150,150\n";
    const std::string message = ErrorOf([&] { LoadTable(dir / "locs.csv", 100); });
    EXPECT_NE(message.find(dir / "locs.csv" + ": line 3: frame '" + frame + "'"), std::string::npos) << message;
  }
  std::ofstream(dir / "locs.csv") << header << "1,1,100,100\n2,2147483647,150,150\n";
  const LocalizationTable table = LoadTable(dir / "locs.csv", 100);
  ASSERT_EQ(table.locs.size(), 2u);
  // Frames count from 1 in the CSV file but from 0 in memory, so 1 becomes 0 and 2147483647
  // becomes 2147483646.
  EXPECT_EQ(table.locs[0].frame, 0);
  EXPECT_EQ(table.locs[1].frame, 2147483646);
}

// Unlike localization tables, truth files count frames from 0: the valid first row uses frame 0,
// and -1 is the nearest refused value.
TEST(TableValues, TruthRowsNameTheLineAndTheValue) {
  TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"-1,1,2,0,100", "frame '-1' is not a whole number from 0"},
      {"1.5,1,2,0,100", "frame '1.5' is not a whole number from 0"},
      {"1e30,1,2,0,100", "frame '1e30'"},
      {"99999999999,1,2,0,100", "frame '99999999999'"},
      {"1,x,2,0,100", "'x' is not a finite number"},
      {"1,1,2,0", "expected the 5 fields"},
      {"1,1,2,0,100,7", "expected the 5 fields"},
  };
  for (const auto& [row, message] : cases) {
    SCOPED_TRACE(row);
    std::ofstream(dir / "truth.csv") << "frame,x,y,z,photons\n0,1,1,0,50\n" << row << "\n";
    const std::string error = ErrorOf([&] { LoadTruthCsv(dir / "truth.csv"); });
    EXPECT_NE(error.find(dir / "truth.csv" + ": line 3: " + message), std::string::npos) << error;
  }
  // Windows line endings must load too, without the carriage return spoiling the photons field at
  // the end of each row.
  std::ofstream(dir / "truth.csv") << "frame,x,y,z,photons\r\n0,1,1,0,50\r\n7,2.5,3,0.1,80\r\n";
  const std::vector<GroundTruthSpot> truth = LoadTruthCsv(dir / "truth.csv");
  ASSERT_EQ(truth.size(), 2u);
  EXPECT_EQ(truth[1].frame, 7);
  EXPECT_FLOAT_EQ(truth[1].x, 2.5f);
}

TEST(TableValues, EvaluateRefusesFramesBelowOne) {
  TempDir dir;
  std::ofstream(dir / "locs.csv") << "\"id\",\"frame\",\"x [nm]\",\"y [nm]\"\n1,0,100,100\n";
  // Frame 0 is valid here but not in the localization table, so the error must name locs.csv.
  std::ofstream(dir / "truth.csv") << "frame,x,y,z,photons\n0,0.5,0.5,0,50\n";
  testing::CommandRun run = testing::Pinpoint("evaluate " + dir / "locs.csv " + dir / "truth.csv");
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find(dir / "locs.csv: line 2: frame '0'"), std::string::npos) << run.output;
}

TEST(TableValues, WriteErrorsNameTheTargetNotTheTemporary) {
  TempDir dir;
  LocalizationTable table;
  table.locs.resize(2);
  // A small table with a large sidecar: the sidecar is the file that does not fit.
  table.settings = {{"notes", std::string(1 << 20, 'n')}};
  std::string message;
  {
    // The 1 MiB note cannot fit under 256 KiB, while the two localizations can. The inner scope
    // keeps the limit to the save alone.
    FileSizeLimit limit(256 << 10);
    message = ErrorOf([&] { SaveTable(table, dir / "locs.hdf5", TableFormat::Hdf5, 100); });
  }
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message begins with this text.
  EXPECT_EQ(message.rfind(dir / "locs.yaml: cannot write (", 0), 0u) << message;
  EXPECT_EQ(testing::FilesIn(dir), 0u) << "no temporary stays behind";

  // With the settings gone, the table itself has to hit the limit: 20000 rows in 64 KiB would
  // leave about three bytes per row.
  table.settings.clear();
  table.locs.resize(20000);
  {
    FileSizeLimit limit(64 << 10);
    message = ErrorOf([&] { SaveTable(table, dir / "locs.csv", TableFormat::Csv, 100); });
  }
  EXPECT_EQ(message.rfind(dir / "locs.csv: cannot write (File too large)", 0), 0u) << message;
  EXPECT_EQ(testing::FilesIn(dir), 0u);
}

// pinpoint simulate on a disk that fills up: the message names the movie being written, never its
// hidden temporary, the exit status is 2 and nothing stays behind.
TEST(TableValues, SimulateWriteErrorsNameTheMovie) {
  TempDir dir;
  for (const char* movie : {"m.raw", "m.tif"}) {
    SCOPED_TRACE(movie);
    testing::CommandRun run;
    {
      FileSizeLimit limit(64 << 10);  // 20 frames of 64 x 64 uint16 are 160 KiB
      run = testing::Pinpoint("simulate -o " + dir / movie + " --truth " + dir / "t.csv" +
                              " --frames 20 --width 64 --height 64 -q");
    }
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("pinpoint: " + dir / movie + ": "), std::string::npos) << run.output;
    // The path ends in "/.", so it matches any name in the folder that begins with a dot.
    EXPECT_EQ(run.output.find(dir / "."), std::string::npos) << "a hidden temporary named: " << run.output;
    EXPECT_EQ(testing::FilesIn(dir), 0u) << "no temporary or partial file stays behind";
  }
}

// The mask drops the file type bits and keeps the nine permission bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(TableValues, FinishedFilesHaveThePermissionsOfTheUmask) {
  TempDir dir;
  LocalizationTable table;
  table.locs.resize(3);
  for (mode_t mask : {mode_t(022), mode_t(077), mode_t(002)}) {
    SCOPED_TRACE(mask);
    // umask returns the previous mask, which is put back before the checks because the setting
    // belongs to the whole process.
    const mode_t saved = umask(mask);
    SaveTable(table, dir / "locs.csv", TableFormat::Csv, 100);
    SaveTable(table, dir / "locs.hdf5", TableFormat::Hdf5, 100);
    umask(saved);
    // The expected modes are 0644, 0600 and 0664 for the three masks. The YAML file is the sidecar
    // saved along with the HDF5 table.
    for (const char* name : {"locs.csv", "locs.hdf5", "locs.yaml"}) EXPECT_EQ(ModeOf(dir / name), 0666 & ~mask) << name;
  }
}

TEST(TableValues, PatternFileKeysThatAreNotNamesAreNamed) {
  TempDir dir;
  // YAML allows a list or a map as a key. The first file has one at the top level, the second
  // inside a pattern, and the message must tell the two places apart.
  std::ofstream(dir / "p.yaml") << "[1, 2]: 3\npatterns: []\n";
  std::string message = ErrorOf([&] { LoadPatternFile(dir / "p.yaml"); });
  EXPECT_EQ(message, dir / "p.yaml: a key is not a name (line 1)");
  std::ofstream(dir / "p.yaml") << "patterns:\n  - {kx: 1, ky: 0, depth: 1, phase: 0, {a: 1}: 1}\n";
  message = ErrorOf([&] { LoadPatternFile(dir / "p.yaml"); });
  EXPECT_EQ(message, dir / "p.yaml: a key of patterns[0] is not a name (line 2)");
}

}  // namespace
}  // namespace pinpoint::cli
