// Exported pattern-analysis helpers of structured illumination: argument conversion, guarded.

#include "api/Buffers.h"
#include "api/Guard.h"
#include "silm/pattern/PatternAnalysis.h"

#include <pinpoint/pinpoint.h>

using pinpoint::api::Vectors;

extern "C" {

// Gives C callers the numeric steps used to find illumination patterns in point data: Fourier sums
// at chosen frequencies, phase and frequency correlation, projection onto angles, and correlation
// of signals. The functions keep no state here and write into buffers that the caller supplies.
void SILM_DFT2D_Points(const float* xyI, int numPts, const float* k, int numK, float* output,
                       bool cuda) {
  pinpoint::api::Guarded("SILM_DFT2D_Points", [&] {
    // Each point takes three floats and each frequency two; each output value also takes two, so
    // output is indexed in pairs.
    pinpoint::SilmDFT2DPoints(Vectors<3>(xyI), numPts, Vectors<2>(k), numK,
                              Vectors<2>(output), cuda);
  });
}

void SILM_CorrelatePhaseAndFreq(const float* pts, int numPts, const float* freq_list, int numFreq,
                                const float* phase_list, int numPhase, float* output) {
  pinpoint::api::Guarded("SILM_CorrelatePhaseAndFreq", [&] {
    // Points come in pairs here, not in threes as for the Fourier sums; the frequency and phase
    // lists are plain scalars.
    pinpoint::SilmCorrelatePhaseAndFreq(Vectors<2>(pts), numPts, freq_list, numFreq, phase_list,
                                        numPhase, output);
  });
}

void SILM_ProjectPointData(const float* points, int numPoints, int bins, float scale,
                           int numAngles, const float* angles, float* histograms, float* shifts) {
  pinpoint::api::Guarded("SILM_ProjectPointData", [&] {
    pinpoint::SilmProjectPointData(Vectors<3>(points), numPoints, bins, scale, numAngles, angles,
                                   histograms, shifts);
  });
}

void SILM_SignalCorrelation(const float* signalsA, int countA, const float* signalsB, int countB,
                            int length, float* output, int convolve) {
  pinpoint::api::Guarded("SILM_SignalCorrelation", [&] {
    // Any nonzero convolve is passed on as true.
    pinpoint::SilmSignalCorrelation(signalsA, countA, signalsB, countB, length, output,
                                    convolve != 0);
  });
}

}  // extern "C"
