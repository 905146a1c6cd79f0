// Every batch function and every PSF operation, run on the host path and on the device path with
// the same inputs, gives the same outputs within single-precision tolerance. The host path gives
// the baseline target's outputs to the bit on every host target this CPU supports
// (core/HostTarget.h: the wider targets keep the baseline's order of operations). Outputs
// are prefilled with a sentinel, so elements an operation must leave alone are compared too (trace
// rows beyond a fit, ev when it is not requested).

#include "DeviceTest.h"
#include "PsfTestSupport.h"
#include "core/HostTarget.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

// Each library call under test is wrapped in an Operation, a closure that takes the path flag,
// fills fresh buffers and returns them flattened into Outputs. The PSF and batch Append functions
// build these closures over one set of spots and samples, which is created once and then only
// read. One test runs each closure on host and device and compares within a tolerance; the other
// switches the host target between runs and compares bytes. The active host target and the
// last-error message are shared state, so the tests set or clear them before the runs that depend
// on them.
constexpr float kSentinel = -999.0f;
constexpr int kSpots = 37;  // not a multiple of the 128-thread block
constexpr int kRoi = 9;
constexpr int kPixels = kRoi * kRoi;

// The values are compared with a tolerance between host and device, the counts exactly.
struct Outputs {
  std::vector<float> values;
  std::vector<int> counts;
};

struct Operation {
  std::string name;
  std::function<Outputs(bool cuda)> run;
};

// Spot parameters and Poisson samples shared by every operation.
struct Inputs {
  std::vector<float> xyi, xyibg, xyzibg;      // truths, kSpots vectors each
  std::vector<float> xyibgsigma;              // the 2D truths with their width
  std::vector<float> bgConstants;             // XYI background per spot
  std::vector<float> samples2D, samples3D;    // kSpots ROIs each
  // Initialised before the constructor body runs, which already needs it for the 3D samples.
  // XYZIBg PSFs are created from a pointer to this member.
  Gauss3D_Calibration calib = testing::TypicalCalibration();

  Inputs() {
    std::mt19937 rng(42);
    // One seeded generator feeds the parameters and then both sample sets, so adding or reordering
    // a draw changes all the data after it.
    std::uniform_real_distribution<float> offset(-1.0f, 1.0f), z(-0.2f, 0.2f), I(500.0f, 3000.0f);
    for (int s = 0; s < kSpots; ++s) {
      // The centre of a 9-pixel ROI is 4, so spots lie within 3 ... 5. The background cycles
      // through 2 ... 8; spot 9, for example, gets 2 + 9 % 7 = 4.
      const float x = 4 + offset(rng), y = 4 + offset(rng), intensity = I(rng), bg = 2 + s % 7;
      xyi.insert(xyi.end(), {x, y, intensity});
      xyibg.insert(xyibg.end(), {x, y, intensity, bg});
      xyzibg.insert(xyzibg.end(), {x, y, z(rng), intensity, bg});
      xyibgsigma.insert(xyibgsigma.end(), {x, y, intensity, bg, 1.3f});
      bgConstants.push_back(bg);
    }
    // Samples are made on the host path, so creating the inputs needs no device and both sides of
    // a comparison fit the same images.
    samples2D = Sample(Gauss_CreatePSF_XYIBg(kRoi, 1.3f, false), xyibg, rng);
    samples3D = Sample(Gauss_CreatePSF_XYZIBg(kRoi, &calib, false), xyzibg, rng);
  }

  // Takes over the PSF and deletes it, so callers can pass a newly created one directly. It also
  // advances the caller's generator.
  static std::vector<float> Sample(PSF* psf, const std::vector<float>& theta, std::mt19937& rng) {
    std::vector<float> mu(kSpots * kPixels);
    PSF_ComputeExpectedValue(psf, kSpots, theta.data(), nullptr, nullptr, mu.data());
    PSF_Delete(psf);
    return testing::PoissonSample(mu, rng);
  }
};

