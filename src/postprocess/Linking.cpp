#include "postprocess/Linking.h"

#include "core/ArgumentChecks.h"
#include "core/HostDispatch.h"
#include "postprocess/EventSums.h"
#include "postprocess/FrameLinker.h"
#include "postprocess/FrameOrder.h"
#include "postprocess/TableChecks.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace pinpoint::postprocess {
using namespace linking;
namespace {

// The events open after a group, of those a linking holds.
std::vector<OpenEvent> StillOpen(const std::vector<OpenEvent>& active, int lastFrame, const LinkRule& rule) {
  const int64_t oldest = int64_t(lastFrame) + 1 - (int64_t(rule.maxDark) + 1);
  std::vector<OpenEvent> open;
  for (const OpenEvent& e : active)
    if (e.lastFrame >= oldest) open.push_back(e), open.back().carried = false, open.back().alias = -1;
  return open;
}

// A run of frames, first linked on its own (as if no event were open before it), then joined to
// the runs before it: from its first frame the linking is redone with the events still open at
// that point, until both linkings agree (below); from there on the linking on its own is the
// linking of the table. The links of the positions before the agreement come from the redone
// linking; they are kept apart (redone*) until the joins are settled, then swapped into place.
struct Chunk {
  size_t firstGroup = 0, endGroup = 0;
  int32_t firstPosition = 0, endPosition = 0;
  std::vector<OpenEvent> aloneOpen;  // open after the last frame, linked on its own
  // After the join:
  int32_t agreedPosition = 0;
  size_t agreedGroup = 0;
  std::vector<int32_t> redonePrevious;   // positions [firstPosition, agreedPosition)
  std::vector<float> redoneRival;
  std::vector<OpenEvent> openAtEnd;
  bool endsAsAlone = true;   // openAtEnd is aloneOpen
  bool unresolved = false;   // a join given up after maxGroups frames without agreement
  bool swapped = false;      // the redone links are in the table's arrays (the own ones here)
  bool fromOwnOpen = false;  // joined from the events the run before leaves open on its own
  bool fromExact = false;    // joined from the exact events open before it
  // Events carried into the run that were still open at an agreement reached only by taking
  // them as continued by an event of the linking on its own: the position starting that event.
  // Their later frames were linked with that event's mean in place of theirs (checked later).
  std::vector<int32_t> continued;
};

// An array of n values left uninitialised (every entry is written before it is read): no pass
// of zeros over megabytes that are overwritten anyway.
template <typename T>
class Array {
 public:
  void resize(size_t n) { data_.reset(new T[n]); }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  T* begin() { return data_.get(); }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  std::unique_ptr<T[]> data_;
};

struct Links {
  Array<int32_t> previous;
  Array<float> rival;
  PositionLinks At(int32_t p) { return {previous.data() + p, rival.data() + p}; }
};

// Links the chunk's frames with no event open before them.
void LinkAlone(const FrameOrder& table, const LinkRule& rule, Chunk& c, Links& links) {
  FrameLinker linker(table, rule);
  for (size_t g = c.firstGroup; g < c.endGroup; ++g) linker.Frame(g, links.At(table.groupStart[g]));
  c.aloneOpen = StillOpen(linker.active, table.Frame(c.endGroup - 1), rule);
}

// Joins chunk c to the linking before it, which leaves `open` events. The redone linking and the
// chunk's own agree before a frame when no localization of the last maxDark + 1 frames was
// linked differently by them, and every event the redone linking holds open there holds the
// localizations of one event of the own linking (and that one no others). An event carried
// over from before always differs (its earlier localizations are not in the own linking); with
// `continuations`, once `relaxAfter` frames are redone, a carried event whose localizations in
// this run are those of one own event counts as agreeing too: from there on the own linking
// links that event from its own mean, not the carried one's, which FirstUnsure verifies (not
// before group exactThrough + 1, when given). Reads only the chunk's own positions of the
// table's arrays and writes only the chunk, so the joins of all chunks may run side by side
// from guessed open events, and again in order where a guess was wrong.
void Join(const FrameOrder& table, const LinkRule& rule, Chunk& c, const std::vector<OpenEvent>& open,
          const Links& own, bool continuations, size_t maxGroups = SIZE_MAX, size_t exactThrough = 0) {
  const int firstFrame = table.Frame(c.firstGroup);
  const int64_t window = int64_t(rule.maxDark) + 1;
  const size_t relaxAfter = 4 * size_t(window) + 16;
  c.redonePrevious.clear(), c.redoneRival.clear(), c.openAtEnd.clear(), c.continued.clear();
  c.unresolved = false, c.endsAsAlone = true;
  c.agreedPosition = c.firstPosition, c.agreedGroup = c.firstGroup;
  FrameLinker redo(table, rule);
  for (const OpenEvent& o : open)
    if (o.lastFrame >= firstFrame - window) {
      OpenEvent& e = redo.active.emplace_back(o);
      e.carried = true, e.differs = true, e.alias = -1;
    }
  if (redo.active.empty()) {
    c.openAtEnd = c.aloneOpen;
    return;
  }
  const size_t rows = size_t(c.endPosition - c.firstPosition);
  std::vector<uint8_t> ownDiffers(rows, 0);  // by the own event's creator
  // The creator of a position's event in the own linking (whose links the table's arrays hold
  // during the joins): back along its chain, which stays in the chunk, the creators found kept.
  std::vector<int32_t> ownCreator(rows, -1), path;
  auto OwnCreator = [&](int32_t p) {
    int32_t q = p;
    while (ownCreator[size_t(q - c.firstPosition)] < 0 && own.previous[size_t(q)] >= 0)
      path.push_back(q), q = own.previous[size_t(q)];
    const int32_t found = ownCreator[size_t(q - c.firstPosition)] >= 0 ? ownCreator[size_t(q - c.firstPosition)] : q;
    ownCreator[size_t(q - c.firstPosition)] = found;
    for (int32_t r : path) ownCreator[size_t(r - c.firstPosition)] = found;
    path.clear();
    return found;
  };
  int64_t lastDifference = INT64_MIN;  // frame of the latest localization the linkings differ on
  int64_t lastCarried = INT64_MIN;     // frame of the latest localization of a carried event
  size_t agreedGroup = c.endGroup;
  bool relaxed = false;
  for (size_t g = c.firstGroup; g < c.endGroup; ++g) {
    if (g - c.firstGroup >= maxGroups) {
      c.unresolved = true;
      return;
    }
    if (g > c.firstGroup) {
      const int64_t oldest = int64_t(table.Frame(g)) - window;
      const bool relax = continuations && g - c.firstGroup >= relaxAfter && g > exactThrough;
      bool agree = lastDifference < oldest && (relax || lastCarried < oldest);
      bool usesContinuation = false;
      for (size_t k = 0; agree && k < redo.active.size(); ++k) {
        const OpenEvent& e = redo.active[k];
        if (e.lastFrame < oldest) continue;
        if (e.carried) {
          agree = relax && e.alias >= 0 && !ownDiffers[size_t(e.alias - c.firstPosition)];
          usesContinuation = true;
        } else {
          agree = !e.differs && !ownDiffers[size_t(OwnCreator(e.lastPosition) - c.firstPosition)];
        }
      }
      if (agree) {
        agreedGroup = g;
        relaxed = usesContinuation;
        break;
      }
    }
    const int32_t begin = table.groupStart[g], members = table.groupStart[g + 1] - begin;
    const size_t at = size_t(begin - c.firstPosition);
    c.redonePrevious.resize(at + size_t(members)), c.redoneRival.resize(at + size_t(members));
    redo.Frame(g, {c.redonePrevious.data() + at, c.redoneRival.data() + at});
    for (int32_t m = 0; m < members; ++m) {
      const int32_t p = begin + m;
      OpenEvent& e = redo.active[size_t(redo.Taker(m))];
      const int32_t mine = OwnCreator(p);
      if (e.carried) {
        lastCarried = table.Frame(g);
        // Its first localization here must start an own event, and the later ones join that.
        if (e.alias == -1) e.alias = mine == p ? p : -2;
        if (e.alias == mine) continue;
        e.alias = -2;
      } else if (e.creator == mine) {
        continue;
      }
      e.differs = true, ownDiffers[size_t(mine - c.firstPosition)] = 1;
      lastDifference = table.Frame(g);
    }
  }

  const bool agreed = agreedGroup < c.endGroup;
  c.endsAsAlone = agreed;
  c.agreedGroup = agreedGroup;
  c.agreedPosition = agreed ? table.groupStart[agreedGroup] : c.endPosition;
  if (agreed) {
    c.openAtEnd = c.aloneOpen;
    if (relaxed) {
      const int64_t oldest = int64_t(table.Frame(agreedGroup)) - window;
      for (const OpenEvent& e : redo.active)
        if (e.carried && e.lastFrame >= oldest) c.continued.push_back(e.alias);
    }
  } else {
    c.openAtEnd = StillOpen(redo.active, table.Frame(c.endGroup - 1), rule);
  }
}

// Swaps a chunk's redone links with the own ones in the table's arrays (and back).
void SwapRedone(Chunk& c, Links& links) {
  std::swap_ranges(c.redonePrevious.begin(), c.redonePrevious.end(), links.previous.begin() + c.firstPosition);
  std::swap_ranges(c.redoneRival.begin(), c.redoneRival.end(), links.rival.begin() + c.firstPosition);
  c.swapped = !c.swapped;
}

}  // namespace

