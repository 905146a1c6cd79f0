#pragma once
// Per-pixel correction of a camera whose pixels each have their own offset, gain and read-noise
// variance; the image processor of a frame-processing queue, run on every uploaded frame:
//
//   value = (value - offset) / gain + variance / gain^2
//
// SetCalibration builds a complete new set of maps in device memory and only then swaps it in,
// under a lock that ProcessImage takes to pick the maps for a frame. A frame is therefore corrected
// with the maps of one call, never with a mix, and a failed call leaves the previous maps in place.
// The maps a replaced set held are freed after the corrections queued with them have run (freeing
// device memory waits for the device). SetUniformCalibration gives every pixel the same three
// values: the correction then reads no maps (the same pixels to the bit as maps holding those
// values), and the set it swaps in holds no device memory. Until the first call the camera is the
// identity (offset 0, gain 1, no noise term), so frames pass unchanged; so does any identity camera,
// which queues no correction at all. In a queue, a uniform camera corrects each frame in the push
// (ConvertOnPush), with the camera in force when the frame was pushed.

#include "core/DeviceImage.h"
#include "queue/QueueInterfaces.h"

#include <pinpoint/pinpoint.h>

#include <memory>
#include <mutex>

namespace pinpoint {

class sCMOS_CalibrationTransform : public IImageProcessor, public IPushCorrection {
 public:
  // For frames of the configuration's imageWidth x imageHeight (0 x 0 when either is <= 0); the
  // identity camera, which allocates nothing.
  explicit sCMOS_CalibrationTransform(const ImageQueueConfig& config);
  ~sCMOS_CalibrationTransform() override;

  // offset, gain and variance: width x height host floats each, row-major without gaps; they may
  // be reused when the call returns. Maps that CheckCameraMaps refuses throw std::invalid_argument,
  // a failed allocation or copy DeviceError; either way the maps in use stay as they were.
  void SetCalibration(const float* offset, const float* gain, const float* variance);
  // One offset, gain and read-noise variance for every pixel, refused (std::invalid_argument,
  // the calibration in use stays) as a map of that value would be.
  void SetUniformCalibration(float offset, float gain, float variance);

  // A uniform camera other than the identity corrects a frame as the queue's push converts it to
  // floats (the same floats as the correction after the upload): returns true. With maps, or the
  // identity, returns false and writes nothing.
  bool ConvertOnPush(const void* pixels, FramePixelType type, size_t n, float* out) override;

  // Corrects the image in place on the stream. The image must have the maps' size
  // (std::invalid_argument otherwise); a failed launch throws DeviceError.
  void ProcessImage(DeviceImage<float>& image, device::Stream stream) override;

  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  struct Maps;
  std::unique_ptr<Maps> MakeMaps(const float* offset, const float* gain, const float* noise) const;
  void SwapIn(std::unique_ptr<Maps> fresh);

  const int width_, height_;
  std::mutex mutex_;  // guards maps_
  std::unique_ptr<Maps> maps_;
};

}  // namespace pinpoint
