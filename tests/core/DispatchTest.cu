// Per-item dispatch on the host pool and on the (emulated) device.

#include "core/Dispatch.h"

#include "DeviceTest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

// Bodies as named function objects: nvcc does not allow extended lambdas in
// gtest's TestBody, which is a private member.
struct CountHit {
  PINPOINT_HD void operator()(int i, int* hits) const { hits[i] += 1; }
};
struct ClearBoth {
  PINPOINT_HD void operator()(int i, float* x, float* y) const { x[i] = y[i] = 0.0f; }
};
struct AddAt3D {
  int* c;
  int nx, ny;
  PINPOINT_HD void operator()(int x, int y, int z) const { c[(z * ny + y) * nx + x] += 1; }
};
struct AddAt2D {
  int* c;
  int nx;
  PINPOINT_HD void operator()(int x, int y) const { c[y * nx + x] += 10; }
};
struct AddAt1D {
  int* c;
  int size;
  PINPOINT_HD void operator()(int i) const {
    if (i < size) c[i] += 100;
  }
};
struct Nothing {
  PINPOINT_HD void operator()(int) const {}
};

// Host-side behaviour of an item, for the exception test: counts finished items and throws for some.
// Device code cannot throw, so that part exists in the host compilation only.
struct FailSome {
  std::atomic<int>* finished;
  PINPOINT_HD void operator()(int i) const {
#ifndef __CUDA_ARCH__
    finished->fetch_add(1);
    if (i == 5) throw std::runtime_error("item 5");
    if (i == 2) throw std::runtime_error("item 2");
    if (i == 40) throw std::logic_error("item 40");
#endif
  }
};

class DispatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (Cuda()) PINPOINT_REQUIRE_DEVICE();
  }
  bool Cuda() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(HostAndDevice, DispatchTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Device" : "Host"; });

TEST_P(DispatchTest, EveryIndexRunsExactlyOnce) {
  for (int n : {1, 127, 128, 129, 300, 1000}) {
    std::vector<int> counts(n, 0);
    Kernel1D(n, Cuda(), [] PINPOINT_HD(int i, int* c) { c[i] += 1; }, out_array(counts.data(), n));
    EXPECT_THAT(counts, ::testing::Each(1)) << "n = " << n;
  }
}

TEST_P(DispatchTest, Kernel2DCoversTheGridOnce) {
  const int nx = 37, ny = 19;
  std::vector<int> counts(nx * ny, 0);
  Kernel2D(nx, ny, Cuda(), [nx] PINPOINT_HD(int x, int y, int* c) { c[y * nx + x] += 1; },
           out_array(counts.data(), counts.size()));
  EXPECT_THAT(counts, ::testing::Each(1));
}

TEST_P(DispatchTest, InputsAreReadAndUntouchedOutputsKeepTheCallersValues) {
  const int n = 300;
  std::vector<float> in(n), out(2 * n, -7.0f);
  for (int i = 0; i < n; ++i) in[i] = float(i) * 0.5f;
  // Only the even elements are written; the odd ones must come back as the caller had them.
  Kernel1D(n, Cuda(), [] PINPOINT_HD(int i, const float* a, float* b) { b[2 * i] = a[i] + 1.0f; },
           in_array(in.data(), n), out_array(out.data(), out.size()));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(out[2 * i], in[i] + 1.0f);
    EXPECT_EQ(out[2 * i + 1], -7.0f);
  }
}

TEST_P(DispatchTest, NullOptionalArraysReachTheBodyAsNull) {
  const int n = 10;
  std::vector<int> sawNull(n, 0);
  Kernel1D(n, Cuda(),
           [] PINPOINT_HD(int i, const float* optionalIn, float* optionalOut, int* flags) {
             flags[i] = optionalIn == nullptr && optionalOut == nullptr;
           },
           const_param_array<float>{nullptr, 0}, param_array<float>{nullptr, 0},
           out_array(sawNull.data(), n));
  EXPECT_THAT(sawNull, ::testing::Each(1));
}

TEST_P(DispatchTest, EmptyRangeDoesNothingAndNegativeIsRejected) {
  std::vector<int> untouched(4, 9);
  Kernel1D(0, Cuda(), [] PINPOINT_HD(int i, int* c) { c[i] = 0; }, out_array(untouched.data(), 4));
  Kernel2D(0, 5, Cuda(), [] PINPOINT_HD(int x, int y, int* c) { c[0] = 0; },
           out_array(untouched.data(), 4));
  EXPECT_THAT(untouched, ::testing::Each(9));
  if (Cuda()) EXPECT_EQ(device::GetLastError(), device::kSuccess);
  EXPECT_THROW(Kernel1D(-1, Cuda(), Nothing{}), std::invalid_argument);
}