struct EventLinking::State {
  FrameOrder table;
  LinkRule rule;
  std::vector<Chunk> chunks;
  Links links;
  Array<int32_t> next;               // per position: the next localization of its event, or -1
  std::vector<int32_t> blockEvents;  // per block of positions: the first event starting in it

  // Checks the rows (the weights need the CRLBs in every case) as it orders them.
  State(const LocalizationRow* rows, int numRows, const LinkRule& r) : table(rows, numRows, true), rule(r) {}

  void JoinAll();
  void JoinFrom(size_t k);
  size_t FirstUnsure(size_t fromChunk);
  void Chain();
  std::vector<OpenEvent> Exact(const std::vector<OpenEvent>& open) const;

  // The exact mean of a continued event where it enters a run, as FirstUnsure's walk saw it:
  // by the event's last localization before the run. Saves walking the event again from its
  // first localization (a fiducial's are all the table's frames).
  struct Entry {
    MeanPosition mean;
    int64_t lastFrame = INT64_MIN;
    int32_t first = 0;
    size_t chunk = 0;
  };
  std::unordered_map<int32_t, Entry> entries;
  Entry Through(int32_t last) const;
};

// The exact mean of the event of position `last` over its localizations up to that one: back
// along the chain to the nearest entry (or the first localization), then forward.
EventLinking::State::Entry EventLinking::State::Through(int32_t last) const {
  std::vector<int32_t> path;
  Entry e;
  for (int32_t q = last;; q = links.previous[size_t(q)]) {
    const auto known = entries.find(q);
    if (known != entries.end()) {
      e = known->second;
      break;
    }
    path.push_back(q);
    if (links.previous[size_t(q)] < 0) {
      e.first = q;
      break;
    }
  }
  for (auto q = path.rbegin(); q != path.rend(); ++q) e.mean.Add(table.At(*q)), e.lastFrame = table.At(*q).frame;
  return e;
}

