// Device containers: ownership, sizes, pitches and the allocation-failure text.

#include "core/DeviceImage.h"
#include "core/DeviceVector.h"
#include "core/PinnedArray.h"

#include "DeviceTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <vector>

namespace pinpoint {
namespace {

// Checks the owning containers by comparing pointers and sizes around each operation and by
// copying data to the device and back. Ramp supplies 1, 2, 3 and so on, so no element looks like
// cleared memory and a shifted row shows up. Each test first requires a device. Forced allocation
// failures come from a shared test hook, which has to be reset afterwards.
std::vector<float> Ramp(size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 1.0f);
  return v;
}

TEST(DeviceVectorTest, InitWithTheSameSizeKeepsStorageAndContents) {
  PINPOINT_REQUIRE_DEVICE();
  std::vector<float> host = Ramp(100);
  DeviceVector<float> v(host.size(), host.data());
  float* storage = v.ptr();
  // Neither reallocates nor clears: both the address and the values must be the same afterwards.
  v.Init(100);
  EXPECT_EQ(v.ptr(), storage);
  EXPECT_EQ(v.ToHost(), host);
}

TEST(DeviceVectorTest, InitZeroFreesAndAnotherSizeReallocates) {
  PINPOINT_REQUIRE_DEVICE();
  DeviceVector<float> v(100);
  v.Init(0);
  EXPECT_EQ(v.ptr(), nullptr);
  EXPECT_EQ(v.size(), 0u);
  v.Init(7);
  EXPECT_NE(v.ptr(), nullptr);
  EXPECT_EQ(v.size(), 7u);
}

TEST(DeviceVectorTest, FailedAllocationNamesTypeAndCountAndLeavesItEmpty) {
  PINPOINT_REQUIRE_DEVICE();
  struct Case {
    std::function<std::string()> allocate;
    const char* expected;
  };
  const Case cases[] = {
      {[] { DeviceVector<float> v(5); device::testing::FailNextAllocations(1);
            // A failed resize does not bring back the old five elements; the vector ends with a
            // null pointer and size 0.
            try { v.Init(10); } catch (const DeviceError& e) {
              EXPECT_EQ(v.ptr(), nullptr); EXPECT_EQ(v.size(), 0u); return std::string(e.what()); }
            return std::string("no exception"); },
       "DeviceVector<float> Init 10 elements failed"},
      {[] { device::testing::FailNextAllocations(1);
            // The constructor's failure carries the same "Init" wording as a resize.
            try { DeviceVector<int> v(3); } catch (const DeviceError& e) { return std::string(e.what()); }
            return std::string("no exception"); },
       "DeviceVector<int> Init 3 elements failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.allocate(), c.expected);
  // Leaves no forced failure pending for later tests.
  device::testing::FailNextAllocations(0);
  // The failure was handled where it happened; it must not resurface as a later launch error.
  EXPECT_EQ(device::GetLastError(), device::kSuccess);
}

// A negative int count converted to size_t asks for more than the address space: it is refused by
// name, not reported as a failed allocation of a negative number of elements.
TEST(DeviceVectorTest, NegativeCountIsRefusedAndKeepsTheVector) {
  PINPOINT_REQUIRE_DEVICE();  // device memory, FFTs or the queue: a GPU in the cuda build
  DeviceVector<int> v(3);
  int* before = v.ptr();
  const int negative = -2;
  try {
    // With a 64-bit size_t, -2 becomes 2^64 - 2. The message has to show the signed value the
    // caller started from.
    v.Init(size_t(negative));
    ADD_FAILURE() << "a negative count was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "DeviceVector<int> Init: negative element count -2");
  }
  // The count is refused before the old storage is released, so unlike after a failed allocation
  // the three elements remain.
  EXPECT_EQ(v.ptr(), before);
  EXPECT_EQ(v.size(), 3u);
  // A positive count can be too large as well: 2^62 doubles of 8 bytes are 2^65 bytes, more than a
  // 64-bit size_t can express.
  EXPECT_THROW(DeviceVector<double>(size_t(1) << 62), std::invalid_argument);
}

TEST(DeviceVectorTest, MovesTransferOwnership) {
  PINPOINT_REQUIRE_DEVICE();
  std::vector<float> host = Ramp(4);
  DeviceVector<float> a(host);
  DeviceVector<float> b(std::move(a));
  // The source must give up its pointer, or both destructors would free the same block.
  EXPECT_EQ(a.ptr(), nullptr);
  EXPECT_EQ(b.ToHost(), host);
}

TEST(DeviceImageTest, PitchedCopiesRoundTrip) {
  PINPOINT_REQUIRE_DEVICE();
  const int width = 13, height = 5;
  std::vector<float> host = Ramp(width * height);
  DeviceImage<float> image(width, height);
  // A row holds 13 * 4 = 52 bytes, but the pitch may be larger. Host rows are packed, so copies
  // have to step by different amounts on each side.
  EXPECT_GE(size_t(image.pitch), width * sizeof(float));
  image.CopyFromHost(host.data());

  DeviceImage<float> copy(image);
  EXPECT_NE(copy.data, image.data);
  std::vector<float> back;
  copy.CopyToHost(back);
  EXPECT_EQ(back, host);

  // Clearing one image and reading the other again shows that they share no storage, which
  // differing addresses alone would not prove.
  copy.Clear();
  copy.CopyToHost(back);
  EXPECT_THAT(back, ::testing::Each(0.0f));
  image.CopyToHost(back);
  EXPECT_EQ(back, host) << "the copy is independent of its source";
}

TEST(DeviceImageTest, EmptyImageAllocatesNothing) {
  PINPOINT_REQUIRE_DEVICE();
  for (auto [w, h] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{0, 0}}) {
    DeviceImage<float> image(w, h);
    EXPECT_EQ(image.data, nullptr) << w << "x" << h;
    // Starts with three elements to show that copying an empty image shrinks the vector instead of
    // leaving old values.
    std::vector<float> host(3, 1.0f);
    image.CopyToHost(host);
    EXPECT_TRUE(host.empty());
  }
}

TEST(PinnedArrayTest, InitKeepsTheBlockForTheSameSize) {
  PINPOINT_REQUIRE_DEVICE();
  PinnedArray<float> a(16);
  float* block = a.data;
  a.Init(16);
  EXPECT_EQ(a.data, block);
  a.Init(32);
  EXPECT_EQ(a.size, 32);
  // Only checked for null, since an allocator may hand out the same address again after a resize.
  EXPECT_NE(a.data, nullptr);
}

}  // namespace
}  // namespace pinpoint
