// Bad arguments of the structured-illumination exports: a clear last error and nothing written,
// instead of reads past the caller's arrays. An empty batch does nothing on both paths.

#include "SilmTestSupport.h"

#include "core/device/Runtime.h"

#include <pinpoint/pinpoint.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace pinpoint {
namespace {

// Builds a complete set of valid arguments with outputs prefilled with a sentinel, spoils one
// argument, calls an export, then checks the last error text and that the sentinels survived.
// Arguments owns the arrays and keeps separate pointers to most of them, so a case can change a
// value in an array or null its pointer, while the owned outputs stay there to be inspected. The
// last error can outlive a call, so it is cleared before each one. A second test makes the calls
// unspoiled, then with nothing to process.
constexpr float kSentinel = -555.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int kSpots = 3, kFrames = 4, kPatterns = 4, kRoi = 7, kPixels = kRoi * kRoi;

// Valid arguments for every export; each case breaks one of them.
struct Arguments {
  std::vector<float> images = std::vector<float>(kSpots * kFrames * kPixels, 5.0f);
  // One entry per spot and pattern, spot by spot, 12 in all: modulation[5] in a case is pattern 1
  // of spot 1, and modulation[11] is the last entry. The last field, relint, is 0.25, so a spot's
  // four patterns add up to 1.
  std::vector<SILM_Modulation> modulation = std::vector<SILM_Modulation>(
      kSpots * kPatterns, SILM_Modulation{1.0f, 0.0f, 0.5f, 0.0f, 0.25f});
  // Has to stay within [0, kPatterns): SILM_ASW_ComputeOnOffProb rejects a start equal to
  // numPatterns, so 3 is the highest value that suits all calls.
  std::vector<int> starts = {0, 1, 3};
  std::vector<int> roipos = std::vector<int>(2 * kSpots, 0);
  // x, y, intensity and background per spot; 3 puts x and y on the middle pixel of the 7 x 7 ROI.
  std::vector<float> theta = std::vector<float>(4 * kSpots, 3.0f);
  SILM_ASW_Params params = testing::SilmParams(kRoi, kPatterns, 1.2f, 10);
  // Points at the member above, so a case that edits params reaches the call without touching this
  // pointer. This pointer and the ones further down refer to the object's own data: a copied
  // Arguments would still point into its source, so the tests build it in place and pass it by
  // reference.
  const SILM_ASW_Params* paramsArg = &params;
  int numspots = kSpots, numFrames = kFrames, numPatterns = kPatterns;
  std::vector<float> phases = std::vector<float>(kPatterns, 0.5f);

  // Outputs, filled with sentinels.
  std::vector<EstimationResult4> results = std::vector<EstimationResult4>(kSpots);
  // Two rows of four values per spot, matching the trace length of 2 that MLE() passes.
  std::vector<float> trace = std::vector<float>(kSpots * 2 * 4, kSentinel);
  std::vector<float> fisher = std::vector<float>(kSpots * 16, kSentinel);
  std::vector<float> expected = std::vector<float>(kSpots * kFrames * kPixels, kSentinel);
  // Patterns x height x width, 4 x 5 x 6 = 120 floats, in step with the literal sizes in
  // Background().
  std::vector<float> background = std::vector<float>(kPatterns * 5 * 6, kSentinel);
  std::vector<float> IBg = std::vector<float>(2 * kSpots * kFrames, kSentinel);
  // Copies of IBg, which give both its size (two values per spot and frame) and its sentinels. IBg
  // must be declared first, because members are initialised in declaration order.
  std::vector<float> prob = IBg, variance = IBg;
  std::vector<float> expectedIntensities = std::vector<float>(kSpots * kFrames, kSentinel);
  // Inputs a case can null.
  const float* imagesArg = images.data();
  const SILM_Modulation* modulationArg = modulation.data();
  const int* startsArg = starts.data();
  const int* roiposArg = roipos.data();
  const float* thetaArg = theta.data();
  const float* phasesArg = phases.data();
  // Nulling an output pointer leaves its vector in place, so NothingWritten can still read it. The
  // cases change elements only in place; resizing a vector after construction could leave its
  // pointer dangling.
  EstimationResult4* resultsArg = results.data();
  float* fisherArg = fisher.data();
  float* backgroundArg = background.data();
  float* IBgArg = IBg.data();
  float* probArg = prob.data();
  float* varianceArg = variance.data();
  float* expectedIntensitiesArg = expectedIntensities.data();

