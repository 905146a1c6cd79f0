// The debug print and image callbacks, and the string helpers.

#include "core/Debug.h"
#include "core/StringUtil.h"

#include "DeviceTest.h"

#include <pinpoint/pinpoint.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pinpoint {
namespace {

// Installs callbacks that copy what they receive into the globals printed and shown, then checks
// the text, the image layout and the number of deliveries. The fixture empties both globals before
// each of its tests and removes the callbacks afterwards. Some callbacks print, show an image or
// remove themselves while running, to prove that this neither deadlocks nor recurses. The
// remaining tests run the string helpers over tables of edge cases and need no fixture.
std::vector<std::string> printed;
void CollectText(const char* text) { printed.emplace_back(text); }

struct ShownImage {
  int width, height, numImages;
  std::vector<float> data;
  std::string label;
};
std::vector<ShownImage> shown;
// Copies all the pixels and the label, so the record stays valid once the caller's buffers are
// gone. Widening width to size_t first keeps the product from overflowing int.
void CollectImage(int width, int height, int numImages, const float* data, const char* label) {
  shown.push_back({width, height, numImages,
                   std::vector<float>(data, data + size_t(width) * height * numImages), label});
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    printed.clear();
    shown.clear();
  }
  // Runs even when an assertion ends the test early, so no callback stays installed for the next
  // one.
  void TearDown() override {
    SetDebugPrintCallback(nullptr);
    SetDebugImageCallback(nullptr);
  }
};

TEST_F(DiagnosticsTest, PrintCallbackReceivesFormattedTextUntilRemoved) {
  DebugPrintf("no callback yet %d\n", 0);
  SetDebugPrintCallback(CollectText);
  DebugPrintf("spot %d at (%.1f, %.1f)\n", 3, 1.5, 2.25);
  SetDebugPrintCallback(nullptr);
  DebugPrintf("after removal\n");
  // 2.25 is exact in binary and lies halfway between two candidates, so the tie goes to the even
  // digit and prints as 2.2.
  EXPECT_THAT(printed, ::testing::ElementsAre("spot 3 at (1.5, 2.2)\n"));
}

TEST_F(DiagnosticsTest, LongMessagesAreCutToTheBuffer) {
  SetDebugPrintCallback(CollectText);
  std::string longText(5000, 'x');
  DebugPrintf("%s", longText.c_str());
  ASSERT_EQ(printed.size(), 1u);
  // 1023 characters and the terminating null fill 1024 bytes. SPrintf cuts earlier, at 511
  // characters.
  EXPECT_EQ(printed[0], std::string(1023, 'x'));
  EXPECT_EQ(SPrintf("%s", longText.c_str()), std::string(511, 'x'));
  EXPECT_EQ(SPrintf("DeviceVector<%s> Init %d elements failed", "float", 12),
            "DeviceVector<float> Init 12 elements failed");
}

TEST_F(DiagnosticsTest, DeviceImageIsShownAsStackedImages) {
  PINPOINT_REQUIRE_DEVICE();
  const int width = 64, height = 192;
  std::vector<float> host(width * height);
  for (size_t i = 0; i < host.size(); ++i) host[i] = float(i);
  DeviceImage<float> image(width, height);
  image.CopyFromHost(host.data());

  ShowDebugImage(image, 3, "without callback");  // nothing installed: nothing happens
  SetDebugImageCallback(CollectImage);
  ShowDebugImage(image, 3, "stack");
  SetDebugImageCallback(nullptr);
  ShowDebugImage(image, 3, "after removal");

  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].width, 64);
  // The 192 rows are divided among 3 images, giving 64 rows each.
  EXPECT_EQ(shown[0].height, 64);
  EXPECT_EQ(shown[0].numImages, 3);
  EXPECT_EQ(shown[0].label, "stack");
  EXPECT_EQ(shown[0].data, host) << "12288 floats, rows packed without the device pitch";
}

