#pragma once
// Runs the `pinpoint` program as a user runs it and collects its exit status and messages.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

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

}  // namespace pinpoint::cli::testing
