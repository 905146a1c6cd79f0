// The CSV layout of a localization table: ThunderSTORM's column names and units (nm, photons,
// 1-based frame and id, the origin at the image's top-left corner), then pinpoint's own columns;
// a linked table ends with its events' lengths and counts.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "io/AtomicFile.h"
#include "io/CsvTable.h"

namespace pinpoint::cli {
namespace {

// CSV positions are measured from the image's top-left corner; pinpoint's pixel centres lie at
// integer coordinates, so pixel (0, 0) covers [-0.5, 0.5) in pinpoint's frame.
constexpr float kCornerOffset = 0.5f;
// z of the 3D model is in micrometres.
constexpr float kNmPerZUnit = 1000.0f;

// One entry ties a header name to both directions of the conversion, so the writer and the loader
// share names and units. Where both functions exist, set must undo the scaling and offset of get.
struct Column {
  const char* name;
  bool only3D;
  // Value written for a localization (pixel size in nm as the second argument) and how it is read
  // back (null: not read back).
  double (*get)(const Localization&, float);
  void (*set)(Localization&, double, float);
};

float Uncertainty(const Localization& l) {
  return std::sqrt(0.5f * (l.crlbX * l.crlbX + l.crlbY * l.crlbY));
}

// The order here is the order in the file. id must stay first and be the only entry without get:
// Append writes the row number ahead of its loop and skips such entries, so another one would have
// a header but no value. With 100 nm pixels, x = 2 is written as 250 and read back as 250 / 100 -
// 0.5 = 2. sigma is the geometric mean of the two widths and is read into both, so 1 and 4 pixels
// come back as 2 and 2.
const Column kColumns[] = {
    {"id", false, nullptr, nullptr},  // written from the row number
    {"frame", false, [](const Localization& l, float) { return double(l.frame + 1); },
     [](Localization& l, double v, float) { l.frame = int(v) - 1; }},
    {"x [nm]", false, [](const Localization& l, float px) { return double((l.x + kCornerOffset) * px); },
     [](Localization& l, double v, float px) { l.x = float(v / px) - kCornerOffset; }},
    {"y [nm]", false, [](const Localization& l, float px) { return double((l.y + kCornerOffset) * px); },
     [](Localization& l, double v, float px) { l.y = float(v / px) - kCornerOffset; }},
    {"z [nm]", true, [](const Localization& l, float) { return double(l.z * kNmPerZUnit); },
     [](Localization& l, double v, float) { l.z = float(v / kNmPerZUnit); }},
    {"sigma [nm]", false,
     [](const Localization& l, float px) { return double(std::sqrt(l.sigmaX * l.sigmaY) * px); },
     [](Localization& l, double v, float px) { l.sigmaX = l.sigmaY = float(v / px); }},
    {"intensity [photon]", false, [](const Localization& l, float) { return double(l.photons); },
     [](Localization& l, double v, float) { l.photons = float(v); }},
    {"offset [photon]", false, [](const Localization& l, float) { return double(l.bg); },
     [](Localization& l, double v, float) { l.bg = float(v); }},
    {"uncertainty [nm]", false, [](const Localization& l, float px) { return double(Uncertainty(l) * px); },
     nullptr},
    {"crlb_x [nm]", false, [](const Localization& l, float px) { return double(l.crlbX * px); },
     [](Localization& l, double v, float px) { l.crlbX = float(v / px); }},
    {"crlb_y [nm]", false, [](const Localization& l, float px) { return double(l.crlbY * px); },
     [](Localization& l, double v, float px) { l.crlbY = float(v / px); }},
    {"crlb_z [nm]", true, [](const Localization& l, float) { return double(l.crlbZ * kNmPerZUnit); },
     [](Localization& l, double v, float) { l.crlbZ = float(v / kNmPerZUnit); }},
    {"log_likelihood", false, [](const Localization& l, float) { return double(l.logLikelihood); },
     [](Localization& l, double v, float) { l.logLikelihood = float(v); }},
    {"iterations", false, [](const Localization& l, float) { return double(l.iterations); },
     [](Localization& l, double v, float) { l.iterations = int(v); }},
};

// Bound by position: moving the frame entry in kColumns means changing this index, or the loader
// checks the wrong column.
const Column& kFrameColumn = kColumns[1];  // checked as it is read

// A linked table's two last columns.
constexpr const char* kLengthColumn = "length [frames]";
constexpr const char* kCountColumn = "count";

// A quote only switches quoting on or off and is itself dropped; commas inside quotes belong to
// the field. Carriage returns are dropped too, so files with CRLF line ends read alike. The result
// has at least one field, and 1,,3 gives three, the middle one empty.
std::vector<std::string> SplitCsvLine(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) fields.push_back(std::move(field)), field.clear();
    else if (c != '\r') field += c;
  }
  fields.push_back(std::move(field));
  return fields;
}

// CSV frames count from 1: anything but a whole number in [1, INT_MAX] is refused, never rounded.
void CheckFrame(double value, const std::string& text, const std::string& path, int lineNumber) {
  // Written as a negation so that NaN, which strtod accepts, fails as well. The upper bound has to
  // be tested before set casts the value to int, as an out-of-range cast is undefined.
  if (!(value >= 1 && value <= double(INT_MAX) && value == std::floor(value)))
    throw std::runtime_error(path + ": line " + std::to_string(lineNumber) + ": frame '" + text +
                             "' is not a whole number from 1 (CSV frames count from 1)");
}

}  // namespace

