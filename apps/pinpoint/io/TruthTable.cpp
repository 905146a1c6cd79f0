/*
 * Writes spots as CSV rows and reads them back strictly: the first unusable row ends the load with
 * an exception. LoadTruthCsv checks the header, then hands each non-blank line to ParseRow with
 * its line number for the message.
 */
#include "io/TruthTable.h"

#include "io/ProtectedInputs.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pinpoint::cli {

namespace {
constexpr const char* kHeader = "frame,x,y,z,photons";

// One row's five fields; throws naming the file, the line and the value that is not usable.
GroundTruthSpot ParseRow(const std::string& line, const std::string& path, int number) {
  const std::string where = path + ": line " + std::to_string(number) + ": ";
  std::string text = line;
  if (!text.empty() && text.back() == '\r') text.pop_back();
  double values[5];
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    const size_t comma = text.find(',', start);
    // Fields 0 to 3 must end at a comma and field 4 must not, so "0,1,2,3" fails at i = 3 and a
    // sixth field fails at i = 4.
    if ((comma == std::string::npos) != (i == 4))
      throw std::runtime_error(where + "expected the 5 fields frame,x,y,z,photons");
    const std::string field = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    char* end = nullptr;
    values[i] = std::strtod(field.c_str(), &end);
    // The empty test is needed because strtod stops at the terminator of "" too; overflow such as
    // 1e999 gives infinity and is refused here.
    if (field.empty() || *end != '\0' || !std::isfinite(values[i]))
      throw std::runtime_error(where + "'" + field + "' is not a finite number");
    // The range is checked before the cast to int below, which is undefined for values outside it.
    if (i == 0 && !(values[0] >= 0 && values[0] <= double(INT_MAX) && values[0] == std::floor(values[0])))
      throw std::runtime_error(where + "frame '" + field +
                               "' is not a whole number from 0 (truth frames count from 0)");
    start = comma + 1;
  }
  GroundTruthSpot s{};
  s.frame = int(values[0]);
  s.x = float(values[1]), s.y = float(values[2]), s.z = float(values[3]), s.photons = float(values[4]);
  return s;
}
}  // namespace

// The caller keeps ownership of the file and must keep it open while rows are written.
TruthCsvWriter::TruthCsvWriter(std::FILE* file) : file_(file) { std::fprintf(file_, "%s\n", kHeader); }

void TruthCsvWriter::Write(const GroundTruthSpot* spots, int count) {
  for (int i = 0; i < count; ++i)
    std::fprintf(file_, "%d,%.6g,%.6g,%.6g,%.6g\n", spots[i].frame, spots[i].x, spots[i].y,
                 spots[i].z, spots[i].photons);
}

std::vector<GroundTruthSpot> LoadTruthCsv(const std::string& path) {
  NoteInput(path);
  std::ifstream file(path);
  if (!file) throw std::runtime_error(path + ": cannot open");
  std::string line;
  // A prefix test, so a header ending in '\r' is accepted.
  if (!std::getline(file, line) || line.rfind(kHeader, 0) != 0)
    throw std::runtime_error(path + ": not a ground-truth table (header " + kHeader + ")");
  std::vector<GroundTruthSpot> truth;
  for (int number = 2; std::getline(file, line); ++number) {
    if (line.empty() || line == "\r") continue;
    truth.push_back(ParseRow(line, path, number));
  }
  return truth;
}

}  // namespace pinpoint::cli