const Inputs& SharedInputs() {
  // Built on first use and kept until the program ends, which is what keeps the pointers and
  // references held by models and operations valid.
  static const Inputs inputs;
  return inputs;
}

// The pointers refer to data in SharedInputs and are not owned. K is the number of floats per spot
// in theta; constants is null for models that fit the background.
struct PSFModel {
  const char* name;
  int K;
  std::function<PSF*(bool cuda)> create;
  const std::vector<float>* theta;
  const std::vector<float>* samples;
  const float* constants;
};

std::vector<PSFModel> PSFModels() {
  const Inputs& in = SharedInputs();
  // XYI has no background parameter, so it gets the background of each spot as a constant and can
  // use the same 2D images as XYIBg. XYIBgSigma is created with 1.1 although its images and truths
  // have width 1.3.
  return {
      {"XYI", 3, [](bool cuda) { return Gauss_CreatePSF_XYI(kRoi, 1.3f, cuda); }, &in.xyi,
       &in.samples2D, in.bgConstants.data()},
      {"XYIBg", 4, [](bool cuda) { return Gauss_CreatePSF_XYIBg(kRoi, 1.3f, cuda); }, &in.xyibg,
       &in.samples2D, nullptr},
      {"XYZIBg", 5,
       [](bool cuda) { return Gauss_CreatePSF_XYZIBg(kRoi, &SharedInputs().calib, cuda); },
       &in.xyzibg, &in.samples3D, nullptr},
      {"XYIBgSigma", 5,
       [](bool cuda) { return Gauss_CreatePSF_XYIBgSigmaFit(kRoi, 1.1f, cuda); }, &in.xyibgsigma,
       &in.samples2D, nullptr},
  };
}

// Runs body(psf) on a fresh PSF of the given path and deletes it.
Outputs WithPSF(const PSFModel& m, bool cuda, const std::function<Outputs(PSF*)>& body) {
  PSF* psf = m.create(cuda);
  EXPECT_NE(psf, nullptr) << GetLastErrorMessage();
  Outputs out = body(psf);
  PSF_Delete(psf);
  return out;
}

// Records of 3K + 6 words: the floats as values, iterations, ROI position and status as counts.
Outputs FromRecords(const std::vector<int32_t>& words, int K) {
  Outputs out;
  auto value = [&](size_t i) {
    float f;
    // Copying the bytes reads the float stored in an integer word without breaking the aliasing
    // rules.
    std::memcpy(&f, &words[i], sizeof f);
    out.values.push_back(f);
  };
  for (size_t r = 0; r < words.size(); r += 3 * K + 6) {
    // With K = 4 a record has 18 words: 0 ... 11 are floats, 12 the iterations, 13 and 14 the ROI
    // position, 15 and 16 floats again, and 17 the status.
    for (int i = 0; i < 3 * K; ++i) value(r + i);
    out.counts.insert(out.counts.end(), {words[r + 3 * K], words[r + 3 * K + 1],
                                         words[r + 3 * K + 2], words[r + 3 * K + 5]});
    value(r + 3 * K + 3);
    value(r + 3 * K + 4);
  }
  return out;
}

