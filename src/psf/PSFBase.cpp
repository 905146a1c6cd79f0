#include "psf/PSFBase.h"

#include <utility>

namespace pinpoint {

PSFBase::PSFBase(std::vector<int> sampleIndexDims, int numConstants, int thetaSize,
                 std::string thetaFormat)
    : thetaFormat_(std::move(thetaFormat)),
      sampleIndexDims_(std::move(sampleIndexDims)),
      sampleCount_(1),
      numConstants_(numConstants),
      thetaSize_(thetaSize) {
  for (int d : sampleIndexDims_) sampleCount_ *= d;
}

PSFBase::~PSFBase() = default;

}  // namespace pinpoint