// The joins side by side, each from the events the run before leaves open when linked on its
// own: what it leaves when its own join agrees (the usual case, a few frames into the run). A
// join that has not agreed after speculativeGroups frames is left to the pass in order (JoinFrom).
void EventLinking::State::JoinAll() {
  const size_t speculativeGroups = 8 * (size_t(rule.maxDark) + 1) + 32;
  detail::HostParallelFor(int(chunks.size()), [&](size_t k) {
    Join(table, rule, chunks[k], k == 0 ? std::vector<OpenEvent>{} : chunks[k - 1].aloneOpen, links, true,
         speculativeGroups);
    chunks[k].fromOwnOpen = true;
  });
  JoinFrom(1);
}

// In order from chunk k: a join stands where it started from the events the run before leaves
// open when linked on its own and the run before ended so; elsewhere it is redone from the open
// events the run before really leaves. Then the redone links are swapped in.
void EventLinking::State::JoinFrom(size_t k) {
  for (; k < chunks.size(); ++k) {
    Chunk& c = chunks[k];
    const Chunk& before = chunks[k - 1];
    if (before.endsAsAlone && c.fromOwnOpen && !c.unresolved) continue;
    Join(table, rule, c, before.openAtEnd, links, true);
    c.fromOwnOpen = before.endsAsAlone;
  }
  detail::ParallelFor(chunks.size(), [&](size_t j) {
    if (!chunks[j].swapped) SwapRedone(chunks[j], links);
  });
}

