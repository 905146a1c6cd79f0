#pragma once
// Linking: the localizations of one blinking event (a fluorophore seen in consecutive frames, with
// short dark gaps) merged into one row.
//
// Frames are taken in order. A localization in frame g may join an event whose last localization
// is in frame f with 1 <= g - f <= maxDark + 1, when its distance to the event's current mean
// position is at most the radius: the given one, or (radius 0) 4 sqrt(p^2 + q^2), p the larger
// lateral CRLB of the localization and q that of the event's mean position so far: four standard
// deviations of their separation, which keeps all but 0.03 % of the true partners (a 2D Gaussian
// lies beyond 4 deviations with probability exp(-8)). Within a frame the allowed
// (event, localization) pairs are taken in order of increasing distance, each while both are free;
// a localization left over starts an event. An event gains at most one localization per frame.
//
// An event's row: frame = its first frame; x, y (and z, when every localization has a crlbZ) the
// means weighted by 1 / crlb^2 per axis, z the plain mean otherwise; crlbX, crlbY, crlbZ the
// precision of those means, 1 / sqrt(sum 1 / crlb^2); photons summed, crlbPhotons the bound of
// the sum, sqrt(sum crlbPhotons^2); bg, sigmaX, sigmaY means, crlbBg the bound of the mean bg;
// logLikelihood summed; iterations, score and status the largest of its localizations (status:
// the most serious); roiX, roiY those of the first. length = last frame - first frame + 1, count
// = its localizations.

#include <pinpoint/localizer.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace pinpoint::postprocess {

struct LinkRule {
  float radius = 0;  // pixels; 0: from the precision of each pair
  int maxDark = 1;   // frames an event may miss between two of its localizations
};

struct LinkedEvents {
  std::vector<LocalizationRow> rows;
  std::vector<int32_t> length, count;
  std::vector<int32_t> eventOfRow;  // per input row
};

// Throws std::invalid_argument for a negative or non-finite radius, a negative maxDark, rows with
// a negative frame or a position that is not finite, and (radius 0) a lateral CRLB that is not
// positive and finite. The weights need the CRLBs, so they are required in every case.
LinkedEvents LinkEvents(const LocalizationRow* rows, int numRows, const LinkRule& rule);

// The linking itself, its events written out on request into arrays the caller holds (the
// export writes them straight into the caller's). The frames are linked in runs of about
// `chunkRows` localizations side by side and joined where the runs meet (0: one run; negative:
// runs chosen for the worker pool); the result never depends on the runs. Throws as LinkEvents.
class EventLinking {
 public:
  EventLinking(const LocalizationRow* rows, int numRows, const LinkRule& rule, int chunkRows = -1);
  ~EventLinking();
  int Events() const;
  // events, lengths, counts: Events() entries each; eventOfRow (numRows entries) may be null.
  void Write(LocalizationRow* events, int32_t* lengths, int32_t* counts, int32_t* eventOfRow) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The same events, the frames linked in runs of about `chunkRows` localizations side by side and
// joined where the runs meet (chunkRows <= 0: one run). LinkEvents picks the runs itself; the
// result never depends on them.
LinkedEvents LinkEventsInChunks(const LocalizationRow* rows, int numRows, const LinkRule& rule,
                                int chunkRows);

}  // namespace pinpoint::postprocess
