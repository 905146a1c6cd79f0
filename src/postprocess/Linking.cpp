#include "postprocess/Linking.h"

#include "core/ArgumentChecks.h"
#include "core/WorkerPool.h"
#include "postprocess/FrameOrder.h"
#include "postprocess/NeighborGrid.h"
#include "postprocess/TableChecks.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <exception>
#include <numeric>
#include <utility>

namespace pinpoint::postprocess {
namespace {

// The sums an event's row is made from. Positions index the localizations in frame order.
struct EventSums {
  double wx = 0, wxX = 0, wy = 0, wyY = 0, wz = 0, wzZ = 0, z = 0;
  double photons = 0, crlbPhotons2 = 0, bg = 0, crlbBg2 = 0, sigmaX = 0, sigmaY = 0, logLikelihood = 0;
  int32_t firstPosition = 0, count = 0, firstFrame = 0, lastFrame = 0;
  int32_t iterations = 0, status = 0;
  float score = 0;
  bool zWeighted = true;

  void Add(const LocalizationRow& r, int32_t position) {
    if (count == 0) {
      firstPosition = position, firstFrame = r.frame;
      iterations = r.iterations, score = r.score, status = r.status;
    }
    ++count;
    lastFrame = r.frame;
    const double wX = 1.0 / (double(r.crlbX) * r.crlbX), wY = 1.0 / (double(r.crlbY) * r.crlbY);
    wx += wX, wxX += wX * r.x, wy += wY, wyY += wY * r.y;
    zWeighted = zWeighted && r.crlbZ > 0 && std::isfinite(r.crlbZ);
    if (zWeighted) {
      const double wZ = 1.0 / (double(r.crlbZ) * r.crlbZ);
      wz += wZ, wzZ += wZ * r.z;
    }
    z += r.z;
    photons += r.photons, crlbPhotons2 += double(r.crlbPhotons) * r.crlbPhotons;
    bg += r.bg, crlbBg2 += double(r.crlbBg) * r.crlbBg;
    sigmaX += r.sigmaX, sigmaY += r.sigmaY, logLikelihood += r.logLikelihood;
    iterations = std::max(iterations, r.iterations);
    score = std::max(score, r.score);
    status = std::max(status, r.status);
  }
  float X() const { return float(wxX / wx); }
  float Y() const { return float(wyY / wy); }
  // The larger lateral CRLB of the event's mean position.
  float Precision() const { return float(1 / std::sqrt(std::min(wx, wy))); }

  LocalizationRow Row(const LocalizationRow& first) const {
    LocalizationRow r = first;
    const double n = count;
    r.x = X(), r.y = Y();
    r.z = float(zWeighted ? wzZ / wz : z / n);
    r.crlbX = float(1 / std::sqrt(wx)), r.crlbY = float(1 / std::sqrt(wy));
    r.crlbZ = zWeighted ? float(1 / std::sqrt(wz)) : 0.0f;
    r.photons = float(photons), r.crlbPhotons = float(std::sqrt(crlbPhotons2));
    r.bg = float(bg / n), r.crlbBg = float(std::sqrt(crlbBg2) / n);
    r.sigmaX = float(sigmaX / n), r.sigmaY = float(sigmaY / n);
    r.logLikelihood = float(logLikelihood);
    r.iterations = iterations, r.score = score, r.status = status;
    return r;
  }
};

float LateralPrecision(const LocalizationRow& r) { return std::max(r.crlbX, r.crlbY); }

// The default radius of an event and a localization: 4 standard deviations of their separation.
float PrecisionRadius(float eventPrecision, float rowPrecision) {
  return 4 * std::sqrt(eventPrecision * eventPrecision + rowPrecision * rowPrecision);
}

// The linking of frames in order, from a given set of open events. Events are known by the
// position of the localization that started them: it orders them as their creation does, so ties
// between equal distances fall the same way whichever run of frames an event was made in.
class Linker {
 public:
  Linker(const FrameOrder& table, const LinkRule& rule, int32_t firstPosition, int32_t* assigned)
      : table_(table), rule_(rule), base_(firstPosition), assigned_(assigned) {}

