/* pinpoint - helpers that find an illumination pattern's direction, frequency and phase. */
#ifndef PINPOINT_SILM_PATTERNS_H
#define PINPOINT_SILM_PATTERNS_H

#include "pinpoint/common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== SILM pattern-analysis exports ==== */

/* Helpers that find an illumination pattern's direction, frequency and phase. Zero counts do
 * nothing; negative counts or NULL arrays that are needed fail with a last error. */

/* output[j] (numK float pairs) = sum_i I_i (cos phi, sin phi), phi = kx x_i + ky y_i, for the
 * points xyI (numPts (x, y, I)) and wave-vectors k (numK (kx, ky)); cuda: on the device. */
PINPOINT_API void SILM_DFT2D_Points(const float* xyI, int numPts, const float* k, int numK,
                                    float* output, bool cuda);
/* output[a * numPhase + b] = sum_i w_i sin(freq_list[a] t_i - phase_list[b]) for the pairs pts
 * (numPts (t, w)); on the device. */
PINPOINT_API void SILM_CorrelatePhaseAndFreq(const float* pts, int numPts, const float* freq_list,
                                             int numFreq, const float* phase_list, int numPhase,
                                             float* output);
/* histograms (numAngles x bins): the points (numPoints (x, y, v)) projected onto
 * (cos angle, sin angle), times scale, offset so that the mean projection lands in bin bins / 2,
 * summing v. shifts (numAngles, may be NULL) receive the offsets; without points the histograms
 * are empty and the offsets bins / 2. */
PINPOINT_API void SILM_ProjectPointData(const float* points, int numPoints, int bins, float scale,
                                        int numAngles, const float* angles, float* histograms,
                                        float* shifts);
/* output[g * countB + h] = sum_n (Re q[n] / length)^2, q the inverse FFT of
 * FB_h FA_g / length^2 (FA_g conjugated unless convolve != 0): the energy of the circular
 * correlation (or convolution) of signal g of signalsA (countA x length floats) and signal h of
 * signalsB (countB x length). On the device. */
PINPOINT_API void SILM_SignalCorrelation(const float* signalsA, int countA, const float* signalsB,
                                         int countB, int length, float* output, int convolve);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PINPOINT_SILM_PATTERNS_H */