  // Only the first estimate of each result carries the sentinel, and it is the one field
  // NothingWritten reads there.
  Arguments() {
    for (EstimationResult4& r : results) r.estimate[0] = kSentinel;
  }

  // The null before the ROI positions means no initial values, so a valid call also works out its
  // own start from the frames.
  void MLE(bool cuda) {
    SILM_ASW_ComputeMLE(imagesArg, modulationArg, resultsArg, numspots, numFrames, startsArg,
                        paramsArg, nullptr, roiposArg, cuda ? 1 : 0, trace.data(), 2);
  }
  void Fisher() {
    SILM_ASW_ComputeFisherMatrix(expected.data(), fisherArg, modulationArg, thetaArg, numspots,
                                 numFrames, startsArg, paramsArg);
  }
  void Background() {
    SILM_ASW_ComputeBackgroundMatrix(backgroundArg, numPatterns, 6, 5, 1.3f, 1.1f, 0.6f, phasesArg);
  }
  void OnOff(bool cuda) {
    SILM_ASW_ComputeOnOffProb(imagesArg, modulationArg, thetaArg, IBgArg, probArg, varianceArg,
                              expectedIntensitiesArg, paramsArg, numFrames, numspots, startsArg,
                              roiposArg, cuda);
  }

  // Scans all outputs whichever export ran, so a write into another call's array shows up too.
  // Exact comparison works because the sentinel is stored and read back unchanged, and a written
  // NaN also compares unequal.
  bool NothingWritten() const {
    for (const EstimationResult4& r : results)
      if (r.estimate[0] != kSentinel) return false;
    for (const std::vector<float>* v :
         {&trace, &fisher, &expected, &background, &IBg, &prob, &variance, &expectedIntensities})
      for (float x : *v)
        if (x != kSentinel) return false;
    return true;
  }
};

// breakIt runs on a fresh Arguments just before call, so the two share nothing but that object.
struct BadCase {
  const char* what;
  std::function<void(Arguments&)> breakIt;
  std::function<void(Arguments&)> call;
  const char* message;  // part of the expected last error
};

// Free functions give these calls one common type, void (*)(Arguments&). The braced list that
// ValidAndEmptyCalls loops over needs that to be deduced; lambdas would each have their own type.
void MLEHost(Arguments& a) { a.MLE(false); }
void MLEDevice(Arguments& a) { a.MLE(true); }
void Fisher(Arguments& a) { a.Fisher(); }
void Background(Arguments& a) { a.Background(); }
void OnOffHost(Arguments& a) { a.OnOff(false); }
void OnOffDevice(Arguments& a) { a.OnOff(true); }

TEST(SilmArguments, BadArgumentsFailWithoutWriting) {
  // The device cases run without asking for a device, so their argument errors must be reported
  // before one is needed. The two int range cases keep the small arrays: 50000000 frames x 49
  // pixels = 2.45e9 and 50000 x 50000 pixels = 2.5e9 both exceed 2147483647, so the call has to
  // refuse before reading pixels.
  const BadCase cases[] = {
      {"MLE: params null", [](Arguments& a) { a.paramsArg = nullptr; }, MLEHost, "params is null"},
      {"MLE: numPatterns 0", [](Arguments& a) { a.params.numPatterns = 0; }, MLEHost,
       "numPatterns must be at least 1, got 0"},
      {"MLE: roisize 0", [](Arguments& a) { a.params.roisize = 0; }, MLEDevice,
       "roisize must be at least 1, got 0"},
      {"MLE: negative start pattern", [](Arguments& a) { a.starts[2] = -1; }, MLEHost,
       "startPatterns[2] = -1 is negative"},
      {"MLE: negative start pattern, device", [](Arguments& a) { a.starts[1] = -4; }, MLEDevice,
       "startPatterns[1] = -4 is negative"},
      {"MLE: negative numFrames", [](Arguments& a) { a.numFrames = -1; }, MLEHost,
       "numFrames must be at least 1, got -1"},
      {"MLE: samples beyond the int range", [](Arguments& a) { a.numFrames = 50000000; }, MLEHost,
       "50000000 frames of 7 x 7 pixels are too many for one spot"},
      {"OnOff: ROI beyond the int range", [](Arguments& a) { a.params.roisize = 50000; },
       OnOffHost, "4 frames of 50000 x 50000 pixels"},
      {"MLE: negative numspots", [](Arguments& a) { a.numspots = -2; }, MLEHost,
       "numspots must not be negative, got -2"},
      {"MLE: images null", [](Arguments& a) { a.imagesArg = nullptr; }, MLEHost,
       "imageData is null"},
      {"MLE: modulation null", [](Arguments& a) { a.modulationArg = nullptr; }, MLEDevice,
       "modulation is null"},
      {"MLE: results null", [](Arguments& a) { a.resultsArg = nullptr; }, MLEHost,
       "results is null"},
      {"MLE: start patterns null", [](Arguments& a) { a.startsArg = nullptr; }, MLEHost,
       "startPatterns is null"},
      {"MLE: roipos null", [](Arguments& a) { a.roiposArg = nullptr; }, MLEHost, "roipos is null"},
      {"MLE: no frames", [](Arguments& a) { a.numFrames = 0; }, MLEDevice,
       "numFrames must be at least 1, got 0"},
      {"MLE: sigma 0", [](Arguments& a) { a.params.sigma = 0; }, MLEHost,
       "params->sigma must be positive and finite, got 0"},
      {"MLE: sigma NaN", [](Arguments& a) { a.params.sigma = kNaN; }, MLEDevice,
       "params->sigma must be positive and finite, got nan"},
      {"MLE: sigma infinite", [](Arguments& a) { a.params.sigma = kInf; }, MLEHost,
       "params->sigma must be positive and finite, got inf"},
      {"MLE: levMarLambda NaN", [](Arguments& a) { a.params.levMarLambda = kNaN; }, MLEHost,
       "params->levMarLambda must be finite and not negative, got nan"},
      {"MLE: levMarLambda negative", [](Arguments& a) { a.params.levMarLambda = -0.5f; },
       MLEDevice, "params->levMarLambda must be finite and not negative, got -0.5"},
      {"MLE: NaN phase", [](Arguments& a) { a.modulation[5].phase = kNaN; }, MLEHost,
       "modulation[5].phase must be finite, got nan"},
      {"MLE: NaN relint", [](Arguments& a) { a.modulation[11].relint = kNaN; }, MLEDevice,
       "modulation[11].relint must be finite, got nan"},
      {"MLE: infinite kx", [](Arguments& a) { a.modulation[0].kx = -kInf; }, MLEHost,
       "modulation[0].kx must be finite, got -inf"},
      {"MLE: maxIterations beyond the limit",
       [](Arguments& a) { a.params.maxIterations = PINPOINT_MAX_ITERATIONS + 1; }, MLEDevice,
       "maxIterations 1001 exceeds the limit of 1000"},
      {"Fisher: numPatterns -3", [](Arguments& a) { a.params.numPatterns = -3; }, Fisher,
       "numPatterns must be at least 1, got -3"},
      {"Fisher: negative start pattern", [](Arguments& a) { a.starts[0] = -1; }, Fisher,
       "startPatterns[0] = -1 is negative"},
      {"Fisher: fisher null", [](Arguments& a) { a.fisherArg = nullptr; }, Fisher,
       "fisher is null"},
      {"Fisher: theta null", [](Arguments& a) { a.thetaArg = nullptr; }, Fisher, "theta is null"},
      {"Fisher: params null", [](Arguments& a) { a.paramsArg = nullptr; }, Fisher,
       "params is null"},
      {"Background: no patterns", [](Arguments& a) { a.numPatterns = 0; }, Background,
       "numPatterns must be at least 1, got 0"},
      {"Background: dst null", [](Arguments& a) { a.backgroundArg = nullptr; }, Background,
       "dst is null"},
      {"Background: phases null", [](Arguments& a) { a.phasesArg = nullptr; }, Background,
       "phases is null"},
      {"OnOff: start pattern = numPatterns", [](Arguments& a) { a.starts[1] = kPatterns; },
       OnOffHost, "startPatterns[1] = 4 is outside [0, 4)"},
      {"OnOff: negative start pattern, device", [](Arguments& a) { a.starts[0] = -1; }, OnOffDevice,
       "startPatterns[0] = -1 is outside [0, 4)"},
      {"OnOff: numPatterns 0", [](Arguments& a) { a.params.numPatterns = 0; }, OnOffHost,
       "numPatterns must be at least 1, got 0"},
      {"OnOff: roisize -1", [](Arguments& a) { a.params.roisize = -1; }, OnOffHost,
       "roisize must be at least 1, got -1"},
      {"OnOff: gaussFits null", [](Arguments& a) { a.thetaArg = nullptr; }, OnOffHost,
       "gaussFits is null"},
      {"OnOff: IBg null", [](Arguments& a) { a.IBgArg = nullptr; }, OnOffDevice, "IBg is null"},
      {"OnOff: probOnOff null", [](Arguments& a) { a.probArg = nullptr; }, OnOffHost,
       "probOnOff is null"},
      {"OnOff: crlbVariance null", [](Arguments& a) { a.varianceArg = nullptr; }, OnOffHost,
       "crlbVariance is null"},
      {"OnOff: expectedIntensities null", [](Arguments& a) { a.expectedIntensitiesArg = nullptr; },
       OnOffHost, "expectedIntensities is null"},
      {"OnOff: roipos null", [](Arguments& a) { a.roiposArg = nullptr; }, OnOffHost,
       "roipos is null"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    Arguments a;
    c.breakIt(a);
    ClearLastError();
    c.call(a);
    // A substring match, so the message may carry other text around the expected part. If the call
    // reports no error the message is empty, find returns npos and the case fails.
    EXPECT_NE(std::string(GetLastErrorMessage()).find(c.message), std::string::npos)
        << "last error: " << GetLastErrorMessage();
    EXPECT_TRUE(a.NothingWritten());
    ClearLastError();
  }
}

// The same calls with valid arguments succeed (so the cases above fail for their own reason; the
// device path where there is a device), and no spots, or an empty background image, do nothing
// even with null arrays.
TEST(SilmArguments, ValidAndEmptyCalls) {
  std::vector<void (*)(Arguments&)> valid = {MLEHost, Fisher, Background, OnOffHost};
  if (device::DeviceAvailable()) valid.insert(valid.end(), {MLEDevice, OnOffDevice});
  for (const auto& call : valid) {
    Arguments a;
    ClearLastError();
    call(a);
    EXPECT_STREQ(GetLastErrorMessage(), "");
    // A successful call must change at least one output. This also shows that NothingWritten can
    // return false, without which its use in the bad cases would prove little.
    EXPECT_FALSE(a.NothingWritten());
  }
  for (const auto& call : {MLEHost, MLEDevice, Fisher, OnOffHost, OnOffDevice}) {
    Arguments a;
    // The zero count has to take precedence over the null checks: with three spots, the same null
    // params gives "params is null". Background is not in this list because it takes no spot
    // count; its empty case follows below.
    a.numspots = 0;
    a.imagesArg = nullptr;
    a.paramsArg = nullptr;
    a.resultsArg = nullptr;
    a.IBgArg = nullptr;
    ClearLastError();
    call(a);
    EXPECT_STREQ(GetLastErrorMessage(), "");
    EXPECT_TRUE(a.NothingWritten());
  }
  float untouched = kSentinel;
  ClearLastError();
  // Width 0 makes the image empty. dst is a single float, so a write to its first element would
  // show, and the null phases must not be reported as an error.
  SILM_ASW_ComputeBackgroundMatrix(&untouched, 4, 0, 5, 1.3f, 1.0f, 0.5f, nullptr);
  EXPECT_STREQ(GetLastErrorMessage(), "");
  EXPECT_EQ(untouched, kSentinel);
}

}  // namespace
}  // namespace pinpoint
