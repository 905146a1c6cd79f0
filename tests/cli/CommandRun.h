#pragma once
// Runs the `pinpoint` program as a user runs it and collects its exit status and messages.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "DeviceTest.h"
#include "TempDir.h"

namespace pinpoint::cli::testing {

struct CommandRun {
  int status;
  std::string output;  // stdout and stderr
};

inline CommandRun Pinpoint(const std::string& arguments) {
  std::string command = std::string(PINPOINT_CLI) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  CommandRun run{-1, ""};
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
  int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

inline size_t FilesIn(const TempDir& dir) {
  size_t n = 0;
  for (auto& entry : std::filesystem::directory_iterator(dir.path())) (void)entry, ++n;
  return n;
}

// Parses "name value" rows of `pinpoint evaluate`; NaN when the row is missing.
inline double EvaluationValue(const std::string& output, const std::string& name) {
  size_t at = output.find(name);
  if (at == std::string::npos) return NAN;
  return std::stod(output.substr(at + name.size()));
}

// A command the tool must refuse, and a part of the message it must give.
struct RefusedCommand {
  std::string arguments, message;
};

// Each command fails with exit status 2 and its message, and leaves no file behind in `dir`.
inline void ExpectRefused(const TempDir& dir, const std::vector<RefusedCommand>& commands) {
  const size_t before = FilesIn(dir);
  for (const RefusedCommand& c : commands) {
    SCOPED_TRACE(c.arguments);
    CommandRun run = Pinpoint(c.arguments);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(FilesIn(dir), before) << "a failed command left a file behind";
  }
}

// A suite of tests over one movie that `pinpoint simulate` writes once into the suite's own
// temporary folder (each Suite type has its own). Tests skip without a device.
template <typename Suite>
class SimulatedMovieSuite : public ::testing::Test {
 protected:
  // Runs `pinpoint simulate arguments`; false without a device (nothing is simulated then).
  static bool Simulate(const std::string& arguments) {
    if (!::pinpoint::device::DeviceAvailable()) return false;
    CommandRun run = Pinpoint("simulate " + arguments);
    EXPECT_EQ(run.status, 0) << run.output;
    return run.status == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static const TempDir& Folder() {
    if (!dir_) dir_ = new TempDir;
    return *dir_;
  }
  static std::string Path(const std::string& name) { return Folder() / name; }
  void SetUp() override { PINPOINT_REQUIRE_DEVICE(); }

  // The simulated movies' camera and PSF width, as options of `pinpoint localize`.
  static inline const std::string kCamera = " --sigma 1.3 --offset 100 --gain 2 --readnoise 1.5 -q";

 private:
  static inline TempDir* dir_ = nullptr;
};

}  // namespace pinpoint::cli::testing
