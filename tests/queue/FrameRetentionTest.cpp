// The rule that decides which frame records may leave memory.

#include "queue/FrameRetention.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

using S = FrameState;

// One row of the table: held gives the state of each frame still in memory, and releasable is how
// many of them, counted from the lowest number up, may go before the first that must stay.
struct RetentionCase {
  std::string name;
  std::map<int, FrameState> held;
  int frameWindow;
  // Kept apart from held because frames not yet pushed can still be readers. With a window of 3
  // and 2 pushed last, frame 1 stays since frame 3 may read it, while frame 0 is read only by 0, 1
  // and 2 and can go once those are done.
  int highestPushed;
  size_t releasable;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const RetentionCase& c, std::ostream* out) { *out << c.name; }

class FrameRetention : public ::testing::TestWithParam<RetentionCase> {};

TEST_P(FrameRetention, ReleasesTheLeadingFramesNoOneCanRead) {
  const RetentionCase& c = GetParam();
  // The last argument turns a held value into its state; here the map stores the states
  // themselves, so it returns its input.
  EXPECT_EQ(CountReleasable(c.held, c.frameWindow, c.highestPushed, [](S s) { return s; }),
            c.releasable);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, FrameRetention, ::testing::Values(
    RetentionCase{"NothingHeld", {}, 1, -1, 0},
    RetentionCase{"ContiguousDoneFramesGo", {{0, S::Done}, {1, S::Done}, {2, S::Done}}, 1, 2, 3},
    RetentionCase{"ReleaseStopsAtTheFirstFrameInFlight",
                  {{0, S::Done}, {1, S::Ready}, {2, S::Done}, {3, S::Done}}, 1, 3, 1},
    RetentionCase{"AFrameStillUploadingBlocksToo", {{0, S::Waiting}, {1, S::Done}}, 1, 1, 0},
    RetentionCase{"WindowKeepsTheNewestFrames",
                  {{0, S::Done}, {1, S::Done}, {2, S::Done}}, 3, 2, 1},
    RetentionCase{"FrameInFlightKeepsItsWindow",
                  {{2, S::Done}, {3, S::Done}, {4, S::Done}, {5, S::Ready}}, 3, 5, 1},
    RetentionCase{"LaterFramesArrivingFreeTheWindow",
                  {{0, S::Done}, {1, S::Done}, {2, S::Done}, {3, S::Done}, {4, S::Done}}, 3, 4, 3},
    RetentionCase{"HeldBackFramesDoNotBlock",
                  {{0, S::Done}, {1, S::HeldBack}, {2, S::Done}, {3, S::HeldBack}}, 1, 3, 4},
    RetentionCase{"HeldBackFrameStaysWhileAReaderIsInFlight",
                  {{1, S::HeldBack}, {2, S::Ready}, {3, S::HeldBack}}, 2, 3, 0},
    RetentionCase{"FailedUploadsDoNotBlock", {{0, S::Failed}, {1, S::Done}}, 1, 1, 2},
    RetentionCase{"NeverPushedNumbersAreNotWaitedFor",
                  {{0, S::Done}, {1, S::Done}, {4, S::Done}, {7, S::Done}}, 1, 7, 4},
    RetentionCase{"GapInsideTheWindow", {{0, S::Done}, {2, S::Done}}, 2, 2, 1},
    RetentionCase{"NumbersNearIntMaxDoNotOverflow",
                  {{INT_MAX - 1, S::Done}, {INT_MAX, S::Done}}, 3, INT_MAX, 0}),
    [](const auto& info) { return info.param.name; });
// clang-format on

}  // namespace
}  // namespace pinpoint
