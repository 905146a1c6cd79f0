// Linking: the events of simulated blinking recovered, the merged row of a hand-made event, the dark
// gap rule, the greedy choice between competing partners, and bad input.

#include "postprocess/Linking.h"
#include "SimulatedTables.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

namespace pinpoint::postprocess {
namespace {

using testing::Row;

TEST(Linking, RecoversTheSimulatedEventsWithinTwoPercent) {
  // 400 emitters on a 200 px field (mean spacing ~10 px against a radius of 3 x 0.1 px); on-periods
  // of 4 frames on average, dark gaps of at least 3 frames: linking with maxDark 1 must neither
  // split an on-period nor join two.
  const auto table = testing::SimulateBlinking(testing::RandomSites(400, 200, 7), 2000, 4, 3, 0.1f, 11);
  const LinkedEvents linked = LinkEvents(table.rows.data(), int(table.rows.size()), {0, 1});
  ASSERT_GT(table.events, 2000);
  EXPECT_NEAR(double(linked.rows.size()), table.events, 0.02 * table.events);
  // On-periods have no dark frames: an event with one is two sites' localizations crossed, which
  // the sites closer than the radius allow for a few.
  int counted = 0, withDarkFrames = 0;
  for (size_t e = 0; e < linked.rows.size(); ++e) {
    counted += linked.count[e];
    withDarkFrames += linked.length[e] != linked.count[e];
  }
  EXPECT_EQ(counted, int(table.rows.size()));
  EXPECT_LT(withDarkFrames, 0.02 * table.events);
}

TEST(Linking, MergesOneEventIntoWeightedMeansAndSums) {
  std::vector<LocalizationRow> rows = {Row(5, 10.0f, 20.0f, 0.1f), Row(6, 10.1f, 20.2f, 0.2f),
                                       Row(8, 10.05f, 19.9f, 0.1f)};
  rows[1].status = FitStatus_IterationLimit;
  const LinkedEvents linked = LinkEvents(rows.data(), 3, {0.5f, 1});
  ASSERT_EQ(linked.rows.size(), 1u);
  const LocalizationRow& e = linked.rows[0];
  const double w[] = {100, 25, 100};  // 1 / crlb^2
  EXPECT_NEAR(e.x, (100 * 10.0 + 25 * 10.1 + 100 * 10.05) / 225, 1e-5);
  EXPECT_NEAR(e.y, (100 * 20.0 + 25 * 20.2 + 100 * 19.9) / 225, 1e-5);
  EXPECT_NEAR(e.crlbX, 1 / std::sqrt(w[0] + w[1] + w[2]), 1e-6);
  EXPECT_FLOAT_EQ(e.photons, 3000);
  EXPECT_FLOAT_EQ(e.bg, 10);
  EXPECT_NEAR(e.crlbPhotons, 30 * std::sqrt(3.0), 1e-3);
  EXPECT_EQ(e.frame, 5);
  EXPECT_EQ(e.status, FitStatus_IterationLimit);
  EXPECT_EQ(linked.length[0], 4);
  EXPECT_EQ(linked.count[0], 3);
  EXPECT_EQ(linked.eventOfRow, (std::vector<int32_t>{0, 0, 0}));
}

TEST(Linking, DarkGapsLongerThanMaxDarkStartAnEvent) {
  struct Case {
    int secondFrame, maxDark, events;
  } cases[] = {{1, 0, 1}, {2, 0, 2}, {3, 1, 2}, {3, 2, 1}, {0, 5, 2}};  // same frame: never one event
  for (const Case& c : cases) {
    const std::vector<LocalizationRow> rows = {Row(0, 5, 5, 0.1f), Row(c.secondFrame, 5.05f, 5, 0.1f)};
    EXPECT_EQ(int(LinkEvents(rows.data(), 2, {0, c.maxDark}).rows.size()), c.events)
        << "second frame " << c.secondFrame << ", maxDark " << c.maxDark;
  }
}

TEST(Linking, RadiusFromPrecisionAndTheNearestPartnerFirst) {
  // 0.5 px apart: within 4 sqrt(2) x 0.1 but not 4 sqrt(2) x 0.05.
  for (const auto& [crlb, events] : {std::pair{0.1f, 1}, {0.05f, 2}}) {
    const std::vector<LocalizationRow> rows = {Row(0, 5, 5, crlb), Row(1, 5.5f, 5, crlb)};
    EXPECT_EQ(int(LinkEvents(rows.data(), 2, {0, 0}).rows.size()), events) << crlb;
  }
  // Two localizations of frame 1 compete for the event of frame 0: the nearer one joins it.
  const std::vector<LocalizationRow> rows = {Row(0, 5, 5, 0.1f), Row(1, 5.2f, 5, 0.1f), Row(1, 5.05f, 5, 0.1f)};
  EXPECT_EQ(LinkEvents(rows.data(), 3, {0, 0}).eventOfRow, (std::vector<int32_t>{0, 1, 0}));
}

// A crowded table where events meet and compete: sites closer than the radius, (with `bead`) a
// bead seen in every frame, and positions on a 0.05 px lattice so that equal distances (ties)
// occur.
std::vector<LocalizationRow> CrowdedTable(unsigned seed, bool bead = true) {
  auto table = testing::SimulateBlinking(testing::RandomSites(40, 6, seed), 300, 5, 1, 0.1f, seed + 1);
  for (int f = 0; f < 300 && bead; f += 1) table.rows.push_back(Row(f, 3.0f, 3.0f, 0.05f));
  for (LocalizationRow& r : table.rows) {
    r.x = std::round(r.x * 20) / 20, r.y = std::round(r.y * 20) / 20;
    r.photons = float(r.frame % 7) * 100 + 500;  // so that a wrong merge shows in the sums
  }
  std::stable_sort(table.rows.begin(), table.rows.end(),
                   [](const LocalizationRow& a, const LocalizationRow& b) { return a.frame < b.frame; });
  return table.rows;
}

void ExpectSameEvents(const LinkedEvents& a, const LinkedEvents& b, const std::string& what) {
  ASSERT_EQ(a.rows.size(), b.rows.size()) << what;
  for (size_t e = 0; e < a.rows.size(); ++e)
    ASSERT_EQ(std::memcmp(&a.rows[e], &b.rows[e], sizeof(LocalizationRow)), 0) << what << ", event " << e;
  EXPECT_EQ(a.length, b.length) << what;
  EXPECT_EQ(a.count, b.count) << what;
  EXPECT_EQ(a.eventOfRow, b.eventOfRow) << what;
}

TEST(Linking, EveryEventsRowSumsTheRowsLinkedToIt) {
  // Some 50 000 rows (the events are summed in blocks of rows side by side, an event open over a
  // block's end followed on) with a bead open through all of them: each event's row, length and
  // count against its rows (those the row's event names), summed here in frame order.
  auto table = testing::SimulateBlinking(testing::RandomSites(800, 300, 31), 3000, 4, 2, 0.05f, 32);
  for (int f = 0; f < 3000; ++f) table.rows.push_back(Row(f, 150, 150, 0.04f));
  for (LocalizationRow& r : table.rows) r.photons = float(r.frame % 11) * 50 + 700, r.bg = float(r.frame % 3);
  std::stable_sort(table.rows.begin(), table.rows.end(),
                   [](const LocalizationRow& a, const LocalizationRow& b) { return a.frame < b.frame; });
  const std::vector<LocalizationRow>& rows = table.rows;
  ASSERT_GT(rows.size(), 40000u);
  for (const LinkRule& rule : {LinkRule{0.2f, 1}, LinkRule{0, 2}}) {
    const LinkedEvents linked = LinkEvents(rows.data(), int(rows.size()), rule);
    const size_t events = linked.rows.size();
    std::vector<int> count(events, 0), first(events, INT32_MAX), last(events, -1);
    std::vector<double> wx(events, 0), wxX(events, 0), photons(events, 0), bg(events, 0);
    for (size_t i = 0; i < rows.size(); ++i) {
      const size_t e = size_t(linked.eventOfRow[i]);
      ASSERT_LT(e, events);
      const LocalizationRow& r = rows[i];
      ++count[e], first[e] = std::min(first[e], r.frame), last[e] = std::max(last[e], r.frame);
      const double w = 1.0 / (double(r.crlbX) * r.crlbX);
      wx[e] += w, wxX[e] += w * r.x, photons[e] += r.photons, bg[e] += r.bg;
    }
    for (size_t e = 0; e < events; ++e) {
      const LocalizationRow& ev = linked.rows[e];
      ASSERT_EQ(linked.count[e], count[e]) << "event " << e;
      ASSERT_EQ(ev.frame, first[e]) << "event " << e;
      ASSERT_EQ(linked.length[e], last[e] - first[e] + 1) << "event " << e;
      ASSERT_EQ(ev.x, float(wxX[e] / wx[e])) << "event " << e;
      ASSERT_EQ(ev.photons, float(photons[e])) << "event " << e;
      ASSERT_EQ(ev.bg, float(bg[e] / count[e])) << "event " << e;
      if (e > 0) ASSERT_GE(ev.frame, linked.rows[e - 1].frame) << "events in order of their first rows";
    }
    EXPECT_GT(*std::max_element(count.begin(), count.end()), 2000) << "the bead's event";
  }
}

TEST(Linking, RunsOfFramesLinkedApartGiveTheEventsOfOneRun) {
  // Runs as short as a few frames put seams inside events, inside the bead's one long event (no
  // run's relinking ever agrees with its linking alone) and between competing partners; the result
  // must be that of linking all frames in one run, to the bit.
  struct Case {
    LinkRule rule;
    unsigned seed;
    bool bead;
  } cases[] = {{{0.3f, 0}, 1, true}, {{0.3f, 1}, 2, true},  {{0.5f, 3}, 3, true}, {{0, 1}, 4, true},
               {{0, 2}, 5, true},    {{1.0f, 1}, 6, true}, {{0.3f, 1}, 7, false}, {{0.5f, 2}, 8, false},
               {{0, 1}, 10, false}};
  for (const Case& c : cases) {
    const std::vector<LocalizationRow> rows = CrowdedTable(c.seed, c.bead);
    const int n = int(rows.size());
    const LinkedEvents whole = LinkEventsInChunks(rows.data(), n, c.rule, 0);
    ASSERT_GT(whole.rows.size(), 50u);
    ASSERT_LT(whole.rows.size(), rows.size() / 2);  // events of several localizations
    const std::string name = "radius " + std::to_string(c.rule.radius) + ", maxDark " +
                             std::to_string(c.rule.maxDark) + (c.bead ? ", bead" : "");
    for (int chunk : {1, 7, 40, 333, n / 2}) {
      ExpectSameEvents(LinkEventsInChunks(rows.data(), n, c.rule, chunk), whole,
                       name + ", runs of " + std::to_string(chunk));
    }
    ExpectSameEvents(LinkEvents(rows.data(), n, c.rule), whole, name + ", automatic runs");
  }
}

// A sparse table (60 sites over 100 px, one localization per frame while on) with beads seen in
// every frame: one alone, and (with `visitor`) one with a blinking site 0.04 px away, whose events
// compete with the bead's for its localizations (also in the frames the site is dark).
std::vector<LocalizationRow> TableWithBeads(unsigned seed, bool visitor) {
  auto sites = testing::RandomSites(60, 100, seed);
  if (visitor) sites.emplace_back(70.04f, 30.0f);
  auto table = testing::SimulateBlinking(sites, 600, 3, 2, 0.05f, seed + 1);
  std::mt19937 rng(seed + 2);
  std::normal_distribution<float> jitter(0, 0.03f);
  for (int f = 0; f < 600; ++f) {
    table.rows.push_back(Row(f, 20 + jitter(rng), 80 + jitter(rng), 0.03f));
    table.rows.push_back(Row(f, 70 + jitter(rng), 30 + jitter(rng), 0.03f));
  }
  for (LocalizationRow& r : table.rows) r.photons = float(r.frame % 5) * 100 + 800;
  std::stable_sort(table.rows.begin(), table.rows.end(),
                   [](const LocalizationRow& a, const LocalizationRow& b) { return a.frame < b.frame; });
  return table.rows;
}

TEST(Linking, BeadsOpenThroughEverySeamGiveTheEventsOfOneRun) {
  // Runs of tens of frames: the beads' events are open through every seam, where each run takes
  // them as continued by an event of its own and checks that afterwards against their own means.
  // The bead with a visitor fails that check where the visitor comes near (the run is then joined
  // again exactly). Either way the events must be those of one run, to the bit.
  struct Case {
    LinkRule rule;
    unsigned seed;
    bool visitor;
  } cases[] = {{{0.3f, 1}, 21, false}, {{0, 1}, 22, false}, {{0.2f, 0}, 23, false}, {{0, 2}, 24, false},
               {{0.3f, 1}, 25, true},  {{0, 1}, 26, true},  {{0.25f, 2}, 27, true}, {{0, 0}, 28, true}};
  for (const Case& c : cases) {
    const std::vector<LocalizationRow> rows = TableWithBeads(c.seed, c.visitor);
    const int n = int(rows.size());
    const LinkedEvents whole = LinkEventsInChunks(rows.data(), n, c.rule, 0);
    const auto longest = *std::max_element(whole.count.begin(), whole.count.end());
    ASSERT_GT(longest, 300) << "a bead's event";
    const std::string name = "radius " + std::to_string(c.rule.radius) + ", maxDark " +
                             std::to_string(c.rule.maxDark) + (c.visitor ? ", visitor" : "");
    for (int chunk : {300, 450, 1000, 2500})
      ExpectSameEvents(LinkEventsInChunks(rows.data(), n, c.rule, chunk), whole,
                       name + ", runs of " + std::to_string(chunk));
  }
}

TEST(Linking, AContinuedEventIsLinkedFromItsOwnMean) {
  // A bead at x = 0 for frames 0 to 99, at 0.1 from frame 100 on. Runs of 90 or 100 rows put a
  // seam at frame 90 or 100, where the run's own event of the bead (mean 0.07 to 0.1) continues
  // the bead's event (mean near 0.02 by frame 130). Radius 0.15.
  struct Case {
    const char* name;
    LocalizationRow extra;
    int beadLength, beadCount;  // of the bead's first event
  } cases[] = {
      // 0.175 is out of the bead's reach and starts an event, which in frame 131 is nearer to the
      // bead's localization than the bead's mean is: it takes it, and every later one.
      {"a newer event nearer", Row(130, 0.175f, 0, 0.05f), 131, 131},
      // -0.055 is nearer to the bead's mean than the bead's localization of frame 126, which then
      // starts an event that takes the later ones; the own event's mean does not reach -0.055.
      {"a nearer localization", Row(126, -0.055f, 0, 0.05f), 127, 127},
  };
  for (const Case& c : cases) {
    std::vector<LocalizationRow> rows;
    for (int f = 0; f < 200; ++f) {
      rows.push_back(Row(f, f < 100 ? 0.0f : 0.1f, 0, 0.05f));
      if (f == c.extra.frame) rows.push_back(c.extra);
    }
    const LinkRule rule{0.15f, 1};
    const LinkedEvents whole = LinkEventsInChunks(rows.data(), int(rows.size()), rule, 0);
    ASSERT_EQ(whole.rows.size(), 2u) << c.name;
    EXPECT_EQ(whole.length[0], c.beadLength) << c.name;
    EXPECT_EQ(whole.count[0], c.beadCount) << c.name;
    for (int chunk : {90, 100})
      ExpectSameEvents(LinkEventsInChunks(rows.data(), int(rows.size()), rule, chunk), whole,
                       std::string(c.name) + ", runs of " + std::to_string(chunk));
  }
}

TEST(Linking, AnEventThatDiffersOverTheSeamIsRedone) {
  // Runs of 5 rows: frame 0 alone (an event open at 0, four far away), then frames 1 to 5. The
  // event open from frame 0 changes who takes frame 2's localization; both linkings then agree on
  // every localization of frames 3 to 5, yet one event started at 0.5 or 0.6 in frame 1 differs.
  struct Case {
    const char* name;
    std::vector<LocalizationRow> after;  // frames 1 to 6
    std::vector<int32_t> eventOfRow;
  } cases[] = {
      // On its own the event of 0.5 takes 0.24; the open event, nearer, takes it instead.
      {"lost a localization",
       {Row(1, 0.5f, 0, 0.1f), Row(2, 0.24f, 0, 0.1f), Row(3, 0.5f, 0, 0.1f), Row(5, 10, 0, 0.1f),
        Row(6, 10, 0, 0.1f)},
       {0, 1, 2, 3, 4, 5, 0, 5, 6, 6}},
      // On its own 0.1 starts an event that takes 0.34 from the event of 0.6; the open event
      // takes 0.1, and the event of 0.6 then gains 0.34.
      {"gained a localization",
       {Row(1, 0.1f, 0, 0.1f), Row(1, 0.6f, 0, 0.1f), Row(2, 0.34f, 0, 0.1f), Row(3, 0.6f, 0, 0.1f),
        Row(5, 10, 0, 0.1f), Row(6, 10, 0, 0.1f)},
       {0, 1, 2, 3, 4, 0, 5, 5, 5, 6, 6}},
  };
  for (const Case& c : cases) {
    std::vector<LocalizationRow> rows = {Row(0, 0, 0, 0.1f), Row(0, 20, 0, 0.1f), Row(0, 30, 0, 0.1f),
                                         Row(0, 40, 0, 0.1f), Row(0, 50, 0, 0.1f)};
    rows.insert(rows.end(), c.after.begin(), c.after.end());
    const LinkRule rule{0.3f, 1};
    const LinkedEvents whole = LinkEventsInChunks(rows.data(), int(rows.size()), rule, 0);
    EXPECT_EQ(whole.eventOfRow, c.eventOfRow) << c.name;
    ExpectSameEvents(LinkEventsInChunks(rows.data(), int(rows.size()), rule, 5), whole, c.name);
  }
}

TEST(Linking, TableOutOfFrameOrderGivesTheEventsOfTheOrderedTable) {
  // The frames' blocks reversed, each block keeping its rows' order: the same events, the rows'
  // events permuted alike.
  const std::vector<LocalizationRow> rows = CrowdedTable(9);
  std::vector<LocalizationRow> reversed;
  std::vector<size_t> from;
  for (size_t end = rows.size(); end > 0;) {
    size_t begin = end;
    while (begin > 0 && rows[begin - 1].frame == rows[end - 1].frame) --begin;
    for (size_t i = begin; i < end; ++i) reversed.push_back(rows[i]), from.push_back(i);
    end = begin;
  }
  for (int chunk : {0, 25}) {
    const LinkedEvents ordered = LinkEventsInChunks(rows.data(), int(rows.size()), {0.3f, 1}, chunk);
    LinkedEvents shuffled = LinkEventsInChunks(reversed.data(), int(reversed.size()), {0.3f, 1}, chunk);
    std::vector<int32_t> eventOfRow(rows.size());
    for (size_t i = 0; i < from.size(); ++i) eventOfRow[from[i]] = shuffled.eventOfRow[i];
    shuffled.eventOfRow = eventOfRow;
    ExpectSameEvents(shuffled, ordered, "runs of " + std::to_string(chunk));
  }
}

TEST(Linking, ExportRefusesBadRowsAndWritesNothing) {
  struct Case {
    const char* name;
    LocalizationRow row;
    const char* message;
  } cases[] = {{"NaN x", Row(0, NAN, 1, 0.1f), "x is not finite"},
               {"no crlb", Row(0, 1, 1, 0), "crlb_x is 0"},
               {"negative frame", Row(-1, 1, 1, 0.1f), "frame is negative"}};
  for (const Case& c : cases) {
    const std::vector<LocalizationRow> rows = {Row(0, 1, 1, 0.1f), c.row};
    std::vector<LocalizationRow> events(2);
    std::vector<int32_t> lengths(2, -7), counts(2, -7);
    const LinkSettings settings{0, 1};
    ClearLastError();
    EXPECT_EQ(Postprocess_Link(rows.data(), 2, &settings, events.data(), lengths.data(), counts.data(), nullptr), -1);
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos) << c.name << ": " << GetLastErrorMessage();
    EXPECT_EQ(lengths, (std::vector<int32_t>{-7, -7})) << c.name;
  }
  const LinkSettings negative{-1, 1};
  EXPECT_EQ(Postprocess_Link(nullptr, 0, &negative, nullptr, nullptr, nullptr, nullptr), -1);
}

}  // namespace
}  // namespace pinpoint::postprocess
