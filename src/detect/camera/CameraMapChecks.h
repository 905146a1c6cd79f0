#pragma once
// The check of a camera's calibration maps before a correction takes them, shared by the queue's
// calibration transform and the host localization pipeline. A gain that is not positive flips or
// blows up every corrected pixel (gain -2 turns spots into negative intensities that still fit and
// converge), and a non-finite offset or variance poisons every frame; such maps are refused instead.

namespace pinpoint {

// offset, gain and variance: width x height floats each. Throws std::invalid_argument naming the
// map and the first pixel that fails: a null map, an offset that is not finite, a gain that is not
// positive and finite, or a variance that is negative or not finite.
void CheckCameraMaps(const float* offset, const float* gain, const float* variance, int width,
                     int height);

// The same checks of one offset, gain and variance for every pixel (a uniform camera); the message
// names the value ("camera calibration: uniform gain must be positive and finite, got -2").
void CheckUniformCamera(float offset, float gain, float variance);

}  // namespace pinpoint
