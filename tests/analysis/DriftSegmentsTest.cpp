// The cut of a table into segments of frames against its definition: every localization in the
// segment of its frame, members in index order, the segments' frames and mean frames.

#include "analysis/DriftSegments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

struct CutCase {
  const char* name;
  int count, frames, segmentFrames, minLocalizations;
};

// Tables long enough to be cut in several runs of localizations, in frame order and shuffled, and
// one with so many segments that fewer runs are taken.
TEST(CutIntoSegments, PutsEveryLocalizationInTheSegmentOfItsFrameInIndexOrder) {
  const CutCase cases[] = {{"frames shuffled, several runs", 300000, 20000, 2000, 1},
                           {"one segment per frame, many empty", 150000, 400000, 1, 0},
                           {"a short last segment", 70000, 1001, 100, 1}};
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> frameOf(0, c.frames - 1);
    std::vector<int> frame(size_t(c.count));
    for (int& f : frame) f = frameOf(rng);
    std::vector<float> x(size_t(c.count), 1.0f), y(size_t(c.count), 2.0f);
    DriftPoints p;
    p.x = x.data(), p.y = y.data(), p.frame = frame.data(), p.count = c.count, p.numFrames = c.frames;
    const std::vector<DriftSegment> segments = CutIntoSegments(p, c.segmentFrames, c.minLocalizations);

    const int last = *std::max_element(frame.begin(), frame.end());
    ASSERT_EQ(segments.size(), size_t(last / c.segmentFrames + 1));
    std::vector<std::vector<int>> members(segments.size());
    std::vector<double> sums(segments.size(), 0.0);
    for (int i = 0; i < c.count; ++i) {
      members[size_t(frame[size_t(i)] / c.segmentFrames)].push_back(i);
      sums[size_t(frame[size_t(i)] / c.segmentFrames)] += frame[size_t(i)];
    }
    for (size_t s = 0; s < segments.size(); ++s) {
      EXPECT_EQ(segments[s].firstFrame, int(s) * c.segmentFrames) << s;
      EXPECT_EQ(segments[s].lastFrame, std::min(last, int(s + 1) * c.segmentFrames - 1)) << s;
      ASSERT_EQ(segments[s].members, members[s]) << "segment " << s;
      if (!members[s].empty()) EXPECT_EQ(segments[s].meanFrame, sums[s] / double(members[s].size())) << s;
    }
  }
}

// The first segment with too few localizations is named, with its frames.
TEST(CutIntoSegments, NamesTheFirstSegmentWithTooFewLocalizations) {
  std::vector<int> frame;
  for (int f = 0; f < 100; ++f)
    for (int k = 0; k < (f >= 30 && f < 40 ? 1 : 5); ++k) frame.push_back(f);  // frames 30-39 sparse
  std::vector<float> x(frame.size(), 0.0f), y(frame.size(), 0.0f);
  DriftPoints p;
  p.x = x.data(), p.y = y.data(), p.frame = frame.data(), p.count = int(frame.size()), p.numFrames = 100;
  EXPECT_NO_THROW(CutIntoSegments(p, 10, 10));
  try {
    CutIntoSegments(p, 10, 11);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("segment 3 (frames 30 to 39) has 10 localizations"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace pinpoint
