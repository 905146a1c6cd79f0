/*
 * Assigns the localizations of one frame to the events still open and starts a new event for each
 * one left over. Open events query a grid of the frame's localizations, and the pairs found are
 * taken greedily, nearest first. Frames must come in ascending order, because active carries each
 * event's mean position and last frame from call to call.
 */
#include "postprocess/FrameLinker.h"

#include <limits>

namespace pinpoint::postprocess::linking {

void FrameLinker::Frame(size_t group, const PositionLinks& out) {
  const int32_t begin = table_.groupStart[group], end = table_.groupStart[group + 1];
  const int32_t members = end - begin;
  const int frame = table_.Frame(group);
  // With maxDark 2, frame 10 keeps events last seen in frame 7 (dark in 8 and 9) and drops those
  // of frame 6. The 64-bit type keeps a large maxDark from overflowing.
  const int64_t oldest = int64_t(frame) - rule_.maxDark - 1;
  active.erase(std::remove_if(active.begin(), active.end(),
                              [&](const OpenEvent& e) { return e.lastFrame < oldest; }),
               active.end());
  taker_.assign(size_t(members), -1);
  constexpr float kNone = std::numeric_limits<float>::infinity();
  std::fill(out.rival, out.rival + members, kNone);
  if (!active.empty()) {
    const bool fixed = rule_.radius > 0;
    fx_.resize(size_t(members)), fy_.resize(size_t(members));
    if (!fixed) precision_.resize(size_t(members));
    float widest = 0;
    for (int32_t m = 0; m < members; ++m) {
      const LocalizationRow& r = table_.At(begin + m);
      fx_[size_t(m)] = r.x, fy_[size_t(m)] = r.y;
      if (!fixed) precision_[size_t(m)] = LateralPrecision(r), widest = std::max(widest, precision_[size_t(m)]);
    }
    grid_.Build(fx_.data(), fy_.data(), members, fixed ? rule_.radius : 4 * widest);
    candidates_.clear();
    nearest_.assign(size_t(members), {kNone, -1}), second_.assign(size_t(members), kNone);
    // Whether some event or localization has more than one partner: else every pair is taken,
    // in whatever order.
    bool choices = false;
    for (size_t e = 0; e < active.size(); ++e) {
      const OpenEvent& ev = active[e];
      const float eventPrecision = fixed ? 0 : ev.precision;
      // The query uses the frame's worst precision so that no partner is missed; the callback then
      // applies the radius of the actual pair.
      const float reach = fixed ? rule_.radius : PrecisionRadius(eventPrecision, widest);
      const size_t before = candidates_.size();
      grid_.ForEachWithin(ev.x, ev.y, reach, [&](int32_t m, float d2) {
        const float r = fixed ? rule_.radius : PrecisionRadius(eventPrecision, precision_[size_t(m)]);
        if (d2 > r * r) return;
        candidates_.push_back({d2, ev.creator, m, int32_t(e)});
        // A second event within reach: a choice (taker_ marks the first).
        if (taker_[size_t(m)] != -1) choices = true;
        taker_[size_t(m)] = -2;
        Nearest& n = nearest_[size_t(m)];
        if (d2 < n.d2) second_[size_t(m)] = n.d2, n = {d2, int32_t(e)};
        else second_[size_t(m)] = std::min(second_[size_t(m)], d2);
      });
      choices = choices || candidates_.size() > before + 1;
    }
    std::fill(taker_.begin(), taker_.end(), -1);
    if (choices)
      std::sort(candidates_.begin(), candidates_.end(), [](const Candidate& a, const Candidate& b) {
        // Ties fall to the older creator and then the lower member, so the result does not depend
        // on the grid's visiting order.
        if (a.d2 != b.d2) return a.d2 < b.d2;
        if (a.creator != b.creator) return a.creator < b.creator;
        return a.member < b.member;
      });
    for (const Candidate& c : candidates_) {
      OpenEvent& ev = active[size_t(c.event)];
      // An event that took a localization of this frame has this frame as its last.
      if (ev.lastFrame == frame || taker_[size_t(c.member)] >= 0) continue;
      taker_[size_t(c.member)] = c.event;
      const Nearest& n = nearest_[size_t(c.member)];
      // Events at squared distances 1 and 4: if the nearer took the localization its rival is 4,
      // if the farther did it is 1.
      out.rival[c.member] = n.event == c.event ? second_[size_t(c.member)] : n.d2;
      // Must precede Add, which overwrites lastPosition. The moved mean does not affect this
      // frame, whose distances are already measured.
      out.previous[c.member] = ev.lastPosition;
      ev.Add(table_.At(begin + c.member), begin + c.member, rule_.radius == 0);
    }
  }
  for (int32_t m = 0; m < members; ++m) {
    if (taker_[size_t(m)] >= 0) continue;
    // The size before emplace_back is the index the new event gets.
    taker_[size_t(m)] = int32_t(active.size());
    out.previous[m] = -1;
    OpenEvent& e = active.emplace_back();
    e.creator = begin + m;
    e.Add(table_.At(begin + m), begin + m, rule_.radius == 0);
  }
}

}  // namespace pinpoint::postprocess::linking
