// Linking: the events of simulated blinking recovered, the merged row of a hand-made event, the dark
// gap rule, the greedy choice between competing partners, and bad input.

#include "postprocess/Linking.h"
#include "SimulatedTables.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cmath>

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
