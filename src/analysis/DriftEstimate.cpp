/*
 * Checks a drift request, runs the one method it names and writes a record per frame. The fiducial
 * method works on the points directly, while the others first have the frames cut into segments,
 * which must number at least two. Results go into a local buffer that is copied to the caller's
 * array as the last step, so an exception from a check or a method leaves that array untouched.
 */
#include "analysis/DriftEstimate.h"

#include "analysis/CrossCorrelationDrift.h"
#include "analysis/DriftCorrection.h"
#include "analysis/FiducialDrift.h"
#include "analysis/IntersectionDrift.h"
#include "analysis/SegmentDrift.h"
#include "core/ArgumentChecks.h"
#include "core/StringUtil.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pinpoint {

namespace {

// The null result for an unknown number is what CheckMethod tests. A new method needs a case here
// and in CheckSettings, and a branch in EstimateDrift, whose final else would otherwise run it as
// the intersection method.
const char* MethodName(int method) {
  switch (method) {
    case DRIFT_METHOD_RCC: return "rcc";
    case DRIFT_METHOD_AIM: return "aim";
    case DRIFT_METHOD_FIDUCIALS: return "fiducials";
    case DRIFT_METHOD_NEAREST_NEIGHBOR: return "nearest-neighbour";
  }
  return nullptr;
}

void CheckMethod(int method) {
  if (!MethodName(method))
    throw std::invalid_argument(SPrintf("unknown drift method %d (0 rcc, 1 aim, 2 fiducials, "
                                        "3 nearest neighbour)", method));
}

// Nearest-neighbour drift (Drift_Correct's curve) written per frame, held after its last frame.
void NearestNeighborFrameDrift(const DriftPoints& p, const DriftSettings& s, float* out) {
  std::vector<float2> xy(p.count);
  for (int i = 0; i < p.count; ++i) xy[i] = {p.x[i], p.y[i]};
  // The values are matched to the option fields by position, so their order must follow the
  // struct. segmentFrames must already be resolved here, since the estimator rejects 0.
  const DriftCorrectionOptions options{s.segmentFrames, s.radius, s.iterations, s.smoothingSegments};
  const DriftCurve curve = EstimateDriftCurve(xy.data(), p.frame, p.count, options);
  for (int f = 0; f < p.numFrames; ++f) {
    // The curve ends at the last frame that has a localization, which can come before numFrames:
    // if that is frame 980 of 1000, frames 981 to 999 repeat its value.
    const float2 d = curve.frameDrift[std::min(size_t(f), curve.frameDrift.size() - 1)];
    out[2 * size_t(f)] = d.x;
    out[2 * size_t(f) + 1] = d.y;
  }
}

// The settings the method reads, checked before any work.
void CheckSettings(const DriftSettings& s) {
  // Comes first because the switch below has no default and would let an unknown method through.
  CheckMethod(s.method);
  // 0 is allowed and asks for the automatic segment length.
  RequireNotNegative(s.segmentFrames, "segmentFrames");
  // Fields of the other methods are not looked at, so a bad value there raises nothing.
  switch (s.method) {
    case DRIFT_METHOD_RCC:
      RequirePositiveFinite(s.pixelSize, "pixelSize");
      RequirePositiveFinite(s.maxDrift, "maxDrift");
      RequireNonNegativeFinite(s.maxResidual, "maxResidual");
      break;
    case DRIFT_METHOD_AIM:
      RequirePositiveFinite(s.radius, "radius");
      RequirePositiveFinite(s.searchWindow, "searchWindow");
      break;
    case DRIFT_METHOD_FIDUCIALS:
      RequirePositiveFinite(s.radius, "radius");
      // Written as a negated range so that NaN, which fails both comparisons, is rejected too.
      if (!(s.minFrameFraction > 0 && s.minFrameFraction <= 1))
        throw std::invalid_argument(
            SPrintf("minFrameFraction must be in (0, 1], got %g", s.minFrameFraction));
      RequireNotNegative(s.smoothingFrames, "smoothingFrames");
      break;
    case DRIFT_METHOD_NEAREST_NEIGHBOR:
      RequirePositiveFinite(s.radius, "radius");
      RequireInRange(s.iterations, 1, DRIFT_MAX_ITERATIONS, "iterations");
      RequireAtLeast(s.smoothingSegments, 1, "smoothingSegments");
      break;
  }
}

}  // namespace

