#include "io/TruthTable.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pinpoint::cli {

namespace {
constexpr const char* kHeader = "frame,x,y,z,photons";
}

TruthCsvWriter::TruthCsvWriter(std::FILE* file) : file_(file) { std::fprintf(file_, "%s\n", kHeader); }

void TruthCsvWriter::Write(const GroundTruthSpot* spots, int count) {
  for (int i = 0; i < count; ++i)
    std::fprintf(file_, "%d,%.6g,%.6g,%.6g,%.6g\n", spots[i].frame, spots[i].x, spots[i].y,
                 spots[i].z, spots[i].photons);
}

std::vector<GroundTruthSpot> LoadTruthCsv(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error(path + ": cannot open");
  std::string line;
  if (!std::getline(file, line) || line.rfind(kHeader, 0) != 0)
    throw std::runtime_error(path + ": not a ground-truth table (header " + kHeader + ")");
  std::vector<GroundTruthSpot> truth;
  for (int number = 2; std::getline(file, line); ++number) {
    if (line.empty()) continue;
    GroundTruthSpot s{};
    char tail = 0;
    if (std::sscanf(line.c_str(), "%d,%f,%f,%f,%f%c", &s.frame, &s.x, &s.y, &s.z, &s.photons, &tail) < 5 ||
        (tail && tail != '\r') || s.frame < 0)
      throw std::runtime_error(path + ": line " + std::to_string(number) + " is not frame,x,y,z,photons");
    truth.push_back(s);
  }
  return truth;
}

}  // namespace pinpoint::cli
