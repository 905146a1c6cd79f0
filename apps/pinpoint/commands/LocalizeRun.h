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
  // Frames read and localized; fewer than the movie has when a frame could not be read, and then
  // `cut` is the reader's error for it (the frames before it are localized all the same).
  int framesRead = 0;
  std::string cut;
};

// Called on a thread of the run's own, one call at a time, all calls done when LocalizeMovie
// returns; an exception it throws ends the run and is rethrown by LocalizeMovie.
using RowSink = std::function<void(const Localization* rows, size_t count)>;

// Frames are taken while movie.WaitForFrames gives more (a followed movie grows as it is read).
// The movie is read ahead on a thread of its own (in parallel where its frames decode
// independently) while the frames before are localized and their rows written.
RunResult LocalizeMovie(MovieReader& movie, const LocalizerSetup& setup, const RowSink& rows, Progress& progress);

}  // namespace pinpoint::cli::localize
