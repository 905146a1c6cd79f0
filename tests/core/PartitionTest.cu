// Stable partition and select on the (emulated) device against std::stable_partition.

#include "core/DeviceVector.h"
#include "core/device/Partition.h"

#include "DeviceTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <vector>

namespace pinpoint::device {
namespace {

struct IsEven {
  PINPOINT_HD bool operator()(int value) const { return value % 2 == 0; }
};

// Distinct values, so any reordering shows: item i is i, or -(i + 1) (rejected by NonNegative)
// with probability `rejectFraction`.
std::vector<int> Items(int n, double rejectFraction, unsigned seed) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution reject(rejectFraction);
  std::vector<int> items(n);
  for (int i = 0; i < n; ++i) items[i] = reject(rng) ? -(i + 1) : i;
  return items;
}

template <typename Predicate>
std::vector<int> Reference(std::vector<int> items, Predicate pred, bool selectOnly) {
  auto mid = std::stable_partition(items.begin(), items.end(), pred);
  if (selectOnly) items.erase(mid, items.end());
  return items;
}

// Runs PartitionIf or SelectIf on a stream; returns out (all numItems entries) and the count.
struct Outcome {
  std::vector<int> out;
  int numSelected;
};

template <typename Predicate>
Outcome RunOnStream(const std::vector<int>& items, Predicate pred, bool selectOnly) {
  const int n = int(items.size());
  Stream stream = nullptr;
  EXPECT_EQ(StreamCreate(&stream), kSuccess);
  DeviceVector<int> in(std::max(n, 1)), out(std::max(n, 1)), count(1);
  if (n > 0) in.CopyFromHost(items.data());
  auto call = [&](void* scratch, size_t& bytes) {
    return selectOnly ? SelectIf(scratch, bytes, in.ptr(), out.ptr(), count.ptr(), n, pred, stream)
                      : PartitionIf(scratch, bytes, in.ptr(), out.ptr(), count.ptr(), n, pred,
                                    stream);
  };
  size_t scratchBytes = 0;
  EXPECT_EQ(call(nullptr, scratchBytes), kSuccess);
  EXPECT_GT(scratchBytes, 0u);
  DeviceVector<char> scratch(scratchBytes);
  EXPECT_EQ(call(scratch.ptr(), scratchBytes), kSuccess);
  // Read back in stream order, then wait.
  Outcome result{std::vector<int>(std::max(n, 1)), -1};
  EXPECT_EQ(MemcpyAsync(result.out.data(), out.ptr(), result.out.size() * sizeof(int),
                        CopyKind::DeviceToHost, stream),
            kSuccess);
  EXPECT_EQ(MemcpyAsync(&result.numSelected, count.ptr(), sizeof(int), CopyKind::DeviceToHost,
                        stream),
            kSuccess);
  EXPECT_EQ(StreamSynchronize(stream), kSuccess);
  EXPECT_EQ(StreamDestroy(stream), kSuccess);
  result.out.resize(n);
  return result;
}

struct PartitionCase {
  int n;
  double rejectFraction;
};

void PrintTo(const PartitionCase& c, std::ostream* os) {
  *os << c.n << " items, " << c.rejectFraction << " rejected";
}

class PartitionSizes : public ::testing::TestWithParam<PartitionCase> {};

// Sizes below, at and across the host implementation's chunks (4096 items), with none, some and
// all items rejected.
INSTANTIATE_TEST_SUITE_P(Device, PartitionSizes,
                         ::testing::Values(PartitionCase{0, 0.5}, PartitionCase{1, 0.0},
                                           PartitionCase{1, 1.0}, PartitionCase{7, 0.5},
                                           PartitionCase{4095, 0.3}, PartitionCase{4096, 0.5},
                                           PartitionCase{4097, 0.9}, PartitionCase{50000, 0.0},
                                           PartitionCase{50000, 1.0}, PartitionCase{250007, 0.5}),
                         [](const auto& info) {
                           return "n" + std::to_string(info.param.n) + "_reject" +
                                  std::to_string(int(info.param.rejectFraction * 100));
                         });

TEST_P(PartitionSizes, PartitionMatchesStablePartition) {
  PINPOINT_REQUIRE_DEVICE();
  const std::vector<int> items = Items(GetParam().n, GetParam().rejectFraction, 11);
  const std::vector<int> expected = Reference(items, NonNegative{}, false);
  const Outcome got = RunOnStream(items, NonNegative{}, false);
  EXPECT_EQ(got.out, expected);
  EXPECT_EQ(got.numSelected, int(std::count_if(items.begin(), items.end(), NonNegative{})));
}

TEST_P(PartitionSizes, SelectMatchesStablePartitionFront) {
  PINPOINT_REQUIRE_DEVICE();
  const std::vector<int> items = Items(GetParam().n, GetParam().rejectFraction, 12);
  const std::vector<int> expected = Reference(items, NonNegative{}, true);
  const Outcome got = RunOnStream(items, NonNegative{}, true);
  ASSERT_EQ(got.numSelected, int(expected.size()));
  EXPECT_EQ(std::vector<int>(got.out.begin(), got.out.begin() + got.numSelected), expected);
}

TEST(Partition, UsesTheGivenPredicate) {
  PINPOINT_REQUIRE_DEVICE();
  std::vector<int> items(10000);
  std::mt19937 rng(3);
  for (int& v : items) v = int(rng() % 1000) - 500;
  const Outcome got = RunOnStream(items, IsEven{}, false);
  EXPECT_EQ(got.out, Reference(items, IsEven{}, false));
}

// Bad arguments are refused before anything is queued: out and the count keep their contents.
TEST(Partition, RefusesBadArgumentsAndWritesNothing) {
  PINPOINT_REQUIRE_DEVICE();
  const int n = 100;
  const std::vector<int> items = Items(n, 0.5, 5);
  DeviceVector<int> in(items), out(std::vector<int>(n, 77)), count(std::vector<int>{77});
  size_t needed = 0;
  ASSERT_EQ(PartitionIf(nullptr, needed, in.ptr(), out.ptr(), count.ptr(), n, NonNegative{},
                        kDefaultStream),
            kSuccess);
  DeviceVector<char> scratch(needed);

  struct BadCall {
    const char* what;
    size_t scratchBytes;
    const int* in;
    int* out;
    int* count;
    int n;
  };
  const BadCall calls[] = {
      {"negative count", needed, in.ptr(), out.ptr(), count.ptr(), -1},
      {"scratch too small", needed - 1, in.ptr(), out.ptr(), count.ptr(), n},
      {"null input", needed, nullptr, out.ptr(), count.ptr(), n},
      {"null output", needed, in.ptr(), nullptr, count.ptr(), n},
      {"null count", needed, in.ptr(), out.ptr(), nullptr, n},
      {"output overlaps input", needed, in.ptr() + 10, in.ptr(), count.ptr(), 50},
      {"in place", needed, out.ptr(), out.ptr(), count.ptr(), n},
  };
  for (const BadCall& c : calls) {
    size_t bytes = c.scratchBytes;
    EXPECT_EQ(PartitionIf(scratch.ptr(), bytes, c.in, c.out, c.count, c.n, NonNegative{},
                          kDefaultStream),
              kErrorInvalidValue)
        << c.what;
    bytes = c.scratchBytes;
    EXPECT_EQ(SelectIf(scratch.ptr(), bytes, c.in, c.out, c.count, c.n, NonNegative{},
                       kDefaultStream),
              kErrorInvalidValue)
        << c.what;
  }
  size_t query = 0;
  EXPECT_EQ(PartitionIf(nullptr, query, in.ptr(), out.ptr(), count.ptr(), -1, NonNegative{},
                        kDefaultStream),
            kErrorInvalidValue);
  EXPECT_EQ(query, 0u);
  EXPECT_EQ(DeviceSynchronize(), kSuccess);
  EXPECT_EQ(out.ToHost(), std::vector<int>(n, 77));
  EXPECT_EQ(count.ToHost(), std::vector<int>{77});
}

}  // namespace
}  // namespace pinpoint::device
