#pragma once
// The linking of frames in order: the open events, the rule a localization joins one by, and the
// per-frame step that takes a frame's (event, localization) pairs in order of distance.
// Linking.cpp runs it over runs of frames and joins the runs; see Linking.h for the definition.

#include <pinpoint/localizer.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "postprocess/FrameOrder.h"
#include "postprocess/Linking.h"
#include "postprocess/NeighborGrid.h"

namespace pinpoint::postprocess::linking {

inline float LateralPrecision(const LocalizationRow& r) { return std::max(r.crlbX, r.crlbY); }

// The default radius of an event and a localization: 4 standard deviations of their separation.
inline float PrecisionRadius(float eventPrecision, float rowPrecision) {
  return 4 * std::sqrt(eventPrecision * eventPrecision + rowPrecision * rowPrecision);
}

// An event's mean position so far: the sums of 1 / crlb^2 and of the weighted coordinates. The
// linking and the event's row both take them from here, so the row's position is the one the
// linking measured distances from.
struct MeanPosition {
  double wx = 0, wxX = 0, wy = 0, wyY = 0;

  void Add(const LocalizationRow& r) {
    const double wX = 1.0 / (double(r.crlbX) * r.crlbX), wY = 1.0 / (double(r.crlbY) * r.crlbY);
    wx += wX, wxX += wX * r.x, wy += wY, wyY += wY * r.y;
  }
  float X() const { return float(wxX / wx); }
  float Y() const { return float(wyY / wy); }
  // The larger lateral CRLB of the mean position.
  float Precision() const { return float(1 / std::sqrt(std::min(wx, wy))); }
};

// An event still open: all the linking needs of it. Closed events leave nothing behind but their
// localizations' links (each localization's predecessor in its event).
struct OpenEvent {
  MeanPosition mean;
  float x = 0, y = 0, precision = 0;  // of mean, kept for the queries
  int32_t lastFrame = 0, lastPosition = 0;
  // The position that started the event. It orders events as their creation does, so ties
  // between equal distances fall the same way whichever run of frames an event was made in.
  int32_t creator = 0;
  // For a join (see Join): an event carried over from the runs before, and the event of the
  // run's linking on its own that it continues as (-1: none yet, -2: none).
  bool carried = false, differs = false;
  int32_t alias = -1;

  // withPrecision: for the radius from the precision (else precision is left as it is).
  void Add(const LocalizationRow& r, int32_t position, bool withPrecision = true) {
    mean.Add(r);
    x = mean.X(), y = mean.Y();
    if (withPrecision) precision = mean.Precision();
    lastFrame = r.frame, lastPosition = position;
  }
};

// Per position, what a linking decides: the previous localization of its event (-1: it starts
// an event), and of the other events that had it within reach the smallest squared distance (its
// rival; infinity: none), which a pair of the event that took it had to beat in the order of the
// pairs.
struct PositionLinks {
  int32_t* previous;
  float* rival;
};

// The linking of frames in order, from a given set of open events.
class FrameLinker {
 public:
  FrameLinker(const FrameOrder& table, const LinkRule& rule) : table_(table), rule_(rule) {}

  std::vector<OpenEvent> active;  // events that took a localization in the last frames

  // Links the localizations of one frame; out points at the frame's first position.
  void Frame(size_t group, const PositionLinks& out);

  // After Frame: the event (index into active) that took the frame's m-th localization.
  int32_t Taker(int32_t m) const { return taker_[size_t(m)]; }

 private:
  struct Candidate {
    float d2;
    int32_t creator, member, event;
  };
  const FrameOrder& table_;
  LinkRule rule_;
  std::vector<float> fx_, fy_, precision_;
  std::vector<Candidate> candidates_;
  std::vector<int32_t> taker_;
  struct Nearest {
    float d2;
    int32_t event;
  };
  std::vector<Nearest> nearest_;  // per localization: the nearest event's pair
  std::vector<float> second_;     // and the squared distance of the next nearest
  CellSortedPoints grid_;
};

}  // namespace pinpoint::postprocess::linking