  std::vector<EventSums> events;
  std::vector<int32_t> creator;       // position that started each event
  std::vector<int32_t> lastPosition;  // of each event's latest localization
  std::vector<int32_t> active;        // events that took a localization in the last frames

  // An event of earlier frames, still open.
  void Open(const EventSums& e, int32_t creatorPosition, int32_t latest) {
    active.push_back(int32_t(events.size()));
    events.push_back(e), creator.push_back(creatorPosition), lastPosition.push_back(latest);
  }
  // The event (index into events) of a position linked so far.
  int32_t EventAt(int32_t p) const { return assigned_[p - base_]; }

  // Links the localizations of one frame.
  void Frame(size_t group) {
    const int32_t begin = table_.groupStart[group], end = table_.groupStart[group + 1];
    const int32_t members = end - begin;
    const int frame = table_.Frame(group);
    const int64_t oldest = int64_t(frame) - rule_.maxDark - 1;
    active.erase(std::remove_if(active.begin(), active.end(),
                                [&](int32_t e) { return events[size_t(e)].lastFrame < oldest; }),
                 active.end());
    int32_t* assigned = assigned_ + (begin - base_);
    std::fill(assigned, assigned + members, -1);
    if (!active.empty()) {
      fx_.resize(size_t(members)), fy_.resize(size_t(members)), precision_.resize(size_t(members));
      float widest = 0;
      for (int32_t m = 0; m < members; ++m) {
        const LocalizationRow& r = table_.At(begin + m);
        fx_[size_t(m)] = r.x, fy_[size_t(m)] = r.y, precision_[size_t(m)] = LateralPrecision(r);
        widest = std::max(widest, precision_[size_t(m)]);
      }
      grid_.Build(fx_.data(), fy_.data(), members, rule_.radius > 0 ? rule_.radius : 4 * widest);
      candidates_.clear();
      for (int32_t e : active) {
        const EventSums& ev = events[size_t(e)];
        const float eventPrecision = rule_.radius > 0 ? 0 : ev.Precision();
        const float reach = rule_.radius > 0 ? rule_.radius : PrecisionRadius(eventPrecision, widest);
        grid_.ForEachWithin(ev.X(), ev.Y(), reach, [&](int32_t m, float d2) {
          const float r =
              rule_.radius > 0 ? rule_.radius : PrecisionRadius(eventPrecision, precision_[size_t(m)]);
          if (d2 <= r * r) candidates_.push_back({d2, creator[size_t(e)], m, e});
        });
      }
      std::sort(candidates_.begin(), candidates_.end(), [](const Candidate& a, const Candidate& b) {
        if (a.d2 != b.d2) return a.d2 < b.d2;
        if (a.creator != b.creator) return a.creator < b.creator;
        return a.member < b.member;
      });
      for (const Candidate& c : candidates_) {
        EventSums& ev = events[size_t(c.event)];
        // An event that took a localization of this frame has this frame as its last.
        if (ev.lastFrame == frame || assigned[c.member] >= 0) continue;
        assigned[c.member] = c.event;
        ev.Add(table_.At(begin + c.member), begin + c.member);
        lastPosition[size_t(c.event)] = begin + c.member;
      }
    }
    for (int32_t m = 0; m < members; ++m) {
      if (assigned[m] >= 0) continue;
      const int32_t e = int32_t(events.size());
      assigned[m] = e;
      active.push_back(e);
      events.emplace_back().Add(table_.At(begin + m), begin + m);
      creator.push_back(begin + m), lastPosition.push_back(begin + m);
    }
  }

