// Device PSFs: the stream interface, the wrapper's ownership and buffer rules, the base class's
// scratch and its default MLE.

#include "DeviceTest.h"
#include "PsfTestSupport.h"

#include "core/DeviceError.h"
#include "core/DeviceVector.h"
#include "core/device/Runtime.h"
#include "psf/CUDA_PSF.h"
#include "psf/GaussPSFs.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

constexpr float kSentinel = -321.0f;

class DevicePSF : public ::testing::Test {
 protected:
  void SetUp() override {
    PINPOINT_REQUIRE_DEVICE();
    ClearLastError();
    device::GetLastError();
  }
  void TearDown() override { device::testing::FailNextAllocations(0); }
};

// The device operations are asynchronous on their stream; after it completes, the results are
// those of the host PSF.
TEST_F(DevicePSF, OperationsRunOnTheCallersStream) {
  std::unique_ptr<CUDA_PSF> psf = CreateCudaGaussPSF_XYIBg(9, 1.3f);
  std::unique_ptr<PSF> host = CreateGaussPSF_XYIBg(9, 1.3f, false);
  const std::vector<float> theta = {4.1f, 3.7f, 800.0f, 3.0f, 4.6f, 4.4f, 1200.0f, 6.0f};
  device::Stream stream = nullptr;
  ASSERT_EQ(device::StreamCreate(&stream), device::kSuccess);
  DeviceVector<float> dTheta(theta), dEv(2 * 81);
  psf->ExpectedValue(dEv.ptr(), dTheta.ptr(), nullptr, nullptr, 2, stream);
  ASSERT_EQ(device::StreamSynchronize(stream), device::kSuccess);
  std::vector<float> expected(2 * 81);
  host->ExpectedValue(expected.data(), theta.data(), nullptr, nullptr, 2);
  EXPECT_EQ(dEv.ToHost(), expected);

  // An empty batch launches nothing and leaves no launch error behind.
  psf->ExpectedValue(dEv.ptr(), dTheta.ptr(), nullptr, nullptr, 0, stream);
  psf->MLE(dEv.ptr(), nullptr, nullptr, nullptr, dTheta.ptr(), nullptr, 0, 10, 0.1f, nullptr, 0,
           stream);
  EXPECT_EQ(device::GetLastError(), device::kSuccess);
  EXPECT_EQ(device::StreamDestroy(stream), device::kSuccess);
}

TEST_F(DevicePSF, WrapperOwnsTheDevicePSFAndCopiesItsDescription) {
  const Gauss3D_Calibration calib = testing::TypicalCalibration();
  PSF* wrapped = PSF_WrapCUDA_PSF(CreateCudaGaussPSF_XYZIBg(11, calib).release());
  ASSERT_NE(wrapped, nullptr);
  EXPECT_STREQ(PSF_ThetaFormat(wrapped), "x,y,z,I,bg");
  EXPECT_EQ(PSF_ThetaSize(wrapped), 5);
  EXPECT_EQ(PSF_SampleCount(wrapped), 121);
  EXPECT_EQ(PSF_SampleIndexDims(wrapped), 2);
  EXPECT_EQ(PSF_NumConstants(wrapped), 0);
  PSF_Delete(wrapped);  // deletes the device PSF too (the sanitizer build checks for leaks)

  EXPECT_EQ(PSF_WrapCUDA_PSF(nullptr), nullptr);
  EXPECT_STREQ(GetLastErrorMessage(), "null CUDA_PSF handle");
}

// Outputs the device operation does not write come back as the caller had them.
TEST_F(DevicePSF, WrapperKeepsWhatTheOperationDoesNotWrite) {
  PSF* psf = Gauss_CreatePSF_XYIBg(9, 1.3f, true);
  std::mt19937 rng(5);
  const std::vector<float> sample = testing::PoissonSample(
      testing::ExpectedImage(Gauss2D_Model_XYIBg<float>{1.3f, 9}, {{4.2f, 4.5f, 900.0f, 4.0f}}),
      rng);
  const int traceBufLen = 40;
  std::vector<float> theta(4), trace(traceBufLen * 4, kSentinel);
  int iterations = -1;
  PSF_ComputeMLE(psf, 1, sample.data(), nullptr, nullptr, nullptr, theta.data(), &iterations, 30,
                 0.1f, trace.data(), traceBufLen);
  ASSERT_GT(iterations, 0);
  ASSERT_LT(iterations, 30);
  for (int i = 0; i < (iterations + 1) * 4; ++i) EXPECT_NE(trace[i], kSentinel);
  for (int i = (iterations + 1) * 4; i < traceBufLen * 4; ++i) ASSERT_EQ(trace[i], kSentinel);

  // No trace buffer with a trace length: the fit runs, nothing else is written.
  std::vector<float> theta2(4);
  PSF_ComputeMLE(psf, 1, sample.data(), nullptr, nullptr, nullptr, theta2.data(), nullptr, 30,
                 0.1f, nullptr, traceBufLen);
  EXPECT_EQ(theta2, theta);

  // Derivatives without ev: ev stays the caller's.
  std::vector<float> deriv(4 * 81, kSentinel), ev(81, kSentinel);
  PSF_ComputeDerivatives(psf, 1, theta.data(), nullptr, nullptr, deriv.data(), nullptr);
  for (float v : ev) EXPECT_EQ(v, kSentinel);
  for (float v : deriv) ASSERT_NE(v, kSentinel);
  EXPECT_STREQ(GetLastErrorMessage(), "");
  PSF_Delete(psf);
}

