/*
 * Creates a randomly numbered folder under the system's temporary directory and deletes it with
 * its contents on destruction.
 */
#pragma once
// A fresh folder per test, removed afterwards.
#include <filesystem>
#include <random>
#include <string>

namespace pinpoint::cli::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("pinpoint-test-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Division binds tighter than +, so `"-o " + dir / "m.tif"` joins plain strings.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::filesystem::path path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pinpoint::cli::testing
