/*
 * Turns raw camera frames into photons with either one offset and gain or a value per pixel. The
 * constructor picks the case once, in perPixel_, and sizes the vectors to match; Photons passes
 * that flag to the library with them. QueueFrame builds on Photons and adds the read-noise term.
 */
#include "commands/CameraCorrection.h"

#include "pinpoint/pinpoint.h"

namespace pinpoint::cli {
namespace {

int FramePixelTypeOf(PixelType type) {
  switch (type) {
    case PixelType::UInt8: return FramePixel_U8;
    case PixelType::UInt16: return FramePixel_U16;
    case PixelType::Float32: return FramePixel_F32;
  }
  return -1;
}

}  // namespace

CameraCorrection::CameraCorrection(const CameraOptions& camera, const MovieInfo& info)
    : info_(info), perPixel_(camera.HasMaps()) {
  if (perPixel_) {
    CameraMaps maps = LoadCameraMaps(camera, info.width, info.height);
    offset_ = std::move(maps.offset);
    gain_ = std::move(maps.gain);
    readNoisePhotons_.resize(gain_.size());
    // Dividing by the squared gain takes the variance from counts to photons: 4 counts squared at
    // gain 2 give 1.
    for (size_t i = 0; i < gain_.size(); ++i) readNoisePhotons_[i] = maps.variance[i] / (gain_[i] * gain_[i]);
  } else {
    offset_ = {camera.offset};
    gain_ = {camera.gain};
    readNoisePhotons_ = {camera.readNoise * camera.readNoise / (camera.gain * camera.gain)};
  }
}

std::vector<float> CameraCorrection::Photons(const void* pixels, int count) const {
  std::vector<float> photons(size_t(info_.width) * size_t(info_.height) * size_t(count));
  // Cleared first so that an error left by an earlier call is not reported as this one's.
  ClearLastError();
  Localize_FramesToPhotons(pixels, FramePixelTypeOf(info_.type), count, info_.width, info_.height,
                           offset_.data(), gain_.data(), perPixel_, photons.data());
  ThrowOnLibraryError("camera");
  return photons;
}

const float* CameraCorrection::QueueFrame(const void* pixels) {
  frame_ = Photons(pixels, 1);
  // Without maps the vector has a single element, so index 0 serves every pixel.
  for (size_t i = 0; i < frame_.size(); ++i) frame_[i] += readNoisePhotons_[perPixel_ ? i : 0];
  return frame_.data();
}

}  // namespace pinpoint::cli