// A device PSF without an estimator of its own: records what the default MLE asks of it.
class DerivativesOnlyPSF : public CUDA_PSF {
 public:
  DerivativesOnlyPSF() : CUDA_PSF({5, 5}, 0, 2, "a,b") {}
  void FisherMatrix(const float*, const float*, const int*, int, float*, device::Stream) override {}
  void ExpectedValue(float*, const float*, const float*, const int*, int,
                     device::Stream) override {}
  void Derivatives(float* deriv, float* ev, const float* theta, const float*, const int*,
                   int numspots, device::Stream) override {
    ++calls;
    // The scratch it is handed holds every spot it is asked to evaluate.
    EXPECT_GE(MaxSpots(), numspots);
    EXPECT_EQ(deriv, GetScratch()->derivatives.ptr());
    EXPECT_EQ(ev, GetScratch()->expectedValues.ptr());
    EXPECT_GE(GetScratch()->derivatives.size(), size_t(2 * 25 * numspots));
    lastTheta = theta;
  }
  const Scratch* ScratchRecord() const { return GetScratch(); }

  int calls = 0;
  const float* lastTheta = nullptr;
};

TEST_F(DevicePSF, DefaultMLEEvaluatesDerivativesAndEstimatesNothing) {
  DerivativesOnlyPSF psf;
  EXPECT_EQ(psf.MaxSpots(), 0);
  EXPECT_EQ(psf.ScratchRecord(), nullptr);
  DeviceVector<float> theta(std::vector<float>(6, 7.0f));
  DeviceVector<int> iterations(std::vector<int>(3, -1));

  psf.MLE(nullptr, nullptr, nullptr, nullptr, theta.ptr(), iterations.ptr(), 3, 0, 0.1f, nullptr,
          0, device::kDefaultStream);
  EXPECT_EQ(psf.calls, 0);
  ASSERT_NE(psf.ScratchRecord(), nullptr) << "the scratch is allocated even without iterations";

  psf.MLE(nullptr, nullptr, nullptr, nullptr, theta.ptr(), iterations.ptr(), 3, 4, 0.1f, nullptr,
          0, device::kDefaultStream);
  EXPECT_EQ(psf.calls, 4);
  EXPECT_EQ(psf.lastTheta, theta.ptr());
  EXPECT_EQ(theta.ToHost(), std::vector<float>(6, 7.0f));
  EXPECT_EQ(iterations.ToHost(), std::vector<int>(3, -1));
  EXPECT_EQ(device::GetLastError(), device::kSuccess);
}

TEST_F(DevicePSF, SetMaxSpotsKeepsThePreviousScratchWhenAllocationFails) {
  DerivativesOnlyPSF psf;
  psf.SetMaxSpots(10);
  const auto* before = psf.ScratchRecord();
  const float* derivatives = before->derivatives.ptr();
  EXPECT_EQ(before->derivatives.size(), size_t(2 * 25 * 10));
  EXPECT_EQ(before->expectedValues.size(), size_t(25 * 10));

  for (int skip : {0, 1}) {  // the first or the second buffer of the new record fails
    SCOPED_TRACE(skip);
    device::testing::FailNextAllocations(1, skip);
    try {
      psf.SetMaxSpots(1000);
      ADD_FAILURE() << "the allocation failure must surface";
    } catch (const DeviceError& e) {
      const std::string expected =
          "DeviceVector<float> Init " + std::to_string(skip == 0 ? 2 * 25 * 1000 : 25 * 1000) +
          " elements failed";
      EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_EQ(psf.MaxSpots(), 10);
    EXPECT_EQ(psf.ScratchRecord(), before);
    EXPECT_EQ(psf.ScratchRecord()->derivatives.ptr(), derivatives);
  }
  psf.SetMaxSpots(20);
  EXPECT_EQ(psf.MaxSpots(), 20);
  EXPECT_EQ(psf.ScratchRecord()->expectedValues.size(), size_t(25 * 20));
}

}  // namespace
}  // namespace pinpoint