// The events' chains (each position's successor) and the events' numbers (in order of their
// first positions) from the predecessors.
void EventLinking::State::Chain() {
  const int32_t numRows = table.groupStart.back();
  next.resize(size_t(numRows));
  const size_t blocks = (size_t(numRows) + kBlockRows - 1) / kBlockRows;
  blockEvents.assign(blocks + 1, 0);
  detail::ParallelFor(blocks, [&](size_t b) {
    const int32_t begin = int32_t(b) * kBlockRows, end = std::min<int32_t>(numRows, begin + kBlockRows);
    std::fill(next.data() + begin, next.data() + end, -1);
  });
  detail::ParallelFor(blocks, [&](size_t b) {
    const int32_t begin = int32_t(b) * kBlockRows, end = std::min<int32_t>(numRows, begin + kBlockRows);
    int32_t starts = 0;
    for (int32_t p = begin; p < end; ++p) {
      const int32_t before = links.previous[size_t(p)];
      if (before < 0) ++starts;
      else next[size_t(before)] = p;
    }
    blockEvents[b + 1] = starts;
  });
  std::partial_sum(blockEvents.begin(), blockEvents.end(), blockEvents.begin());
}

// Open events as the linking in order holds them: the mean of each from all its localizations
// (from the chains) and its first as the creator.
std::vector<OpenEvent> EventLinking::State::Exact(const std::vector<OpenEvent>& open) const {
  std::vector<OpenEvent> exact;
  for (const OpenEvent& o : open) {
    const Entry known = Through(o.lastPosition);
    OpenEvent& e = exact.emplace_back();
    e.mean = known.mean, e.creator = known.first;
    e.x = e.mean.X(), e.y = e.mean.Y(), e.precision = e.mean.Precision();
    e.lastFrame = int32_t(known.lastFrame), e.lastPosition = o.lastPosition;
  }
  return exact;
}

