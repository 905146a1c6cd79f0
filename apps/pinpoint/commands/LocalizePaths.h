#pragma once
// The two ways a `pinpoint localize` run takes its movie through a localizer: frame by frame
// through the library's localization queue (LocalizeOnQueue.cpp), or a chunk of frames at a time
// through the CPU pipeline (LocalizeOnHost.cpp). Both put their records into the same table.

#include <string>

#include "Progress.h"
#include "commands/LocalizeSetup.h"
#include "commands/LocalizeTable.h"
#include "io/MovieReader.h"

namespace pinpoint::cli::localize {

// How a run ended beyond its records: frames the queue abandoned, and its last error.
struct RunEnd {
  long abandoned = 0;
  std::string queueError;
};

// Frames pushed one by one into the localization queue (--cuda, and always for --silm).
RunEnd RunOnQueue(MovieReader& movie, const Setup& setup, const LocalizeOptions& o, TableBuilder& table,
                  Progress& progress);

// Chunks of frames through the host pipeline (the default): at most one chunk is held.
RunEnd RunOnHost(MovieReader& movie, const Setup& setup, const LocalizeOptions& o, TableBuilder& table,
                 Progress& progress);

}  // namespace pinpoint::cli::localize
