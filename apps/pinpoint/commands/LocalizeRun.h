#pragma once
// A `pinpoint localize` run: the movie's frames read in chunks and pushed into the library's
// localizer, its rows collected into the table as they come.

#include "Progress.h"
#include "commands/LocalizeOptions.h"
#include "io/LocalizationTable.h"
#include "io/MovieReader.h"

namespace pinpoint::cli::localize {

struct RunResult {
  LocalizerSummary summary{};
  std::string note, queueError;
};

RunResult LocalizeMovie(MovieReader& movie, const LocalizerSetup& setup, LocalizationTable& table, Progress& progress);

}  // namespace pinpoint::cli::localize