// An event carried over a seam and continued there by an event of the run's own linking was
// linked from that event's mean from the agreement on, not from its own (in later runs too, while
// it is carried on so). The linking is the same as from its own mean when in every frame it was
// open from then on, the localizations within reach of its own mean are exactly the one it took
// (none when it took none), and its pair with that one is nearer than any other event's with it
// (its rival): its pair then comes first of all pairs with that localization and takes it, as
// the stand-in's did, whose other pairs changed nothing (their localizations or the stand-in
// were taken already). Checks that for each such event, walking its localizations for its true
// mean up to a run that took it over from exact events (fromExact). Returns the first group
// where the check fails, or the group count.
size_t EventLinking::State::FirstUnsure(size_t fromChunk) {
  struct Check {
    size_t group;
    float x, y, precision;
    int32_t taken;
  };
  std::vector<Check> checks;
  const int32_t numRows = table.groupStart.back();
  const size_t groups = table.groupStart.size() - 1;
  const int64_t window = int64_t(rule.maxDark) + 1;
  std::vector<uint8_t> visited;  // localizations of events walked already
  for (size_t k = fromChunk; k < chunks.size(); ++k)
    for (int32_t start : chunks[k].continued) {
      const Chunk& c = chunks[k];
      if (visited.empty()) visited.assign(size_t(numRows), 0);
      if (visited[size_t(start)]) continue;
      // The event's mean where it enters the run (start is its first localization there), up
      // to the agreement, then frame by frame while it is open.
      int32_t last = links.previous[size_t(start)], p = start;
      const Entry known = Through(last);
      MeanPosition mean = known.mean;
      int64_t lastFrame = known.lastFrame;
      const int32_t first = known.first;
      for (; p >= 0 && p < table.groupStart[c.agreedGroup]; p = next[size_t(p)]) {
        mean.Add(table.At(p));
        lastFrame = table.At(p).frame, last = p;
      }
      for (size_t g = c.agreedGroup, j = k + 1; g < groups; ++g) {
        if (j < chunks.size() && g == chunks[j].firstGroup) {
          entries[last] = {mean, lastFrame, first, j};
          if (chunks[j++].fromExact) break;
        }
        const int frame = table.Frame(g);
        if (frame - lastFrame > window) break;
        const bool takes = p >= 0 && table.At(p).frame == frame;
        checks.push_back({g, mean.X(), mean.Y(), mean.Precision(), takes ? p : -1});
        if (takes) {
          visited[size_t(p)] = 1;
          mean.Add(table.At(p));
          lastFrame = frame, last = p;
          p = next[size_t(p)];
        }
      }
    }
  constexpr size_t kChecksPerBlock = 256;
  const size_t blocks = (checks.size() + kChecksPerBlock - 1) / kChecksPerBlock;
  std::vector<size_t> firstFailure(blocks, groups);
  detail::ParallelFor(blocks, [&](size_t b) {
    for (size_t i = b * kChecksPerBlock; i < std::min(checks.size(), (b + 1) * kChecksPerBlock); ++i) {
      const Check& k = checks[i];
      bool fails = false;
      const float eventPrecision = rule.radius > 0 ? 0 : k.precision;
      for (int32_t q = table.groupStart[k.group]; q < table.groupStart[k.group + 1] && !fails; ++q) {
        const LocalizationRow& r = table.At(q);
        const float dx = r.x - k.x, dy = r.y - k.y, d2 = dx * dx + dy * dy;
        const float radius = rule.radius > 0 ? rule.radius : PrecisionRadius(eventPrecision, LateralPrecision(r));
        // Its pair must come before every rival's (ties would go by the creators: not taken).
        fails = q == k.taken ? !(d2 <= radius * radius && d2 < links.rival[size_t(q)]) : d2 <= radius * radius;
      }
      if (fails) firstFailure[b] = std::min(firstFailure[b], k.group);
    }
  });
  return blocks == 0 ? groups : *std::min_element(firstFailure.begin(), firstFailure.end());
}

EventLinking::EventLinking(const LocalizationRow* rows, int numRows, const LinkRule& rule, int chunkRows) {
  RequireNonNegativeFinite(rule.radius, "radius");
  RequireNotNegative(rule.maxDark, "maxDark");
  RequireRows(rows, numRows, 0, "linking");
  // Automatic: runs of frames enough for every thread a few times over, each long enough that
  // the rework where they meet (a few frames) stays small against it.
  if (chunkRows < 0) chunkRows = std::max(1 << 13, numRows / (4 * detail::PoolConcurrency()) + 1);
  state_ = std::make_unique<State>(rows, numRows, rule);
  State& s = *state_;
  const FrameOrder& table = s.table;
  const size_t groups = table.groupStart.size() - 1;
  for (size_t g = 0; g < groups;) {
    Chunk& c = s.chunks.emplace_back();
    c.firstGroup = g, c.firstPosition = table.groupStart[g];
    while (g < groups && (chunkRows == 0 || table.groupStart[g] - c.firstPosition < chunkRows)) ++g;
    c.endGroup = g, c.endPosition = table.groupStart[g];
    c.agreedPosition = c.firstPosition, c.agreedGroup = c.firstGroup;
  }
  s.links.previous.resize(size_t(numRows));
  s.links.rival.resize(size_t(numRows));
  detail::HostParallelFor(int(s.chunks.size()), [&](size_t k) { LinkAlone(table, rule, s.chunks[k], s.links); });
  s.JoinAll();
  s.Chain();
  // Where a continued event's check fails, the frames before are linked as in order: the run
  // holding that frame is joined again from the exact events open before it, taking none as
  // continued up to that frame, and the runs after it are joined on from there. The runs before
  // it stand as they are, and so do the checks of their continued events (each stops at the
  // first run joined from exact events); the next failure, if any, lies later.
  for (size_t unsure = s.FirstUnsure(0); unsure < groups;) {
    size_t k = 1;
    while (k + 1 < s.chunks.size() && s.chunks[k + 1].firstGroup <= unsure) ++k;
    for (size_t j = k; j < s.chunks.size(); ++j)
      if (s.chunks[j].swapped) SwapRedone(s.chunks[j], s.links);
    Chunk& c = s.chunks[k];
    Join(table, rule, c, s.Exact(s.chunks[k - 1].openAtEnd), s.links, true, SIZE_MAX, unsure);
    c.fromOwnOpen = false, c.fromExact = true;
    for (auto e = s.entries.begin(); e != s.entries.end();)
      e = e->second.chunk > k ? s.entries.erase(e) : std::next(e);
    s.JoinFrom(k + 1);
    s.Chain();
    unsure = s.FirstUnsure(k);
  }
}

