#pragma once
// Parameter record of the pupil-function PSF, which the library does not offer
// (FFTPupilPSF_Create returns null). Its members exist, exported, so that bindings written against
// the full interface resolve them; they store and do nothing.

#include <pinpoint/pinpoint.h>

#include <string>

namespace pinpoint {

class FFTPupil_Params {
 public:
  PINPOINT_API FFTPupil_Params();
  PINPOINT_API FFTPupil_Params(int, int, int, float, float, float, float, float, float, float, int,
                               float, float, float, float);
  PINPOINT_API std::string ToString() const;
};

}  // namespace pinpoint