TEST(Kernel1DHost, LowestFailingIndexIsRaisedAfterAllItemsFinished) {
  const int n = 64;
  std::atomic<int> finished{0};
  try {
    Kernel1D(n, false, FailSome{&finished});
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 2");
  }
  EXPECT_EQ(finished.load(), n);
}

TEST(Kernel1DDevice, LaunchesBlocksOf128AndIdleThreadsDoNothing) {
  PINPOINT_REQUIRE_DEVICE();
  // 300 items: 3 blocks of 128 threads; threads 300 ... 383 must not touch the (larger) array.
  std::vector<int> hits(384, 0);
  Kernel1D(300, true, CountHit{}, out_array(hits.data(), 384));
  EXPECT_THAT(std::vector<int>(hits.begin(), hits.begin() + 300), ::testing::Each(1));
  EXPECT_THAT(std::vector<int>(hits.begin() + 300, hits.end()), ::testing::Each(0));
  EXPECT_EQ(detail::BlocksFor(300, 128), 3u);
}

TEST(Kernel1DDevice, FailedArgumentAllocationRaisesAndKeepsCallerData) {
  PINPOINT_REQUIRE_DEVICE();
  std::vector<float> a(10, 1.0f), b(20, 2.0f);
  // The first array's copy allocates, the second's fails: the first copy is released (ASan checks
  // the free), nothing runs, and the caller's arrays keep their contents.
  device::testing::FailNextAllocations(1, 1);
  try {
    Kernel1D(10, true, ClearBoth{}, out_array(a.data(), a.size()), out_array(b.data(), b.size()));
    FAIL() << "expected an allocation failure";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "DeviceVector<float> Init 20 elements failed");
  }
  device::testing::FailNextAllocations(0);
  EXPECT_THAT(a, ::testing::Each(1.0f));
  EXPECT_THAT(b, ::testing::Each(2.0f));
}

TEST(LambdaKernels, CoverTheirGridsOnAStream) {
  PINPOINT_REQUIRE_DEVICE();
  device::Stream stream;
  ASSERT_EQ(device::StreamCreate(&stream), device::kSuccess);
  const int nx = 33, ny = 17, nz = 5, n = 1000;
  DeviceVector<int> counts(nx * ny * nz);
  device::Memset(counts.ptr(), 0, counts.size() * sizeof(int));
  int* c = counts.ptr();
  CUDA_LambdaKernel3D(nx, ny, nz, AddAt3D{c, nx, ny}, 0, stream);
  CUDA_LambdaKernel2D(nx, ny, AddAt2D{c, nx}, 0, stream);
  CUDA_LambdaKernel(n, AddAt1D{c, nx * ny * nz}, 0, stream);
  EXPECT_EQ(device::GetLastError(), device::kSuccess);
  device::StreamSynchronize(stream);
  std::vector<int> host = counts.ToHost();
  for (int i = 0; i < nx * ny * nz; ++i) {
    int expected = 1 + (i < nx * ny ? 10 : 0) + (i < n ? 100 : 0);
    ASSERT_EQ(host[i], expected) << "element " << i;
  }
  device::StreamDestroy(stream);
}

TEST(LambdaKernels, ZeroSizedLaunchIsAConfigurationError) {
  PINPOINT_REQUIRE_DEVICE();
  CUDA_LambdaKernel(0, Nothing{});
  try {
    CheckCUDAError(device::GetLastError());
    FAIL() << "expected a launch error";
  } catch (const DeviceError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("CUDA error: ") +
                                         device::ErrorString(device::kErrorInvalidConfiguration) + "\n");
  }
  EXPECT_STREQ(device::ErrorString(device::kErrorInvalidConfiguration), "invalid configuration argument");
  EXPECT_EQ(device::GetLastError(), device::kSuccess) << "the error is cleared once read";
}

TEST(LambdaKernels, EmptyKernelPreparesAStreamWithoutLeavingAnError) {
  PINPOINT_REQUIRE_DEVICE();
  device::Stream stream;
  ASSERT_EQ(device::StreamCreate(&stream), device::kSuccess);
  EmptyKernel(stream);
  EXPECT_EQ(device::StreamSynchronize(stream), device::kSuccess);
  EXPECT_EQ(device::StreamQuery(stream), device::kSuccess);
  EXPECT_EQ(device::GetLastError(), device::kSuccess);
  device::StreamDestroy(stream);
}

}  // namespace
}  // namespace pinpoint
