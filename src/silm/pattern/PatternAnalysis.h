#pragma once
// Helpers that find a structured-illumination pattern (direction, spatial frequency, phase) in
// localizations and intensity traces before the pattern estimators run.
//
// Zero counts do nothing; negative counts and missing arrays (with work to do) raise
// std::invalid_argument before anything is written. Device failures raise DeviceError.

#include "core/Vector.h"

namespace pinpoint {

// output[j] = sum over points of I * (cos phi, sin phi), phi = k[j] . (x, y), compensated sums.
// On host threads, or with `cuda` on the device.
void SilmDFT2DPoints(const Vector<float, 3>* xyI, int numPts, const Vector<float, 2>* k, int numK,
                     Vector<float, 2>* output, bool cuda);

// output[a * numPhase + b] = sum over (t, w) of w sin(freq[a] t - phase[b]), compensated sums.
// On the device.
void SilmCorrelatePhaseAndFreq(const Vector<float, 2>* pts, int numPts, const float* freqList,
                               int numFreq, const float* phaseList, int numPhase, float* output);

// Histograms (numAngles x bins) of the points (x, y, v) projected onto each direction
// (cos angle, sin angle) and scaled, weighted by v, the mean projection placed in bin bins / 2;
// shifts (may be null) receive each direction's offset. No points: empty histograms and shifts
// of bins / 2. On host threads.
void SilmProjectPointData(const Vector<float, 3>* points, int numPoints, int bins, float scale,
                          int numAngles, const float* angles, float* histograms, float* shifts);

// output[g * countB + h] = energy of the circular correlation (convolve: convolution) of signal g
// of A and signal h of B, each `length` samples, computed through FFTs on the device.
void SilmSignalCorrelation(const float* signalsA, int countA, const float* signalsB, int countB,
                           int length, float* output, bool convolve);

}  // namespace pinpoint