void AppendPSFOperations(std::vector<Operation>& ops, const PSFModel& m) {
  const int K = m.K;
  const std::string name = m.name;
  // The closures capture by value, which copies the model itself although m is a reference. They
  // need that copy, because they run after the vector from PSFModels is gone.
  ops.push_back({name + " ExpectedValue", [=](bool cuda) {
                   return WithPSF(m, cuda, [&](PSF* psf) {
                     Outputs out{std::vector<float>(kSpots * kPixels, kSentinel), {}};
                     PSF_ComputeExpectedValue(psf, kSpots, m.theta->data(), m.constants, nullptr,
                                              out.values.data());
                     return out;
                   });
                 }});
  for (bool withEv : {true, false})
    ops.push_back({name + (withEv ? " Derivatives" : " Derivatives without ev"), [=](bool cuda) {
                     return WithPSF(m, cuda, [&](PSF* psf) {
                       std::vector<float> deriv(kSpots * K * kPixels, kSentinel),
                           ev(kSpots * kPixels, kSentinel);
                       PSF_ComputeDerivatives(psf, kSpots, m.theta->data(), m.constants, nullptr,
                                              deriv.data(), withEv ? ev.data() : nullptr);
                       // The ev buffer is appended even when it was not passed to the call, so a
                       // path that wrote it anyway would show up as a difference. For K = 3 the
                       // first 37 * 3 * 81 = 8991 values are derivatives and the last 2997 are ev.
                       deriv.insert(deriv.end(), ev.begin(), ev.end());
                       return Outputs{deriv, {}};
                     });
                   }});
  ops.push_back({name + " FisherMatrix", [=](bool cuda) {
                   return WithPSF(m, cuda, [&](PSF* psf) {
                     Outputs out{std::vector<float>(kSpots * K * K, kSentinel), {}};
                     PSF_ComputeFisherMatrix(psf, kSpots, m.theta->data(), m.constants, nullptr,
                                             out.values.data());
                     return out;
                   });
                 }});
  struct MLECase {
    const char* label;
    bool fromTruth;
    int maxIterations;
    int traceBufLen;
  };
  // 40 trace rows are more than 30 iterations can fill, so some stay untouched; 3 rows can be
  // fewer than a fit needs, so writing has to stop at the end of each spot's rows. The last case
  // returns the given start without iterating.
  for (MLECase c : {MLECase{" MLE from the model's start, long trace", false, 30, 40},
                    MLECase{" MLE from the truth, short trace", true, 30, 3},
                    MLECase{" MLE without trace", false, 30, 0},
                    MLECase{" MLE with maxIterations 0", true, 0, 4}})
    ops.push_back({name + c.label, [=](bool cuda) {
                     return WithPSF(m, cuda, [&](PSF* psf) {
                       std::vector<float> theta(kSpots * K, kSentinel),
                           trace(kSpots * K * std::max(c.traceBufLen, 1), kSentinel);
                       std::vector<int> iterations(kSpots, -1);
                       PSF_ComputeMLE(psf, kSpots, m.samples->data(), m.constants, nullptr,
                                      c.fromTruth ? m.theta->data() : nullptr, theta.data(),
                                      iterations.data(), c.maxIterations, 0.1f,
                                      c.traceBufLen ? trace.data() : nullptr, c.traceBufLen);
                       theta.insert(theta.end(), trace.begin(), trace.end());
                       return Outputs{theta, iterations};
                     });
                   }});
  for (bool fromTruth : {false, true})
    ops.push_back({name + (fromTruth ? " MLEResults from the truth" : " MLEResults"),
                   [=](bool cuda) {
                     return WithPSF(m, cuda, [&](PSF* psf) {
                       // A fixed fill gives both sides the same content in words that a call
                       // leaves alone.
                       std::vector<int32_t> records(kSpots * (3 * K + 6), 0x3c3c3c3c);
                       std::vector<int> roipos(2 * kSpots);
                       // Each entry is different, so a swapped or shifted position is noticed:
                       // spot 2 has entries 4 and 5 and gets 13 and 16.
                       for (int i = 0; i < 2 * kSpots; ++i) roipos[i] = 3 * i + 1;
                       PSF_ComputeMLEResults(psf, kSpots, m.samples->data(), m.constants,
                                             roipos.data(), fromTruth ? m.theta->data() : nullptr,
                                             30, 0.1f, records.data(), nullptr, 0);
                       return FromRecords(records, K);
                     });
                   }});
}

