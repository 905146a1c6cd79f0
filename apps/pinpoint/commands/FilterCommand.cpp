// pinpoint filter LOCS -o OUT --where EXPR | --min-neighbors N --radius R: the rows the library's
// filters keep (an expression over the table's columns, local density).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "commands/Common.h"
#include "io/LocalizationTable.h"
#include "io/OutputPaths.h"
#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {
namespace {

// The defaults of minNeighbors and radius mean "not given". The former is -1 because 0 is a value
// the user may pass; a radius must be positive, so 0 is free to serve.
struct FilterOptions {
  std::string locs, output, where;
  int minNeighbors = -1;
  float radius = 0, pixelSizeNm = 100;
};

// The table's columns under their table names, as doubles: the row's fields (z and crlb_z in 3D
// tables only) and a linked table's length and count. Python's pinpoint.filter offers the same
// names on the same table.
struct Columns {
  // names[c] belongs to values[c], and values[c] holds one number per table row in row order.
  std::vector<std::string> names;
  std::vector<std::vector<double>> values;
};

// Copies the row fields into one array per column, because the expression filter takes a pointer
// per column and not an array of structs. The lambdas capture nothing, so they convert to the
// plain function pointer Get. A new row field becomes usable in --where by adding an entry here.
Columns TableColumns(const LocalizationTable& table) {
  using Get = double (*)(const Localization&);
  static const std::pair<const char*, Get> kColumns[] = {
      {"frame", [](const Localization& l) { return double(l.frame); }},
      {"x", [](const Localization& l) { return double(l.x); }},
      {"y", [](const Localization& l) { return double(l.y); }},
      {"z", [](const Localization& l) { return double(l.z); }},
      {"photons", [](const Localization& l) { return double(l.photons); }},
      {"bg", [](const Localization& l) { return double(l.bg); }},
      {"crlb_x", [](const Localization& l) { return double(l.crlbX); }},
      {"crlb_y", [](const Localization& l) { return double(l.crlbY); }},
      {"crlb_z", [](const Localization& l) { return double(l.crlbZ); }},
      {"crlb_photons", [](const Localization& l) { return double(l.crlbPhotons); }},
      {"crlb_bg", [](const Localization& l) { return double(l.crlbBg); }},
      {"sigma_x", [](const Localization& l) { return double(l.sigmaX); }},
      {"sigma_y", [](const Localization& l) { return double(l.sigmaY); }},
      {"log_likelihood", [](const Localization& l) { return double(l.logLikelihood); }},
      {"iterations", [](const Localization& l) { return double(l.iterations); }},
      {"score", [](const Localization& l) { return double(l.score); }},
      {"status", [](const Localization& l) { return double(l.status); }},
      {"roi_x", [](const Localization& l) { return double(l.roiX); }},
      {"roi_y", [](const Localization& l) { return double(l.roiY); }},
  };
  Columns columns;
  for (const auto& [name, get] : kColumns) {
    // A 2D table does not offer z or crlb_z as columns at all, rather than offering them with
    // placeholder values.
    if (!table.is3D && (std::string(name) == "z" || std::string(name) == "crlb_z")) continue;
    columns.names.push_back(name);
    // The reference holds only until the next emplace_back may move the outer vector, so it is
    // taken afresh for each column.
    std::vector<double>& values = columns.values.emplace_back();
    for (const Localization& l : table.locs) values.push_back(get(l));
  }
  // The lengths and counts run parallel to the rows and exist as columns only for linked tables.
  if (table.linked) {
    columns.names.push_back("length");
    columns.values.emplace_back(table.lengths.begin(), table.lengths.end());
    columns.names.push_back("count");
    columns.values.emplace_back(table.counts.begin(), table.counts.end());
  }
  return columns;
}

// Narrows keep to the rows that both masks accept, writing 0 or 1. The mask in also must be at
// least as long as keep.
void Keep(std::vector<uint8_t>& keep, const std::vector<uint8_t>& also) {
  for (size_t i = 0; i < keep.size(); ++i) keep[i] = keep[i] && also[i];
}

// Checks the options and the output path before loading the table, then lets each requested filter
// write its own mask and combines them with Keep. A row survives only if it passes every filter
// that was asked for.
void RunFilter(const FilterOptions& o) {
  // Either option alone switches this on, so that half a pair reaches the check below: --radius 2
  // by itself leaves minNeighbors at -1 and ends in the error instead of being ignored.
  const bool density = o.minNeighbors >= 0 || o.radius > 0;
  if (o.where.empty() && !density) throw CommandError("give --where, or --min-neighbors and --radius");
  if (density && (o.minNeighbors < 0 || !(o.radius > 0)))
    throw CommandError("--min-neighbors and --radius go together");
  const TableFormat format = TableFormatOf(o.output);
  CheckTableOutput(o.output, format, {{o.locs, "the table"}});
  LocalizationTable table = LoadTable(o.locs, o.pixelSizeNm);
  const int n = int(table.locs.size());
  // keep starts with every row accepted, so the first mask applied passes through unchanged. step
  // is scratch space that both filters write in turn, which is why it is merged into keep after
  // each call.
  std::vector<uint8_t> keep(table.locs.size(), 1), step(table.locs.size(), 0);
  if (!o.where.empty()) {
    const Columns columns = TableColumns(table);
    std::vector<const char*> names;
    std::vector<const double*> values;
    // These pointers lead into the strings and arrays of columns, which therefore has to stay
    // alive and unmodified until the library call returns.
    for (size_t c = 0; c < columns.names.size(); ++c)
      names.push_back(columns.names[c].c_str()), values.push_back(columns.values[c].data());
    ClearLastError();
    if (Postprocess_FilterExpression(o.where.c_str(), names.data(), values.data(), int(names.size()),
                                     n, step.data()) < 0)
      ThrowOnLibraryError("--where");
    Keep(keep, step);
  }
  if (density) {
    std::vector<float> x, y;
    // The density filter gets the positions of all loaded rows, not just those --where accepted. A
    // row that --where rejects can still count as a neighbour of one that stays, so running the
    // two filters in separate commands may give another result.
    for (const Localization& l : table.locs) x.push_back(l.x), y.push_back(l.y);
    ClearLastError();
    if (Postprocess_FilterDensity(x.data(), y.data(), n, o.radius, o.minNeighbors, step.data()) < 0)
      ThrowOnLibraryError("density filter");
    Keep(keep, step);
  }
  std::vector<Localization> kept;
  std::vector<int32_t> lengths, counts;
  // Rows keep their order, and lengths and counts are copied in step with them so that index i
  // still means the same event in all three.
  for (size_t i = 0; i < keep.size(); ++i)
    if (keep[i]) {
      kept.push_back(table.locs[i]);
      if (table.linked) lengths.push_back(table.lengths[i]), counts.push_back(table.counts[i]);
    }
  table.locs = std::move(kept);
  table.lengths = std::move(lengths);
  table.counts = std::move(counts);
  // The filters are appended to the settings the table already carries, so earlier processing
  // steps stay on record.
  if (!o.where.empty()) table.settings.push_back({"filter", o.where});
  if (density)
    table.settings.push_back({"density filter", std::to_string(o.minNeighbors) + " neighbours within " +
                                                    std::to_string(o.radius) + " px"});
  SaveTable(table, o.output, format, o.pixelSizeNm);
  std::printf("%s: %zu of %d localizations kept\n", o.output.c_str(), table.locs.size(), n);
}

}  // namespace

