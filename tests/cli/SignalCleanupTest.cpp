// A run stopped by SIGINT or SIGTERM while its outputs are being written leaves none of its
// hidden temporaries behind, and still ends as that signal ends a program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "CommandRun.h"
#include "TempDir.h"

namespace pinpoint::cli {
namespace {

using testing::TempDir;

pid_t StartPinpoint(const std::vector<std::string>& arguments) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(PINPOINT_CLI)};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(PINPOINT_CLI, argv.data());
    _exit(127);
  }
  return pid;
}

size_t HiddenFilesIn(const TempDir& dir) {
  size_t n = 0;
  for (auto& entry : std::filesystem::directory_iterator(dir.path()))
    n += entry.path().filename().string().rfind('.', 0) == 0;
  return n;
}

TEST(SignalCleanup, InterruptedWritesLeaveNoTemporaries) {
  PINPOINT_REQUIRE_DEVICE();
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    // A movie far too long to finish: its movie and truth temporaries are open until it is stopped.
    pid_t pid = StartPinpoint({"simulate", "-o", dir / "movie.tif", "--truth", dir / "truth.csv",
                               "--frames", "100000000", "--width", "128", "--height", "128",
                               "--emitters", "20"});
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (HiddenFilesIn(dir) < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(HiddenFilesIn(dir), 2u) << "the temporaries never appeared";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // frames are being written
    kill(pid, signal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
    EXPECT_EQ(testing::FilesIn(dir), 0u) << "a temporary or an output stayed behind";
  }
}

}  // namespace
}  // namespace pinpoint::cli
