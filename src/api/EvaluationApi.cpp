// Exported ground-truth evaluation: argument checks and the call into the evaluation, guarded.

#include "api/Guard.h"
#include "core/ArgumentChecks.h"
#include "evaluation/Evaluation.h"

#include <pinpoint/pinpoint.h>

extern "C" {

// Returns the true positives, which the report also holds; the fallback is -1 because 0 matches is
// a valid outcome.
int GroundTruth_Evaluate(const GroundTruthLocalization* locs, int numLocs,
                         const GroundTruthSpot* truth, int numTruth,
                         const GroundTruthMatchSettings* settings, GroundTruthReport* report,
                         int32_t* locMatch, int32_t* truthMatch) {
  return pinpoint::api::Guarded("GroundTruth_Evaluate", -1, [&] {
    pinpoint::RequireNotNull(settings, "settings");
    // The report is assigned only once the evaluation has returned, so an exception leaves it
    // unchanged. The other arrays are passed on without a check here.
    pinpoint::RequireNotNull(report, "report");
    *report = pinpoint::evaluation::EvaluateLocalizations(locs, numLocs, truth, numTruth, *settings,
                                                     locMatch, truthMatch);
    return report->truePositives;
  });
}

}  // extern "C"
