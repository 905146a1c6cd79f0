/*
 * Defines the record's members out of line, so the library has symbols to export.
 */
#include "psf/FFTPupilParams.h"

namespace pinpoint {

FFTPupil_Params::FFTPupil_Params() = default;

// Unnamed parameters: all arguments are discarded.
FFTPupil_Params::FFTPupil_Params(int, int, int, float, float, float, float, float, float, float,
                                 int, float, float, float, float) {}

std::string FFTPupil_Params::ToString() const { return ""; }

}  // namespace pinpoint