 private:
  struct Candidate {
    float d2;
    int32_t creator, member, event;
  };
  const FrameOrder& table_;
  LinkRule rule_;
  int32_t base_;
  int32_t* assigned_;
  std::vector<float> fx_, fy_, precision_;
  std::vector<Candidate> candidates_;
  CellSortedPoints grid_;
};

// An event kept by a run of frames, where the next run may extend it.
struct OpenEvent {
  EventSums* sums;
  int32_t creator, lastPosition;
};

// A run of frames, first linked on its own (as if no event were open before it), then joined to
// the runs before it: from its first frame the linking is redone with the events still open at
// that point, until the open events of both linkings agree (same localizations each); from there
// on the linking on its own is the linking of the table.
struct Chunk {
  size_t firstGroup = 0, endGroup = 0;
  int32_t firstPosition = 0, endPosition = 0;
  std::vector<EventSums> alone;              // events of the linking on its own
  std::vector<int32_t> aloneCreator, aloneLast;
  std::vector<int32_t> aloneActive;          // events open after the last frame, and a few closed
  // After the join: the redone events started in this run and closed before the agreement, and of
  // the events on their own that started before it (positions < agreedPosition) only the ones
  // marked kept (those open at the agreement).
  std::vector<EventSums> redone;
  std::vector<int32_t> redoneCreator;
  int32_t agreedPosition = 0;
  std::vector<char> keptBeforeAgreement;  // per event on its own that started before agreedPosition
  std::vector<OpenEvent> openAtEnd;
  int32_t events = 0;  // after the join
  // The join's new sums of the events it took over from the runs before (applied once the join
  // stands), and whether the open events at the end are all the run's own events on their own.
  std::vector<std::pair<EventSums*, EventSums>> writeBack;
  bool endsAsAlone = true;
  bool unresolved = false;  // a join given up after maxGroups frames without agreement

