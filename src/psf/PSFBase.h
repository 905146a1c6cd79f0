#pragma once
// The root of the PSF classes: one spot's sample geometry and the parameter description.

#include <string>
#include <vector>

namespace pinpoint {

class PSFBase {
 public:
  // sampleCount is the product of the shape's entries (1 for an empty shape).
  PSFBase(std::vector<int> sampleIndexDims, int numConstants, int thetaSize,
          std::string thetaFormat);
  virtual ~PSFBase();

  // Comma-separated parameter names in parameter order, e.g. "x,y,I,bg".
  const std::string& ThetaFormat() const { return thetaFormat_; }
  const std::vector<int>& SampleIndexDims() const { return sampleIndexDims_; }
  int SampleCount() const { return sampleCount_; }
  int NumConstants() const { return numConstants_; }
  int ThetaSize() const { return thetaSize_; }

 protected:
  PSFBase(const PSFBase&) = default;

 private:
  std::string thetaFormat_;
  std::vector<int> sampleIndexDims_;
  int sampleCount_;
  int numConstants_;
  int thetaSize_;
};

}  // namespace pinpoint
