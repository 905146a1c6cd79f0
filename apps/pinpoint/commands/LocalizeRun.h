#pragma once
// A `pinpoint localize` run: the movie's frames read in chunks and pushed into the library's
// localizer, its rows handed on as they come (to a table written as it grows).

#include <functional>

#include "Progress.h"
#include "commands/LocalizeOptions.h"
#include "io/LocalizationTable.h"
#include "io/MovieReader.h"

namespace pinpoint::cli::localize {

struct RunResult {
  LocalizerSummary summary{};
  std::string note, queueError;
};

using RowSink = std::function<void(const Localization* rows, size_t count)>;

// Frames are taken while movie.WaitForFrames gives more (a followed movie grows as it is read).
RunResult LocalizeMovie(MovieReader& movie, const LocalizerSetup& setup, const RowSink& rows, Progress& progress);

}  // namespace pinpoint::cli::localize
