#pragma once
// The root of the PSF classes: one spot's sample geometry and the parameter description.

#include <string>
#include <vector>

namespace pinpoint {

// The number of samples of a shape: the product of its entries, 1 for an empty shape. Throws
// std::invalid_argument for a negative entry or a product that does not fit in an int, the type
// of every per-spot sample index.
int SampleCountOf(const std::vector<int>& shape);

class PSFBase {
 public:
  // sampleCount is SampleCountOf(sampleIndexDims), which may throw.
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
