// The per-frame result store.

#include "queue/ResultContainer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pinpoint {
namespace {

struct Record {
  int frame;
  float value;
};

// Frames 0 ... 9 with frame % 3 records each (so frames 0, 3, 6, 9 hold zero records), plus -4.
class ResultContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int frame : {-4, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) {
      std::vector<Record> records;
      // In C++ -4 % 3 is -1, so 3 is added before the second remainder: -4 gives (-1 + 3) % 3 = 2
      // records instead of a negative count.
      for (int i = 0; i < ((frame % 3) + 3) % 3; ++i) records.push_back({frame, float(i)});
      results.SetResults(frame, records);
    }
  }
  // Probes a fixed span of numbers in rising order and relies on a negative count marking an
  // absent frame, so frames with zero records are listed too. Entries outside -10 ... 19 would go
  // unseen.
  std::vector<int> FramesWithEntries() {
    std::vector<int> frames;
    for (int f = -10; f < 20; ++f)
      if (results.GetResultCount(f) >= 0) frames.push_back(f);
    return frames;
  }
  ResultContainer<Record> results;
};

TEST_F(ResultContainerTest, CountsAndRecordsPerFrame) {
  EXPECT_EQ(results.GetFrameCount(), 11) << "entries with zero records count too";
  EXPECT_EQ(results.GetResultCount(3), 0);
  EXPECT_EQ(results.GetResultCount(5), 2);
  EXPECT_EQ(results.GetResultCount(10), -1) << "frame without an entry";

  Record out[2] = {{-1, -1}, {-1, -1}};
  // The size is the total in bytes and must match the frame's two records exactly.
  results.GetResults(5, out, sizeof out);
  EXPECT_EQ(out[0].frame, 5);
  EXPECT_EQ(out[0].value, 0.0f);
  EXPECT_EQ(out[1].value, 1.0f);
  results.GetResults(3, nullptr, 0);  // zero records, zero bytes: fine
}

TEST_F(ResultContainerTest, SetResultsReplacesTheFramesRecords) {
  // The record says 50 but is stored under 5: the argument is the key, and the record's own frame
  // field is not consulted.
  results.SetResults(5, {{50, 7.0f}});
  EXPECT_EQ(results.GetResultCount(5), 1);
  Record out{};
  results.GetResults(5, &out, sizeof out);
  EXPECT_EQ(out.frame, 50);
  // Still 11, because the call replaced an entry and added none.
  EXPECT_EQ(results.GetFrameCount(), 11);
}

TEST_F(ResultContainerTest, WrongByteSizeCopiesNothing) {
  // Frame 5 holds two records, so only 2 * sizeof(Record) would be accepted. The sizes tried are
  // one record short, one too many, one byte short and zero.
  for (size_t bytes : {sizeof(Record), 3 * sizeof(Record), 2 * sizeof(Record) - 1, size_t(0)}) {
    // Three slots, so that even the largest size tried fits the buffer; the -1 values reveal any
    // partial copy.
    Record out[3] = {{-1, -1}, {-1, -1}, {-1, -1}};
    try {
      results.GetResults(5, out, bytes);
      ADD_FAILURE() << "no error for " << bytes << " bytes";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "invalid buffer size");
    }
    for (const Record& r : out) EXPECT_EQ(r.frame, -1) << bytes << " bytes";
  }
  EXPECT_THROW(results.GetResults(3, nullptr, sizeof(Record)), std::exception)
      << "zero records, one record's size";
  EXPECT_EQ(results.GetResultCount(5), 2) << "the container is unchanged";
}

TEST_F(ResultContainerTest, AbsentFramesLeaveTheBufferAlone) {
  Record out{-1, -1};
  // For a frame without an entry the byte size is not checked: 12345 matches no record count, yet
  // the call must return without throwing.
  results.GetResults(42, &out, 12345);
  EXPECT_EQ(out.frame, -1);
}

// Both ends belong to the range, and a first above last, as in 5..3, deletes nothing.
struct DeleteCase {
  int first, last;
  std::vector<int> remaining;
};

void PrintTo(const DeleteCase& c, std::ostream* out) { *out << c.first << ".." << c.last; }

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DeleteResultsTest : public ResultContainerTest,
                          public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteResultsTest, RemovesExactlyTheInclusiveRange) {
  results.DeleteResults(GetParam().first, GetParam().last);
  EXPECT_THAT(FramesWithEntries(), ::testing::ElementsAreArray(GetParam().remaining));
  // The total also catches entries outside the span that FramesWithEntries probes.
  EXPECT_EQ(results.GetFrameCount(), int(GetParam().remaining.size()));
}

// The rows ending at INT_MAX cover a range whose end has no successor in int, so computing last +
// 1 would overflow.
INSTANTIATE_TEST_SUITE_P(Ranges, DeleteResultsTest,
                         ::testing::Values(DeleteCase{5, 3, {-4, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                                           DeleteCase{3, 5, {-4, 0, 1, 2, 6, 7, 8, 9}},
                                           DeleteCase{4, 4, {-4, 0, 1, 2, 3, 5, 6, 7, 8, 9}},
                                           DeleteCase{0, INT_MAX, {-4}},
                                           DeleteCase{INT_MIN, INT_MAX, {}},
                                           DeleteCase{20, 30, {-4, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
                                           DeleteCase{-100, -1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}));

TEST_F(ResultContainerTest, ResultLockHoldsOffWriters) {
  std::atomic<bool> written{false};
  std::thread writer;
  {
    // The inner scope releases the lock before the join below. Joining while it is held would
    // deadlock, since the writer cannot finish SetResults until then.
    auto lock = results.GetResultLock();
    writer = std::thread([&] {
      results.SetResults(11, {{11, 0.0f}});
      written = true;
    });
    // Gives the writer time to start and reach SetResults before the flag is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(written.load()) << "SetResults went ahead while the lock was held";
  }
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(results.GetResultCount(11), 1);
}

}  // namespace
}  // namespace pinpoint
