// Camera calibration maps and the per-pixel correction.

#include "detect/camera/sCMOS_CalibrationTransform.h"

#include "core/DeviceError.h"
#include "core/Dispatch.h"
#include "core/StringUtil.h"
#include "detect/AllocateImage.h"
#include "detect/camera/CameraCorrection.h"
#include "detect/camera/CameraMapChecks.h"

#include <stdexcept>
#include <vector>

namespace pinpoint {

// Either per-pixel maps, or (uniform) one camera for all pixels and no maps.
struct sCMOS_CalibrationTransform::Maps {
  bool uniform = false;
  UniformCamera camera;
  DeviceImage<float> offset, gain, noise;
};

namespace {

void FillMap(DeviceImage<float>& map, int width, int height, const float* values,
             const char* name) {
  AllocateImage(map, width, height, SPrintf("sCMOS calibration, %s map", name).c_str());
  const device::Error error =
      device::Memcpy2D(map.data, size_t(map.pitch), values, map.RowBytes(), map.RowBytes(),
                       size_t(height), device::CopyKind::HostToDevice);
  if (error != device::kSuccess) {
    device::GetLastError();
    throw DeviceError(SPrintf("sCMOS calibration: copy of the %s map failed: %s", name,
                              device::ErrorString(error)));
  }
}

}  // namespace

sCMOS_CalibrationTransform::sCMOS_CalibrationTransform(const ImageQueueConfig& config)
    : width_(config.imageWidth > 0 && config.imageHeight > 0 ? config.imageWidth : 0),
      height_(config.imageWidth > 0 && config.imageHeight > 0 ? config.imageHeight : 0),
      maps_(std::make_unique<Maps>()) {
  maps_->uniform = true;  // the identity
}

sCMOS_CalibrationTransform::~sCMOS_CalibrationTransform() = default;

std::unique_ptr<sCMOS_CalibrationTransform::Maps> sCMOS_CalibrationTransform::MakeMaps(
    const float* offset, const float* gain, const float* noise) const {
  auto maps = std::make_unique<Maps>();
  if (width_ == 0) return maps;
  FillMap(maps->noise, width_, height_, noise, "noise");
  FillMap(maps->offset, width_, height_, offset, "offset");
  FillMap(maps->gain, width_, height_, gain, "gain");
  return maps;
}

void sCMOS_CalibrationTransform::SetCalibration(const float* offset, const float* gain,
                                                const float* variance) {
  CheckCameraMaps(offset, gain, variance, width_, height_);
  const size_t n = size_t(width_) * size_t(height_);
  std::vector<float> noise(n);
  for (size_t i = 0; i < n; ++i) noise[i] = CameraNoise(variance[i], gain[i]);
  SwapIn(MakeMaps(offset, gain, noise.data()));
}

void sCMOS_CalibrationTransform::SetUniformCalibration(float offset, float gain, float variance) {
  CheckUniformCamera(offset, gain, variance);
  auto fresh = std::make_unique<Maps>();
  fresh->uniform = true;
  fresh->camera = UniformCamera{offset, gain, CameraNoise(variance, gain)};
  SwapIn(std::move(fresh));
}

void sCMOS_CalibrationTransform::SwapIn(std::unique_ptr<Maps> fresh) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    maps_.swap(fresh);
  }
  // `fresh` now holds the replaced maps; freeing them waits for the corrections that use them.
}

bool sCMOS_CalibrationTransform::ConvertOnPush(const void* pixels, FramePixelType type, size_t n,
                                               float* out) {
  UniformCamera camera;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!maps_->uniform || maps_->camera.IsIdentity()) return false;
    camera = maps_->camera;
  }
  return CorrectPixelsUniform(pixels, int(type), n, camera, out);  // false: a type the push refuses
}

void sCMOS_CalibrationTransform::ProcessImage(DeviceImage<float>& image, device::Stream stream) {
  if (image.width != width_ || image.height != height_)
    throw std::invalid_argument(SPrintf("sCMOS calibration: a %d x %d image for maps of %d x %d",
                                        image.width, image.height, width_, height_));
  if (width_ == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (maps_->uniform) {
    if (maps_->camera.IsIdentity()) return;
    CUDA_LambdaKernel2D(width_, height_, CorrectPixelUniform{image.View(), maps_->camera}, 0, stream);
  } else {
    CUDA_LambdaKernel2D(width_, height_,
                        CorrectPixel{image.View(), maps_->offset.View(), maps_->gain.View(),
                                     maps_->noise.View()},
                        0, stream);
  }
  CheckCUDAError(device::GetLastError());
}

}  // namespace pinpoint