// Fills in the fields of all methods, not just those the chosen one reads; apart from the method
// number, only the radius depends on the choice.
DriftSettings DefaultDriftSettings(int method) {
  CheckMethod(method);
  DriftSettings s{};
  s.method = method;
  s.segmentFrames = 0;
  s.pixelSize = 0.2f;
  s.maxDrift = 10;
  s.maxResidual = 0;
  s.searchWindow = 1;
  s.radius = method == DRIFT_METHOD_AIM ? 0.2f : 1.0f;
  s.minFrameFraction = 0.8f;
  s.smoothingFrames = 50;
  s.iterations = 10;
  s.smoothingSegments = 5;
  return s;
}

DriftSummary EstimateDrift(const DriftPoints& points, const DriftSettings& s,
                           const std::vector<float2>& picked, float* out) {
  CheckSettings(s);
  CheckDriftPoints(points);
  RequireNotNull(out, "drift");
  // The method has been checked by now, so its name is not null when it is formatted. Refusing z
  // here also means the segment methods run with a stride of 2.
  if (points.z && s.method != DRIFT_METHOD_FIDUCIALS)
    throw std::invalid_argument(SPrintf("z drift is measured by the fiducial method only, not by %s",
                                        MethodName(s.method)));
  if (!picked.empty() && s.method != DRIFT_METHOD_FIDUCIALS)
    throw std::invalid_argument("picked positions are for the fiducial method only");
  for (size_t k = 0; k < picked.size(); ++k)
    if (!std::isfinite(picked[k].x) || !std::isfinite(picked[k].y))
      throw std::invalid_argument(SPrintf("picked position %d is not finite", int(k)));

  const int stride = points.z ? 3 : 2;
  // Sized in size_t, so the product with the stride is not limited to the range of int.
  std::vector<float> drift(size_t(points.numFrames) * stride, 0.0f);
  DriftSummary summary{};
  if (s.method == DRIFT_METHOD_FIDUCIALS) {
    const FiducialOptions options{s.radius, s.minFrameFraction, s.smoothingFrames};
    summary.fiducials = FiducialDrift(points, picked, options, stride, drift.data());
  } else {
    // With automatic length, 1005 frames give segments of 101 frames.
    const int segmentFrames =
        s.segmentFrames > 0 ? s.segmentFrames : AutomaticSegmentFrames(points.numFrames);
    const std::vector<DriftSegment> segments =
        CutIntoSegments(points, segmentFrames, DRIFT_MIN_SEGMENT_LOCALIZATIONS);
    summary.segments = int(segments.size());
    // A single segment has no partner to measure a shift against. The list is not empty here,
    // because the points were checked to hold at least one localization.
    if (segments.size() == 1)
      throw std::invalid_argument(SPrintf(
          "the localizations lie in one segment (frames 0 to %d): use shorter segments",
          segments[0].lastFrame));
    if (s.method == DRIFT_METHOD_NEAREST_NEIGHBOR) {
      // The estimator cuts the frames itself, so it gets a copy of the settings with the resolved
      // length and arrives at the same segments. The cut above serves this method as the check on
      // sparse segments and for the segment count.
      DriftSettings nn = s;
      nn.segmentFrames = segmentFrames;
      NearestNeighborFrameDrift(points, nn, drift.data());
    } else if (s.method == DRIFT_METHOD_RCC) {
      // Pairs rejected for their residual are reported in the summary beside those kept; they do
      // not raise here.
      const CrossCorrelationResult r =
          CrossCorrelationDrift(points, segments, {s.pixelSize, s.maxDrift, s.maxResidual});
      summary.pairs = r.pairsKept;
      summary.pairsDropped = r.pairsDropped;
      WriteFrameDrift(segments, r.drift, points.numFrames, stride, drift.data());
    } else {
      const SegmentDrift d = IntersectionDrift(points, segments, {s.radius, s.searchWindow});
      WriteFrameDrift(segments, d, points.numFrames, stride, drift.data());
    }
  }
  std::copy(drift.begin(), drift.end(), out);
  return summary;
}

}  // namespace pinpoint
