/*
 * Computes the int sample count of a shape and stores it once, at construction, in the PSF root
 * class.
 */
#include "psf/PSFBase.h"

#include <climits>
#include <stdexcept>
#include <string>
#include <utility>

namespace pinpoint {

int SampleCountOf(const std::vector<int>& shape) {
  std::string dims;
  for (int d : shape) dims += (dims.empty() ? "" : " x ") + std::to_string(d);
  long long count = 1;
  for (int d : shape) {
    if (d < 0) throw std::invalid_argument("sample shape " + dims + ": negative size");
    count *= d;
    // Checked after each factor so that the long long product cannot overflow; {70000, 70000, 0}
    // therefore throws although its full product is 0.
    if (count > INT_MAX)
      throw std::invalid_argument("sample shape " + dims + ": more than " +
                                  std::to_string(INT_MAX) + " samples");
  }
  return int(count);
}

// sampleCount_ reads the member, not the moved-from parameter, so sampleIndexDims_ must stay
// declared before it.
PSFBase::PSFBase(std::vector<int> sampleIndexDims, int numConstants, int thetaSize,
                 std::string thetaFormat)
    : thetaFormat_(std::move(thetaFormat)),
      sampleIndexDims_(std::move(sampleIndexDims)),
      sampleCount_(SampleCountOf(sampleIndexDims_)),
      numConstants_(numConstants),
      thetaSize_(thetaSize) {}

PSFBase::~PSFBase() = default;

}  // namespace pinpoint