  bool Kept(size_t e) const {
    return aloneCreator[e] >= agreedPosition || keptBeforeAgreement[e];
  }
};

// Links the chunk's frames with no event open before them; creatorOf[p]: the event's creator.
void LinkAlone(const FrameOrder& table, const LinkRule& rule, Chunk& c, int32_t* eventAt,
               int32_t* creatorOf) {
  Linker linker(table, rule, 0, eventAt);
  // Room for an event per localization: the events never move (no copies as they grow), and
  // the pages beyond those used are never touched.
  const size_t rows = size_t(c.endPosition - c.firstPosition);
  linker.events.reserve(rows), linker.creator.reserve(rows), linker.lastPosition.reserve(rows);
  for (size_t g = c.firstGroup; g < c.endGroup; ++g) linker.Frame(g);
  for (int32_t p = c.firstPosition; p < c.endPosition; ++p)
    creatorOf[p] = linker.creator[size_t(eventAt[p])];
  c.alone = std::move(linker.events);
  c.aloneCreator = std::move(linker.creator);
  c.aloneLast = std::move(linker.lastPosition);
  c.aloneActive = std::move(linker.active);
}

// The events a chunk's linking on its own leaves open after its last frame.
std::vector<OpenEvent> OpenAtEndAlone(const FrameOrder& table, const LinkRule& rule, Chunk& c) {
  const int64_t oldest = int64_t(table.Frame(c.endGroup - 1)) + 1 - (int64_t(rule.maxDark) + 1);
  std::vector<OpenEvent> open;
  for (int32_t e : c.aloneActive)
    if (c.alone[size_t(e)].lastFrame >= oldest)
      open.push_back({&c.alone[size_t(e)], c.aloneCreator[size_t(e)], c.aloneLast[size_t(e)]});
  return open;
}

// Joins chunk c to the linking before it, which leaves `open` events (empty: nothing to redo).
// Reads and writes only the chunk's own state and positions (the events it takes over are
// copied; their new sums wait in writeBack), so the joins of all chunks may run side by side
// from guessed open events, and again in order where a guess was wrong.
void Join(const FrameOrder& table, const LinkRule& rule, Chunk& c, const std::vector<OpenEvent>& open,
          const int32_t* eventAt, int32_t* creatorOf, size_t maxGroups = SIZE_MAX) {
  const int firstFrame = table.Frame(c.firstGroup);
  const int64_t window = int64_t(rule.maxDark) + 1;
  // A join again: undo the last one.
  for (int32_t p = c.firstPosition; p < c.agreedPosition; ++p)
    creatorOf[p] = c.aloneCreator[size_t(eventAt[p])];
  c.redone.clear(), c.redoneCreator.clear(), c.openAtEnd.clear(), c.writeBack.clear();
  std::vector<OpenEvent> carried;
  for (const OpenEvent& o : open)
    if (o.sums->lastFrame >= firstFrame - window) carried.push_back(o);
  c.agreedPosition = c.firstPosition;
  c.keptBeforeAgreement.clear();
  c.endsAsAlone = true;
  if (carried.empty()) {
    c.events = int32_t(c.alone.size());
    c.openAtEnd = OpenAtEndAlone(table, rule, c);
    return;
  }
  std::vector<int32_t> assigned(size_t(c.endPosition - c.firstPosition));
  Linker redo(table, rule, c.firstPosition, assigned.data());
  for (const OpenEvent& o : carried) redo.Open(*o.sums, o.creator, o.lastPosition);
  const size_t numCarried = carried.size();
  // Events whose localizations differ between the two linkings (the carried ones do by definition).
  std::vector<char> redoDiffers(numCarried, 1), aloneDiffers(c.alone.size(), 0);
  int64_t lastDifference = INT64_MIN;  // frame of the latest localization the linkings differ on
  size_t agreedGroup = c.endGroup;
  c.unresolved = false;
  for (size_t g = c.firstGroup; g < c.endGroup; ++g) {
    if (g - c.firstGroup >= maxGroups) {
      c.unresolved = true;
      return;
    }
    if (g > c.firstGroup) {
      const int64_t oldest = int64_t(table.Frame(g)) - window;
      bool agree = lastDifference < oldest;
      for (size_t k = 0; agree && k < redo.active.size(); ++k) {
        const int32_t e = redo.active[k];
        if (redo.events[size_t(e)].lastFrame < oldest) continue;
        agree = !redoDiffers[size_t(e)] && !aloneDiffers[size_t(eventAt[redo.lastPosition[size_t(e)]])];
      }
      if (agree) {
        agreedGroup = g;
        break;
      }
    }
    redo.Frame(g);
    redoDiffers.resize(redo.events.size(), 0);
    for (int32_t p = table.groupStart[g]; p < table.groupStart[g + 1]; ++p) {
      const int32_t e = redo.EventAt(p);
      if (redo.creator[size_t(e)] == creatorOf[p]) continue;
      redoDiffers[size_t(e)] = 1, aloneDiffers[size_t(eventAt[p])] = 1;
      lastDifference = table.Frame(g);
    }
  }

  for (size_t k = 0; k < numCarried; ++k) c.writeBack.emplace_back(carried[k].sums, redo.events[k]);
  const bool agreed = agreedGroup < c.endGroup;
  c.endsAsAlone = agreed;
  c.agreedPosition = agreed ? table.groupStart[agreedGroup] : c.endPosition;
  for (int32_t p = c.firstPosition; p < c.agreedPosition; ++p)
    creatorOf[p] = redo.creator[size_t(redo.EventAt(p))];
  // The events on their own that started before the agreement: a prefix of them.
  const size_t before = size_t(std::lower_bound(c.aloneCreator.begin(), c.aloneCreator.end(),
                                                c.agreedPosition) - c.aloneCreator.begin());
  c.keptBeforeAgreement.assign(before, 0);
  std::vector<char> openRedone(redo.events.size(), 0);
  if (agreed) {
    const int64_t oldest = int64_t(table.Frame(agreedGroup)) - window;
    for (int32_t e : redo.active)
      if (redo.events[size_t(e)].lastFrame >= oldest) {
        openRedone[size_t(e)] = 1;
        c.keptBeforeAgreement[size_t(eventAt[redo.lastPosition[size_t(e)]])] = 1;
      }
  }
  for (size_t e = numCarried; e < redo.events.size(); ++e)
    if (!openRedone[e]) c.redone.push_back(redo.events[e]), c.redoneCreator.push_back(redo.creator[e]);
  const int32_t kept = int32_t(c.alone.size() - before) +
                       int32_t(std::count(c.keptBeforeAgreement.begin(), c.keptBeforeAgreement.end(), 1));
  c.events = int32_t(c.redone.size()) + kept;

  const int64_t oldestAtEnd = int64_t(table.Frame(c.endGroup - 1)) + 1 - window;
  if (agreed) {
    for (int32_t e : c.aloneActive)
      if (c.Kept(size_t(e)) && c.alone[size_t(e)].lastFrame >= oldestAtEnd)
        c.openAtEnd.push_back({&c.alone[size_t(e)], c.aloneCreator[size_t(e)], c.aloneLast[size_t(e)]});
  } else {
    for (size_t k = 0; k < numCarried; ++k)
      if (redo.events[k].lastFrame >= oldestAtEnd)
        c.openAtEnd.push_back({carried[k].sums, carried[k].creator, redo.lastPosition[k]});
    // redone holds every event started here, in creation order.
    for (size_t e = 0, r = 0; e < redo.events.size(); ++e) {
      if (e < numCarried) continue;
      if (redo.events[e].lastFrame >= oldestAtEnd)
        c.openAtEnd.push_back({&c.redone[r], redo.creator[e], redo.lastPosition[e]});
      ++r;
    }
  }
}

// Runs any exceptions of parallel items out once all finished: the one of the lowest item.
template <typename F>
void ParallelForRethrow(size_t n, const F& f) {
  std::vector<std::exception_ptr> errors(n);
  detail::ParallelFor(n, [&](size_t i) {
    try {
      f(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  });
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace

struct EventLinking::State {
  FrameOrder table;
  std::vector<Chunk> chunks;
  std::vector<int32_t> creatorOf;   // per position: the position that started its event
  std::vector<int32_t> firstEvent;  // per chunk: its first event's number, then the event count

  State(const LocalizationRow* rows, int numRows) : table(rows, numRows) {}
};

EventLinking::EventLinking(const LocalizationRow* rows, int numRows, const LinkRule& rule, int chunkRows) {
  RequireNonNegativeFinite(rule.radius, "radius");
  RequireNotNegative(rule.maxDark, "maxDark");
  RequireRows(rows, numRows, 0, "linking");
  RequireTableRows(rows, numRows, true);
  // Automatic: runs of frames enough for every thread a few times over, each long enough that
  // the rework where they meet (a few frames) stays small against it.
  if (chunkRows < 0) chunkRows = std::max(1 << 13, numRows / (4 * detail::PoolConcurrency()) + 1);
  state_ = std::make_unique<State>(rows, numRows);
  State& s = *state_;
  const FrameOrder& table = s.table;
  const size_t groups = table.groupStart.size() - 1;
  for (size_t g = 0; g < groups;) {
    Chunk& c = s.chunks.emplace_back();
    c.firstGroup = g, c.firstPosition = table.groupStart[g];
    while (g < groups && (chunkRows == 0 || table.groupStart[g] - c.firstPosition < chunkRows)) ++g;
    c.endGroup = g, c.endPosition = table.groupStart[g];
    c.agreedPosition = c.firstPosition;
  }

  std::vector<int32_t> eventAt(static_cast<size_t>(numRows));
  s.creatorOf.resize(size_t(numRows));
  ParallelForRethrow(s.chunks.size(), [&](size_t k) {
    LinkAlone(table, rule, s.chunks[k], eventAt.data(), s.creatorOf.data());
  });
  // The joins side by side, each from the events the run before leaves open when linked on its
  // own: what it leaves when its own join agrees (the usual case, a few frames into the run).
  // A join that has not agreed after speculativeGroups frames is left to the pass in order (an
  // event open through whole runs, such as a fiducial's, keeps every join from agreeing: the
  // linking is then serial, and the guesses would only add to it).
  // Then in order: a join stands where the run before ended as linked on its own; elsewhere it
  // is redone from the open events the run before really leaves.
  const size_t speculativeGroups = 8 * (size_t(rule.maxDark) + 1) + 32;
  ParallelForRethrow(s.chunks.size(), [&](size_t k) {
    Join(table, rule, s.chunks[k], k == 0 ? std::vector<OpenEvent>{} : OpenAtEndAlone(table, rule, s.chunks[k - 1]),
         eventAt.data(), s.creatorOf.data(), speculativeGroups);
  });
  for (size_t k = 1; k < s.chunks.size(); ++k) {
    Chunk& c = s.chunks[k];
    if (!s.chunks[k - 1].endsAsAlone || c.unresolved)
      Join(table, rule, c, s.chunks[k - 1].openAtEnd, eventAt.data(), s.creatorOf.data());
    for (const auto& [target, sums] : c.writeBack) *target = sums;
  }
  // The events numbered in creation order: chunk after chunk, within one by creator.
  s.firstEvent.assign(s.chunks.size() + 1, 0);
  for (size_t k = 0; k < s.chunks.size(); ++k) s.firstEvent[k + 1] = s.firstEvent[k] + s.chunks[k].events;
}

EventLinking::~EventLinking() = default;

int EventLinking::Events() const { return state_->firstEvent.back(); }

void EventLinking::Write(LocalizationRow* events, int32_t* lengths, int32_t* counts,
                         int32_t* eventOfRow) const {
  const State& s = *state_;
  const int32_t numRows = s.table.groupStart.back();
  std::vector<int32_t> idOfCreator(eventOfRow ? static_cast<size_t>(numRows) : 0);
  detail::ParallelFor(s.chunks.size(), [&](size_t k) {
    const Chunk& c = s.chunks[k];
    size_t id = size_t(s.firstEvent[k]), r = 0, a = 0;
    auto emit = [&](const EventSums& e, int32_t creator) {
      events[id] = e.Row(s.table.At(e.firstPosition));
      lengths[id] = e.lastFrame - e.firstFrame + 1;
      counts[id] = e.count;
      if (eventOfRow) idOfCreator[size_t(creator)] = int32_t(id);
      ++id;
    };
    while (r < c.redone.size() || a < c.alone.size()) {
      if (a < c.alone.size() && !c.Kept(a)) {
        ++a;
        continue;
      }
      if (a == c.alone.size() || (r < c.redone.size() && c.redoneCreator[r] < c.aloneCreator[a]))
        emit(c.redone[r], c.redoneCreator[r]), ++r;
      else
        emit(c.alone[a], c.aloneCreator[a]), ++a;
    }
  });
  if (!eventOfRow) return;
  const size_t blocks = (size_t(numRows) + kBlockRows - 1) / kBlockRows;
  detail::ParallelFor(blocks, [&](size_t b) {
    const int32_t end = std::min<int32_t>(numRows, int32_t(b + 1) * kBlockRows);
    for (int32_t p = int32_t(b) * kBlockRows; p < end; ++p)
      eventOfRow[s.table.RowOf(p)] = idOfCreator[size_t(s.creatorOf[size_t(p)])];
  });
}

namespace {

LinkedEvents WrittenOut(const EventLinking& linking, int numRows) {
  LinkedEvents out;
  const size_t events = size_t(linking.Events());
  out.rows.resize(events), out.length.resize(events), out.count.resize(events);
  out.eventOfRow.resize(size_t(numRows));
  linking.Write(out.rows.data(), out.length.data(), out.count.data(), out.eventOfRow.data());
  return out;
}

}  // namespace

LinkedEvents LinkEventsInChunks(const LocalizationRow* rows, int numRows, const LinkRule& rule,
                                int chunkRows) {
  return WrittenOut(EventLinking(rows, numRows, rule, std::max(0, chunkRows)), numRows);
}

LinkedEvents LinkEvents(const LocalizationRow* rows, int numRows, const LinkRule& rule) {
  return WrittenOut(EventLinking(rows, numRows, rule), numRows);
}

}  // namespace pinpoint::postprocess
