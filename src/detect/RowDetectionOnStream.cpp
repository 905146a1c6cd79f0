// The row form of the detection as one host task of a stream, and the choice of a form.

#include "core/DeviceError.h"
#include "detect/DetectionOnStream.h"
#include "detect/PerPixelDetection.h"
#include "detect/RowDetection.h"

#include <stdexcept>

namespace pinpoint::detection {
namespace {

// The task runs the row form on the frame and spot list in device memory, in stream order like
// any launch; the count is cleared first, so a throw in the rows (the stream's kernel fault)
// leaves it 0, not the previous frame's.
class RowDetectionOnStream final : public DetectionOnStream {
 public:
  void Queue(const DeviceImage<float>& frame, const SpotDetectorConfig& config, SpotBorder border,
             int* indices, float* intensities, int* count, device::Stream stream) override {
    const PitchedImage<float> image = frame.View();
    device::LaunchHostTask(stream, [=] {
      *count = 0;
      *count = DetectInRows(image, config, border, indices, intensities);
    });
    CheckCUDAError(device::GetLastError());
  }
};

}  // namespace

std::unique_ptr<DetectionOnStream> MakeDetectionOnStream(device::DetectionForm form, int width,
                                                         int height) {
  if (form == device::DetectionForm::PerPixel)
    return std::make_unique<PerPixelDetection>(width, height);
  if (!device::kHostReadsDeviceMemory)
    throw std::invalid_argument(
        "spot detector: the row form runs on a stream only where the host reads device memory");
  return std::make_unique<RowDetectionOnStream>();
}

}  // namespace pinpoint::detection
