// Forced device allocation failures inside the structured-illumination exports: each surfaces at
// the C boundary as the allocation error, without a crash, what was allocated is freed (the
// sanitizer build reports leaks), and the next call works. Only bit 0 of SILM_ASW_ComputeMLE's
// `cuda` selects the device.

#include "AllocationFailureTest.h"
#include "DeviceTest.h"
#include "SilmTestSupport.h"

#include "api/Guard.h"
#include "core/device/Runtime.h"
#include "silm/SilmBatch.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

// Runs the device work of the exports while device allocations are made to fail, and looks at the
// last error afterwards. DeviceCalls lists the work as calls without arguments; each reads the one
// shared input set and allocates its own outputs, so a call can be repeated and the order does not
// matter. The second test calls MLE directly, using a forced failure as a probe: an error means
// the device path was taken.
constexpr int kSpots = 5, kFrames = 4, kPatterns = 4, kRoi = 7, kPixels = kRoi * kRoi;

struct Inputs {
  std::vector<float> frames = std::vector<float>(kSpots * kFrames * kPixels, 3.0f);
  std::vector<SILM_Modulation> modulation = std::vector<SILM_Modulation>(
      kSpots * kPatterns, SILM_Modulation{1.2f, 0.3f, 0.7f, 0.4f, 0.25f});
  std::vector<int> starts = std::vector<int>(kSpots, 1), roipos = std::vector<int>(2 * kSpots, 4);
  std::vector<float> theta = std::vector<float>(4 * kSpots, 3.0f);
  SILM_ASW_Params params = testing::SilmParams(kRoi, kPatterns, 1.2f, 10);
};

// Built on first use and kept until the program ends, so lambdas without captures can reach it and
// its data pointers stay valid.
const Inputs& SharedInputs() {
  static const Inputs inputs;
  return inputs;
}

// cuda is passed on as it is, not reduced to 0 or 1, because the bit test needs 2 and 3 to arrive
// unchanged.
void MLE(int cuda, const float* initial) {
  const Inputs& in = SharedInputs();
  std::vector<EstimationResult4> results(kSpots);
  std::vector<float> trace(kSpots * 3 * 4);
  SILM_ASW_ComputeMLE(in.frames.data(), in.modulation.data(), results.data(), kSpots, kFrames,
                      in.starts.data(), &in.params, initial, in.roipos.data(), cuda, trace.data(),
                      3);
}

std::vector<testing::DeviceCall> DeviceCalls() {
  return {
      {"SILM_ASW_ComputeMLE, summed-frames start", [] { MLE(1, nullptr); }},
      {"SILM_ASW_ComputeMLE, given start", [] { MLE(1, SharedInputs().theta.data()); }},
      {"SILM_ASW_ComputeOnOffProb",
       [] {
         const Inputs& in = SharedInputs();
         std::vector<float> IBg(2 * kSpots * kFrames), prob(IBg), variance(IBg),
             expected(kSpots * kFrames);
         SILM_ASW_ComputeOnOffProb(in.frames.data(), in.modulation.data(), in.theta.data(),
                                   IBg.data(), prob.data(), variance.data(), expected.data(),
                                   &in.params, kFrames, kSpots, in.starts.data(), in.roipos.data(),
                                   true);
       }},
      {"Fisher matrices on the device",
       [] {
         const Inputs& in = SharedInputs();
         std::vector<float> fisher(16 * kSpots), expected(kSpots * kFrames * kPixels);
         api::Guarded("SilmFisherMatrix", [&] {
           // SILM_ASW_ComputeFisherMatrix takes no device flag, so the function is called directly
           // with true as its last argument. The cast views the flat theta as one vector of four
           // floats per spot, 20 floats as 5 vectors.
           SilmFisherMatrix(expected.data(), fisher.data(), in.modulation.data(),
                            reinterpret_cast<const Vector<float, 4>*>(in.theta.data()), kSpots,
                            kFrames, in.starts.data(), &in.params, true);
         });
       }},
      {"background images on the device",
       [] {
         const float phases[kPatterns] = {0.0f, 1.0f, 2.0f, 3.0f};
         std::vector<float> dst(kPatterns * 6 * 5);
         api::Guarded("SilmBackgroundMatrix", [&] {
           SilmBackgroundMatrix(dst.data(), kPatterns, 6, 5, 1.2f, 1.1f, 0.6f, phases, true);
         });
       }},
  };
}

TEST(SilmDeviceFailure, EveryAllocationOfACallCanFailCleanly) {
  PINPOINT_REQUIRE_DEVICE();
  testing::ExpectEveryAllocationCanFailCleanly(DeviceCalls());
}

TEST(SilmDeviceFailure, LowestBitOfCudaSelectsTheDevice) {
  PINPOINT_REQUIRE_DEVICE();
  // 1 and 3 have bit 0 set and must fail; 0 and 2 must succeed, which they can only do without
  // allocating on the device.
  for (int cuda : {0, 1, 2, 3}) {
    SCOPED_TRACE(::testing::Message() << "cuda = " << cuda);
    ClearLastError();
    device::testing::FailNextAllocations(1000);  // any device allocation fails
    MLE(cuda, nullptr);
    // Disarms what is left of the 1000 failures, which would otherwise hit later device calls.
    device::testing::FailNextAllocations(0);
    EXPECT_EQ(std::string(GetLastErrorMessage()).empty(), (cuda & 1) == 0) << GetLastErrorMessage();
    ClearLastError();
  }
}

}  // namespace
}  // namespace pinpoint
