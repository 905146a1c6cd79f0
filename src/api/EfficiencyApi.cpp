// Exported efficiency of an evaluation: the argument checks and the formula, guarded.

#include "api/Guard.h"
#include "evaluation/Efficiency.h"

#include <pinpoint/pinpoint.h>

#include <cmath>

extern "C" {

float GroundTruth_Efficiency(float jaccard, float rmseNm, float alphaPerNm) {
  return pinpoint::api::Guarded("GroundTruth_Efficiency", std::nanf(""), [&] {
    return pinpoint::evaluation::Efficiency(jaccard, rmseNm, alphaPerNm);
  });
}

}  // extern "C"
