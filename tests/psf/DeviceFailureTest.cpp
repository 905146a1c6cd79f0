// Forced device allocation failures inside batch calls and wrapper calls: each one surfaces at the
// C boundary as the allocation error, retrievable as the last error, without a crash; what was
// already allocated is freed (the sanitizer build reports leaks); and the next call works.

#include "AllocationFailureTest.h"
#include "DeviceTest.h"
#include "PsfTestSupport.h"

#include "core/device/Runtime.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

// Builds a table of named calls into the C interface and hands it to a shared checker that makes
// their device allocations fail. Each entry is a lambda that owns its output buffers and creates
// and deletes its own PSF where it needs one, so entries can run repeatedly and in any order. The
// inputs are shared and constant: 5 spots of 7 x 7 = 49 pixels.
constexpr int kSpots = 5, kRoi = 7, kPixels = kRoi * kRoi;

std::vector<testing::DeviceCall> DeviceCalls() {
  // The inputs are static because the lambdas run after this function has returned; static locals
  // also need no capture.
  static const std::vector<float> images(kSpots * kPixels, 3.0f);
  static const std::vector<float> theta4 = [] {
    const float spot[4] = {3.0f, 3.2f, 500.0f, 2.0f};
    std::vector<float> t(kSpots * 4);
    // Repeats the four start values for each spot, so t[4] to t[7] hold 3, 3.2, 500 and 2 again.
    for (size_t i = 0; i < t.size(); ++i) t[i] = spot[i % 4];
    return t;
  }();
  // An x and a y per spot; 3 is the middle pixel index of a 7-pixel side.
  static const std::vector<float> positions(kSpots * 2, 3.0f);
  return {
      {"Gauss2D_ComputeMLE",
       [] {
         std::vector<EstimationResult4> results(kSpots);
         // Three trace entries of four parameters per spot, 5 * 4 * 3 = 60 floats; the 3 must
         // match the trace length passed last.
         std::vector<float> traces(kSpots * 4 * 3);
         Gauss2D_ComputeMLE(images.data(), results.data(), kSpots, theta4.data(), 1.2f, kRoi, 10,
                            0.1f, true, traces.data(), 3);
       }},
      {"Gauss2D_EstimateIntensityBg",
       [] {
         std::vector<float> IBg(kSpots * 2), crlb(kSpots * 2);
         Gauss2D_EstimateIntensityBg(images.data(), IBg.data(), crlb.data(), kSpots,
                                     positions.data(), 1.2f, kRoi, 10, true);
       }},
      {"Gauss2D_IntensityBg_CRLB",
       [] {
         std::vector<float> crlb(kSpots * 2);
         Gauss2D_IntensityBg_CRLB(crlb.data(), kSpots, theta4.data(), 1.2f, kRoi, true);
       }},
      {"wrapped PSF_ComputeMLE",
       [] {
         PSF* psf = Gauss_CreatePSF_XYIBg(kRoi, 1.2f, true);
         std::vector<float> out(kSpots * 4), trace(kSpots * 4 * 3);
         std::vector<int> iterations(kSpots);
         PSF_ComputeMLE(psf, kSpots, images.data(), nullptr, nullptr, theta4.data(), out.data(),
                        iterations.data(), 10, 0.1f, trace.data(), 3);
         PSF_Delete(psf);
       }},
      {"wrapped PSF_ComputeMLEResults",
       [] {
         PSF* psf = Gauss_CreatePSF_XYIBg(kRoi, 1.2f, true);
         // Raw 32-bit words, 18 per spot; a change of the record's size must be followed here.
         std::vector<int32_t> records(kSpots * 18);
         std::vector<float> trace(kSpots * 4 * 3);
         const std::vector<int> roipos(kSpots * 2, 1);
         PSF_ComputeMLEResults(psf, kSpots, images.data(), nullptr, roipos.data(), theta4.data(),
                               10, 0.1f, records.data(), trace.data(), 3);
         PSF_Delete(psf);
       }},
      {"wrapped PSF_ComputeDerivatives",
       [] {
         PSF* psf = Gauss_CreatePSF_XYIBg(kRoi, 1.2f, true);
         // One 49-pixel image per parameter and spot, 5 * 4 * 49 = 980 floats, and one expected
         // image per spot.
         std::vector<float> deriv(kSpots * 4 * kPixels), ev(kSpots * kPixels);
         PSF_ComputeDerivatives(psf, kSpots, theta4.data(), nullptr, nullptr, deriv.data(),
                                ev.data());
         PSF_Delete(psf);
       }},
      {"wrapped PSF_ComputeFisherMatrix",
       [] {
         PSF* psf = Gauss_CreatePSF_XYIBg(kRoi, 1.2f, true);
         // A 4 x 4 matrix per spot.
         std::vector<float> fisher(kSpots * 16);
         PSF_ComputeFisherMatrix(psf, kSpots, theta4.data(), nullptr, nullptr, fisher.data());
         PSF_Delete(psf);
       }},
      {"wrapped PSF_ComputeExpectedValue",
       [] {
         const Gauss3D_Calibration calib = testing::TypicalCalibration();
         PSF* psf = Gauss_CreatePSF_XYZIBg(kRoi, &calib, true);
         // Five parameters per spot here, since this model adds z; theta4 would be too short.
         const std::vector<float> theta(kSpots * 5, 3.0f);
         std::vector<float> ev(kSpots * kPixels);
         PSF_ComputeExpectedValue(psf, kSpots, theta.data(), nullptr, nullptr, ev.data());
         PSF_Delete(psf);
       }},
  };
}

TEST(DeviceFailure, EveryAllocationOfACallCanFailCleanly) {
  PINPOINT_REQUIRE_DEVICE();
  testing::ExpectEveryAllocationCanFailCleanly(DeviceCalls());
}

}  // namespace
}  // namespace pinpoint