namespace {

// Streams rows to the temporary file as they are appended instead of collecting them; nothing
// appears under the target path until Finish.
class CsvTableWriter : public TableWriter {
 public:
  CsvTableWriter(const std::string& path, bool is3D, float pixelSizeNm, bool linked)
      : out_(path), file_(out_.TempPath()), is3D_(is3D), linked_(linked), pixelSizeNm_(pixelSizeNm) {
    bool first = true;
    for (const Column& c : kColumns) {
      if (c.only3D && !is3D_) continue;
      file_ << (first ? "" : ",") << '"' << c.name << '"';
      first = false;
    }
    if (linked_) file_ << ",\"" << kLengthColumn << "\",\"" << kCountColumn << '"';
    file_ << '\n';
    Check();
  }

  void Append(const Localization* rows, size_t count, const int32_t* lengths,
              const int32_t* counts) override {
    // An empty batch may pass null pointers. The check comes before the first row, so a refused
    // batch writes nothing.
    if (linked_ && count > 0 && (!lengths || !counts))
      throw std::invalid_argument(out_.Target() + ": a linked table's rows need their lengths and counts");
    char number[32];
    for (size_t i = 0; i < count; ++i) {
      file_ << ++rows_;
      for (const Column& c : kColumns) {
        if (!c.get || (c.only3D && !is3D_)) continue;
        std::snprintf(number, sizeof number, "%.7g", c.get(rows[i], pixelSizeNm_));
        file_ << ',' << number;
      }
      if (linked_) file_ << ',' << lengths[i] << ',' << counts[i];
      file_ << '\n';
    }
    Check();
  }

  void Finish(const LocalizationTable&) override {
    // Flushing first brings out errors still hidden in the buffer, such as a full disk, while
    // Check can still prevent Commit; once that renames the file, the old target is gone.
    file_.flush();
    Check();
    file_.close();
    out_.Commit();
  }

 private:
  void Check() {
    if (!file_) throw std::runtime_error(out_.Target() + ": cannot write (" + std::strerror(errno) + ")");
  }

  // out_ must be declared before file_: the stream opens the path that out_ provides, and on
  // destruction it is closed before out_ removes the temporary.
  AtomicFile out_;
  std::ofstream file_;
  bool is3D_, linked_;
  float pixelSizeNm_;
};

}  // namespace

std::unique_ptr<TableWriter> OpenCsvTableWriter(const std::string& path, bool is3D, float pixelSizeNm,
                                                bool linked) {
  return std::make_unique<CsvTableWriter>(path, is3D, pixelSizeNm, linked);
}

// Columns are found by header name, so their order is free and unknown ones are skipped.
// pixelSizeNm must be the size the file was written with: 250 nm means x = 2 at 100 nm per pixel,
// but 4.5 at 50.
LocalizationTable LoadCsvTable(const std::string& path, float pixelSizeNm) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error(path + ": cannot open");
  std::string line;
  if (!std::getline(file, line)) throw std::runtime_error(path + ": empty file");
  std::vector<const Column*> columns;
  LocalizationTable table;
  bool hasX = false, hasY = false;
  int lengthColumn = -1, countColumn = -1;
  for (const std::string& name : SplitCsvLine(line)) {
    const Column* match = nullptr;
    for (const Column& c : kColumns)
      if (name == c.name) match = &c;
    if (name == kLengthColumn) lengthColumn = int(columns.size());
    if (name == kCountColumn) countColumn = int(columns.size());
    // A known column without set (id, uncertainty) becomes null like an unknown one, so its text
    // is not even parsed.
    columns.push_back(match && match->set ? match : nullptr);
    hasX |= name == "x [nm]";
    hasY |= name == "y [nm]";
    table.is3D |= name == "z [nm]";
  }
  if (!hasX || !hasY) throw std::runtime_error(path + ": no \"x [nm]\" and \"y [nm]\" columns");
  // A linked table has both columns; one of them alone is not read.
  table.linked = lengthColumn >= 0 && countColumn >= 0;
  int lineNumber = 1;
  while (std::getline(file, line)) {
    ++lineNumber;
    // Blank lines give no row but are counted above, which keeps the line numbers in messages true
    // to the file.
    if (line.empty() || line == "\r") continue;
    std::vector<std::string> fields = SplitCsvLine(line);
    if (fields.size() != columns.size())
      throw std::runtime_error(path + ": line " + std::to_string(lineNumber) + " has " +
                               std::to_string(fields.size()) + " fields, the header " +
                               std::to_string(columns.size()));
    Localization loc{};
    for (size_t i = 0; i < fields.size(); ++i) {
      const bool linkColumn = table.linked && (int(i) == lengthColumn || int(i) == countColumn);
      if (!columns[i] && !linkColumn) continue;
      char* end = nullptr;
      double value = std::strtod(fields[i].c_str(), &end);
      // The number must fill the whole field: an empty one leaves end at the start, and 12abc
      // leaves it at the a.
      if (end == fields[i].c_str() || *end != '\0')
        throw std::runtime_error(path + ": line " + std::to_string(lineNumber) + ": '" + fields[i] +
                                 "' is not a number");
      // Link columns have no entry in kColumns, so columns[i] is null here and the continue below
      // keeps set from being called through it. A row adds one length and one count, which keeps
      // both lists parallel to table.locs.
      if (linkColumn) {
        if (!(value >= 1 && value <= double(INT_MAX) && value == std::floor(value)))
          throw std::runtime_error(path + ": line " + std::to_string(lineNumber) + ": " +
                                   (int(i) == lengthColumn ? kLengthColumn : kCountColumn) + " '" +
                                   fields[i] + "' is not a whole number from 1");
        (int(i) == lengthColumn ? table.lengths : table.counts).push_back(int32_t(value));
        continue;
      }
      if (columns[i] == &kFrameColumn) CheckFrame(value, fields[i], path, lineNumber);
      columns[i]->set(loc, value, pixelSizeNm);
    }
    table.locs.push_back(loc);
  }
  return table;
}

}  // namespace pinpoint::cli
