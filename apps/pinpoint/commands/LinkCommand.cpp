// pinpoint link LOCS -o EVENTS: the localizations of each blinking event merged into one row by the
// library's linking (Postprocess_Link); the table of events carries each event's length (frames
// from its first localization to its last) and count (localizations merged).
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

struct LinkOptions {
  std::string locs, output;
  LinkSettings settings{0, 1};
  float pixelSizeNm = 100;
};

void RunLink(const LinkOptions& o) {
  const TableFormat format = TableFormatOf(o.output);
  CheckTableOutput(o.output, format, {{o.locs, "the table"}});
  LocalizationTable table = LoadTable(o.locs, o.pixelSizeNm);
  const int n = int(table.locs.size());
  // Room for as many events as rows, left uninitialised: the events are usually a fraction of
  // the rows, and only what the library writes is touched (and copied out).
  const std::unique_ptr<LocalizationRow[]> events(new LocalizationRow[table.locs.size()]);
  const std::unique_ptr<int32_t[]> eventLengths(new int32_t[table.locs.size()]);
  const std::unique_ptr<int32_t[]> eventCounts(new int32_t[table.locs.size()]);
  ClearLastError();
  const int numEvents = Postprocess_Link(table.locs.data(), n, &o.settings, events.get(),
                                         eventLengths.get(), eventCounts.get(), nullptr);
  if (numEvents < 0) ThrowOnLibraryError("linking");
  std::vector<int32_t> lengths(eventLengths.get(), eventLengths.get() + numEvents);
  std::vector<int32_t> counts(eventCounts.get(), eventCounts.get() + numEvents);
  table.locs.assign(events.get(), events.get() + numEvents);
  table.linked = true;
  table.lengths = std::move(lengths);
  table.counts = std::move(counts);
  table.settings.push_back({"linking", o.settings.radius > 0
                                           ? "radius " + std::to_string(o.settings.radius) + " px"
                                           : std::string("radius from the precision")});
  table.settings.push_back({"linking max dark frames", std::to_string(o.settings.maxDark)});
  SaveTable(table, o.output, format, o.pixelSizeNm);
  std::printf("%s: %d localizations linked into %d events\n", o.output.c_str(), n, numEvents);
}

}  // namespace

void AddLinkCommand(CLI::App& app) {
  auto o = std::make_shared<LinkOptions>();
  CLI::App* cmd = app.add_subcommand("link", "Merge the localizations of each blinking event");
  cmd->add_option("LOCS", o->locs, "localization table (.csv or .hdf5)")->required()->check(CLI::ExistingFile);
  cmd->add_option("-o,--output", o->output, "table of events (.csv or .hdf5)")->required();
  cmd->add_option("--radius", o->settings.radius,
                  "largest distance to an event, pixels (default: 4 x the combined precision)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--max-dark", o->settings.maxDark, "frames an event may be missing")
      ->check(CLI::NonNegativeNumber)->capture_default_str();
  cmd->add_option("--pixelsize", o->pixelSizeNm, "pixel size of the CSV's nm columns")
      ->check(CLI::PositiveNumber)->capture_default_str();
  cmd->callback([o] { RunLink(*o); });
}

}  // namespace pinpoint::cli
