#include "postprocess/Linking.h"

#include "core/ArgumentChecks.h"
#include "postprocess/NeighborGrid.h"
#include "postprocess/TableChecks.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>

namespace pinpoint::postprocess {
namespace {

// The sums an event's row is made from.
struct EventSums {
  double wx = 0, wxX = 0, wy = 0, wyY = 0, wz = 0, wzZ = 0, z = 0;
  double photons = 0, crlbPhotons2 = 0, bg = 0, crlbBg2 = 0, sigmaX = 0, sigmaY = 0, logLikelihood = 0;
  bool zWeighted = true;
  int count = 0, firstFrame = 0, lastFrame = 0;
  LocalizationRow first{}, worst{};

  void Add(const LocalizationRow& r) {
    if (count == 0) first = worst = r, firstFrame = r.frame;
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
    worst.iterations = std::max(worst.iterations, r.iterations);
    worst.score = std::max(worst.score, r.score);
    worst.status = std::max(worst.status, r.status);
  }
  float X() const { return float(wxX / wx); }
  float Y() const { return float(wyY / wy); }
  // The larger lateral CRLB of the event's mean position.
  float Precision() const { return float(1 / std::sqrt(std::min(wx, wy))); }

  LocalizationRow Row() const {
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
    r.iterations = worst.iterations, r.score = worst.score, r.status = worst.status;
    return r;
  }
};

float LateralPrecision(const LocalizationRow& r) { return std::max(r.crlbX, r.crlbY); }

// The default radius of an event and a localization: 4 standard deviations of their separation.
float PrecisionRadius(float eventPrecision, float rowPrecision) {
  return 4 * std::sqrt(eventPrecision * eventPrecision + rowPrecision * rowPrecision);
}

}  // namespace

LinkedEvents LinkEvents(const LocalizationRow* rows, int numRows, const LinkRule& rule) {
  RequireNonNegativeFinite(rule.radius, "radius");
  RequireNotNegative(rule.maxDark, "maxDark");
  RequireRows(rows, numRows, 0, "linking");
  RequireFinitePositions(rows, numRows);
  RequireLateralPrecision(rows, numRows);

  std::vector<int32_t> order(static_cast<size_t>(numRows));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t a, int32_t b) { return rows[a].frame < rows[b].frame; });

  std::vector<EventSums> events;
  std::vector<int32_t> eventOfRow(static_cast<size_t>(numRows), -1), active;
  std::vector<float> fx, fy;
  std::vector<std::tuple<float, int32_t, int32_t>> candidates;  // (d^2, event, frame member)
  for (size_t begin = 0; begin < order.size();) {
    const int frame = rows[order[begin]].frame;
    size_t end = begin;
    while (end < order.size() && rows[order[end]].frame == frame) ++end;
    const int32_t members = int32_t(end - begin);

    // Events that may still take a localization in this frame.
    active.erase(std::remove_if(active.begin(), active.end(),
                                [&](int32_t e) { return frame - events[e].lastFrame > rule.maxDark + 1; }),
                 active.end());
    fx.resize(members), fy.resize(members);
    float widest = 0;
    for (int32_t m = 0; m < members; ++m) {
      const LocalizationRow& r = rows[order[begin + m]];
      fx[m] = r.x, fy[m] = r.y, widest = std::max(widest, LateralPrecision(r));
    }
    candidates.clear();
    if (!active.empty()) {
      const NeighborGrid grid(fx, fy, rule.radius > 0 ? rule.radius : 4 * widest);
      for (int32_t e : active) {
        const EventSums& ev = events[e];
        const float reach = rule.radius > 0 ? rule.radius : PrecisionRadius(ev.Precision(), widest);
        grid.ForEachWithin(ev.X(), ev.Y(), reach, [&](int32_t m, float d2) {
          const float r = rule.radius > 0
                              ? rule.radius
                              : PrecisionRadius(ev.Precision(), LateralPrecision(rows[order[begin + m]]));
          if (d2 <= r * r) candidates.emplace_back(d2, e, m);
        });
      }
      std::sort(candidates.begin(), candidates.end());
    }
    for (const auto& [d2, e, m] : candidates) {
      const int32_t row = order[begin + m];
      // An event that took a localization of this frame has this frame as its last.
      if (events[e].lastFrame == frame || eventOfRow[row] >= 0) continue;
      eventOfRow[row] = e;
      events[e].Add(rows[row]);
    }
    for (int32_t m = 0; m < members; ++m) {
      const int32_t row = order[begin + m];
      if (eventOfRow[row] >= 0) continue;
      eventOfRow[row] = int32_t(events.size());
      active.push_back(int32_t(events.size()));
      events.emplace_back().Add(rows[row]);
    }
    begin = end;
  }

  LinkedEvents out;
  out.eventOfRow = std::move(eventOfRow);
  out.rows.reserve(events.size());
  for (const EventSums& e : events) {
    out.rows.push_back(e.Row());
    out.length.push_back(e.lastFrame - e.firstFrame + 1);
    out.count.push_back(e.count);
  }
  return out;
}

}  // namespace pinpoint::postprocess