EventLinking::~EventLinking() = default;

int EventLinking::Events() const { return state_->blockEvents.empty() ? 0 : state_->blockEvents.back(); }

void EventLinking::Write(LocalizationRow* events, int32_t* lengths, int32_t* counts,
                         int32_t* eventOfRow) const {
  const State& s = *state_;
  const int32_t numRows = s.table.groupStart.back();
  const size_t blocks = s.blockEvents.size() - 1;
  // Each block of positions sums the events that start in it, reading its rows in order with
  // the sums of the events open at the moment in a few slots; an event still open at the block's
  // end is followed along its chain. Either way an event's localizations are added in frame order.
  detail::ParallelFor(blocks, [&](size_t b) {
    const int32_t begin = int32_t(b) * kBlockRows, end = std::min<int32_t>(numRows, begin + kBlockRows);
    struct Slot {
      EventSums sums;
      int32_t id, first, last;
    };
    std::vector<Slot> slots;
    std::vector<int32_t> unused, slotAt(size_t(end - begin));
    int32_t id = s.blockEvents[b];
    auto finish = [&](const Slot& slot) {
      events[slot.id] = slot.sums.Row(s.table.At(slot.first));
      lengths[slot.id] = slot.sums.lastFrame - slot.sums.firstFrame + 1;
      counts[slot.id] = slot.sums.count;
    };
    auto add = [&](Slot& slot, int32_t q) {
      const int32_t row = s.table.RowOf(q);
      slot.sums.Add(s.table.rows[row]);
      slot.last = q;
      if (eventOfRow) eventOfRow[row] = slot.id;
    };
    for (int32_t q = begin; q < end; ++q) {
      const int32_t before = s.links.previous[size_t(q)];
      int32_t k;
      if (before < 0) {
        if (unused.empty()) unused.push_back(int32_t(slots.size())), slots.emplace_back();
        k = unused.back();
        unused.pop_back();
        Slot& slot = slots[size_t(k)];
        slot.sums.Clear();  // in place: a zeroed copy assigned in would stall on its stores
        slot.id = id++, slot.first = q, slot.last = q;
      } else {
        k = before >= begin ? slotAt[size_t(before - begin)] : -1;
      }
      slotAt[size_t(q - begin)] = k;
      if (k < 0) continue;  // started in an earlier block, which follows it
      add(slots[size_t(k)], q);
      if (s.next[size_t(q)] < 0) finish(slots[size_t(k)]), unused.push_back(k);
    }
    std::vector<char> open(slots.size(), 1);
    for (int32_t k : unused) open[size_t(k)] = 0;
    for (size_t k = 0; k < slots.size(); ++k) {
      if (!open[k]) continue;
      Slot& slot = slots[k];
      for (int32_t q = s.next[size_t(slot.last)]; q >= 0; q = s.next[size_t(q)]) add(slot, q);
      finish(slot);
    }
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