Outputs FromResults(const std::vector<EstimationResult4>& results, std::vector<float> extra) {
  Outputs out;
  // Each spot adds 14 floats, which helps to read a reported index: value 30 is 2 * 14 + 2, the
  // third estimate of spot 2. The extra values start at 37 * 14 = 518.
  for (const EstimationResult4& r : results) {
    out.values.insert(out.values.end(), r.estimate, r.estimate + 4);
    out.values.insert(out.values.end(), r.initialValue, r.initialValue + 4);
    out.values.insert(out.values.end(), r.crlb, r.crlb + 4);
    out.values.insert(out.values.end(), {r.score, r.logLikelihood});
    out.counts.insert(out.counts.end(), {r.iterations, r.roiPosition[0], r.roiPosition[1]});
  }
  out.values.insert(out.values.end(), extra.begin(), extra.end());
  return out;
}

void AppendBatchOperations(std::vector<Operation>& ops) {
  const Inputs& in = SharedInputs();
  struct MLECase {
    const char* label;
    bool withInitial;
    int maxIterations;
    int traceBufLen;
  };
  for (MLECase c : {MLECase{"Gauss2D_ComputeMLE from the centroid, long trace", false, 25, 30},
                    MLECase{"Gauss2D_ComputeMLE from the truth, short trace", true, 25, 2},
                    MLECase{"Gauss2D_ComputeMLE without trace", false, 25, 0},
                    MLECase{"Gauss2D_ComputeMLE with maxIterations 0", false, 0, 3}})
    ops.push_back({c.label, [=, &in](bool cuda) {
                     std::vector<EstimationResult4> results(kSpots);
                     // Garbage, but the same bytes on each run, so a field that one path fails to
                     // write differs from the other path's result.
                     std::memset(results.data(), 0x3c, results.size() * sizeof(EstimationResult4));
                     std::vector<float> traces(kSpots * 4 * std::max(c.traceBufLen, 1), kSentinel);
                     Gauss2D_ComputeMLE(in.samples2D.data(), results.data(), kSpots,
                                        c.withInitial ? in.xyibg.data() : nullptr, 1.3f, kRoi,
                                        c.maxIterations, 0.1f, cuda,
                                        c.traceBufLen ? traces.data() : nullptr, c.traceBufLen);
                     return FromResults(results, traces);
                   }});
  // With 0 iterations the comparison covers the start values and their bounds alone.
  for (int maxIterations : {20, 0})
    ops.push_back({"Gauss2D_EstimateIntensityBg, maxIterations " + std::to_string(maxIterations),
                   [=, &in](bool cuda) {
                     std::vector<float> positions;
                     // The positions are the first two of the four floats per spot in xyibg.
                     for (int s = 0; s < kSpots; ++s)
                       positions.insert(positions.end(), {in.xyibg[s * 4], in.xyibg[s * 4 + 1]});
                     std::vector<float> IBg(kSpots * 2, kSentinel), crlb(kSpots * 2, kSentinel);
                     Gauss2D_EstimateIntensityBg(in.samples2D.data(), IBg.data(), crlb.data(),
                                                 kSpots, positions.data(), 1.3f, kRoi,
                                                 maxIterations, cuda);
                     IBg.insert(IBg.end(), crlb.begin(), crlb.end());
                     return Outputs{IBg, {}};
                   }});
  ops.push_back({"Gauss2D_IntensityBg_CRLB", [&in](bool cuda) {
                   Outputs out{std::vector<float>(kSpots * 2, kSentinel), {}};
                   Gauss2D_IntensityBg_CRLB(out.values.data(), kSpots, in.xyibg.data(), 1.3f, kRoi,
                                            cuda);
                   return out;
                 }});
}

std::vector<Operation> AllOperations() {
  std::vector<Operation> ops;
  for (const PSFModel& m : PSFModels()) AppendPSFOperations(ops, m);
  AppendBatchOperations(ops);
  return ops;
}