// The options live in a shared_ptr because CLI11 writes into them during parsing, after this
// function has returned. The callback's copy keeps them alive until then.
void AddFilterCommand(CLI::App& app) {
  auto o = std::make_shared<FilterOptions>();
  CLI::App* cmd = app.add_subcommand("filter", "Keep the rows of a table that pass filters");
  cmd->add_option("LOCS", o->locs, "localization table (.csv or .hdf5)")->required()->check(CLI::ExistingFile);
  cmd->add_option("-o,--output", o->output, "filtered table (.csv or .hdf5)")->required();
  cmd->add_option("--where", o->where,
                  "expression over the columns (frame, x, y, photons, bg, crlb_x or lpx, sigma_x or "
                  "sx, ..., length and count of linked events; and, or, not, comparisons), e.g. "
                  "\"photons > 500 and lpx < 0.05\"");
  cmd->add_option("--min-neighbors", o->minNeighbors, "other rows a row needs within --radius")
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("--radius", o->radius, "density radius, pixels")->check(CLI::PositiveNumber);
  cmd->add_option("--pixelsize", o->pixelSizeNm, "pixel size of the CSV's nm columns")
      ->check(CLI::PositiveNumber)->capture_default_str();
  cmd->callback([o] { RunFilter(*o); });
}

}  // namespace pinpoint::cli