TEST_F(DiagnosticsTest, HostImagePassesThroughUnchanged) {
  SetDebugImageCallback(CollectImage);
  // Two images of 3 x 1 pixels, stored one after the other.
  const float pixels[6] = {1, 2, 3, 4, 5, 6};
  ::ShowDebugImage(3, 1, 2, pixels, "pair");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].data, std::vector<float>(pixels, pixels + 6));
  EXPECT_EQ(shown[0].height, 1);
  EXPECT_EQ(shown[0].numImages, 2);
}

// Callbacks that use their own channel: the thread running them holds its lock already.
void PrintingCallback(const char* text) {
  printed.emplace_back(text);
  // Called while the outer DebugPrintf is still on the stack. Delivering this to the callback
  // again would recurse without end.
  DebugPrintf("from inside\n");
}
void RemovingCallback(const char* text) {
  printed.emplace_back(text);
  // Changes the callback from within its own call, which would deadlock if setting it waited for a
  // lock this thread already holds.
  SetDebugPrintCallback(nullptr);
}
void ShowingCallback(int width, int height, int numImages, const float* data, const char* label) {
  CollectImage(width, height, numImages, data, label);
  ::ShowDebugImage(width, height, numImages, data, "from inside");
}

TEST_F(DiagnosticsTest, CallbacksUsingTheirOwnChannelNeitherBlockNorReenter) {
  SetDebugPrintCallback(PrintingCallback);
  ::testing::internal::CaptureStdout();
  DebugPrintf("outer\n");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, ::testing::ElementsAre("outer\n"));
  // The inner text comes first because the outer message reaches standard output only after its
  // callback has returned.
  EXPECT_EQ(out, "from inside\nouter\n") << "the callback's own text goes to standard output";

  printed.clear();
  SetDebugPrintCallback(RemovingCallback);
  DebugPrintf("removes itself\n");
  DebugPrintf("after removal\n");
  EXPECT_THAT(printed, ::testing::ElementsAre("removes itself\n"));

  SetDebugImageCallback(ShowingCallback);
  const float pixels[2] = {1, 2};
  ::ShowDebugImage(2, 1, 1, pixels, "outer");
  // The nested image is not delivered to the callback, so only the outer one is recorded.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].label, "outer");
}

TEST(StringSplitTest, Cases) {
  using Tokens = std::vector<std::string>;
  // Empty tokens are kept at the start and in the middle, but the one after a final separator is
  // dropped: "a,," gives "a" and one empty token, not two.
  const std::pair<const char*, Tokens> cases[] = {
      {"x,y,I,bg", {"x", "y", "I", "bg"}},
      {",", {""}},
      {"", {}},
      {"a,,b", {"a", "", "b"}},
      {",a", {"", "a"}},
      {"a,", {"a"}},
      {"a,,", {"a", ""}},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(StringSplit(text, ','), tokens) << '"' << text << '"';
}

TEST(FindIndexInSplitStringTest, Cases) {
  struct Case {
    const char* text;
    const char* part;
    int index;
  };
  // The part is matched as a substring, not as a whole token, so "g" is found inside "bg". The
  // index is the number of separators before the match: "y,z" starts after one comma in
  // "x,y,z,I,bg" and gives 1.
  const Case cases[] = {
      {"x,y,I,bg", "bg", 3}, {"x,y,I,bg", "g", 3}, {"x,y,I,bg", "x", 0},
      {"x,y,I,bg", "I", 2},  {"x,y,I,bg", "z", -1}, {"x,y,z,I,bg", "y,z", 1},
      {"", "x", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindIndexInSplitString(c.text, c.part, ','), c.index) << c.text << " / " << c.part;
  // A null text or part counts as not found.
  EXPECT_EQ(FindIndexInSplitString(nullptr, "x", ','), -1);
  EXPECT_EQ(FindIndexInSplitString("x", nullptr, ','), -1);
}

}  // namespace
}  // namespace pinpoint