// Same value up to single-precision rounding: the device's math functions may differ from the
// host's by a few ulps, which a fit can amplify to about 1e-4 relative before it stops.
bool Agree(float host, float device) {
  // NaN is unequal even to itself, so it is handled first: two NaNs agree, one does not agree with
  // a number.
  if (std::isnan(host) || std::isnan(device)) return std::isnan(host) && std::isnan(device);
  // The difference of two equal infinities is NaN and would fail the test below, so infinities
  // must match by value and sign.
  if (std::isinf(host) || std::isinf(device)) return host == device;
  // The added 1 gives values near zero an absolute tolerance of 1e-4; for a host value of 1000 the
  // limit is about 0.1.
  return std::abs(host - device) <= 1e-4f * (1.0f + std::abs(host));
}

// The outputs of every operation on both sides agree, and the operation wrote something (a
// sentinel-only output would agree trivially).
void ExpectAgreement(const char* sideA, const Outputs& a, const char* sideB, const Outputs& b) {
  // The loop indexes b with the size of a, so a difference in length has to end the function here.
  ASSERT_EQ(a.values.size(), b.values.size());
  int mismatches = 0;
  // Stops after five differences, so that one broken operation does not flood the log with
  // thousands of lines.
  for (size_t i = 0; i < a.values.size() && mismatches < 5; ++i)
    if (!Agree(a.values[i], b.values[i])) {
      ++mismatches;
      ADD_FAILURE() << "value " << i << ": " << sideA << " " << a.values[i] << ", " << sideB
                    << " " << b.values[i];
    }
  EXPECT_EQ(a.counts, b.counts);
  bool wrote = false;
  // One side is enough, because a difference between the sides has been reported above. A single
  // value other than the sentinel counts as written.
  for (float v : a.values) wrote |= v != kSentinel;
  EXPECT_TRUE(wrote);
}

TEST(HostDeviceAgreement, EveryOperation) {
  PINPOINT_REQUIRE_DEVICE();
  // Drops any earlier message, so that one found after an operation comes from these runs.
  ClearLastError();
  for (const Operation& op : AllOperations()) {
    SCOPED_TRACE(op.name);
    const Outputs host = op.run(false), device = op.run(true);
    EXPECT_STREQ(GetLastErrorMessage(), "");
    ExpectAgreement("host", host, "device", device);
  }
}

// Runs the host path of every operation on the baseline target and on each other supported one.
TEST(HostTargetAgreement, EveryOperationGivesTheBaselinesBitsOnEverySupportedTarget) {
  // The target set below stays active after the call that sets it, so the current one is kept for
  // restoring at the end.
  const HostTarget chosen = ActiveHostTarget();
  std::vector<HostTarget> others;
  for (HostTarget t : {HostTarget::kX86_64_V3, HostTarget::kX86_64_V4})
    if (HostTargetSupported(t)) others.push_back(t);
  if (others.empty()) GTEST_SKIP() << "this build or CPU has the baseline target only";
  ClearLastError();
  // The list, and with it the shared inputs, is built before the first switch of target, so every
  // target works on the same samples.
  for (const Operation& op : AllOperations()) {
    SCOPED_TRACE(op.name);
    // Needed for each operation, because the loop below leaves the last of the other targets
    // active.
    SetHostTargetForTesting(HostTarget::kBaseline);
    const Outputs baseline = op.run(false);
    for (HostTarget t : others) {
      SCOPED_TRACE(HostTargetName(t));
      SetHostTargetForTesting(t);
      const Outputs other = op.run(false);
      // Runs before the byte comparison because it names the index and both values of a larger
      // difference, which memcmp cannot do.
      ExpectAgreement("baseline", baseline, HostTargetName(t), other);
      ASSERT_EQ(baseline.values.size(), other.values.size());
      // Stricter than ==: it tells -0 from +0 and also compares the bits of NaNs.
      EXPECT_EQ(std::memcmp(baseline.values.data(), other.values.data(),
                            baseline.values.size() * sizeof(float)),
                0)
          << "the values agree but not to the bit";
    }
    EXPECT_STREQ(GetLastErrorMessage(), "");
  }
  SetHostTargetForTesting(chosen);
}

}  // namespace
}  // namespace pinpoint
