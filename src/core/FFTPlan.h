#pragma once
// Batched complex-to-complex FFT plans owned by their holder (move-only), over the device layer's
// plans. Failures are DeviceErrors named by the FFT result: "cufftPlanMany failed: <name>" when a
// plan cannot be made, "CUFFT Error: <name>" when binding to a stream or executing fails.

#include "core/Vector.h"
#include "core/device/Fft.h"

namespace pinpoint {

class FFTPlan {
 public:
  FFTPlan() = default;
  // `batch` transforms of length n.
  static FFTPlan Make1D(int n, int batch);
  // `batch` transforms of height rows of width values (width along the contiguous axis).
  static FFTPlan Make2D(int width, int height, int batch);

  FFTPlan(FFTPlan&& other) noexcept;
  FFTPlan& operator=(FFTPlan&& other) noexcept;
  FFTPlan(const FFTPlan&) = delete;
  FFTPlan& operator=(const FFTPlan&) = delete;
  ~FFTPlan() { Release(); }

  // Binds the plan to `stream` and queues the transform of every batch member from src to dst
  // (device memory, batch x elements values each).
  void Execute(const float2* src, float2* dst, device::FftDirection direction,
               device::Stream stream) const;
  // Destroys the plan; a released plan cannot execute.
  void Release() noexcept;
  bool valid() const { return handle_ != nullptr; }

 private:
  explicit FFTPlan(int rank, const int* sizes, int batch);
  device::FftPlan handle_ = nullptr;
};

// A batched 1D plan with its direction fixed at construction (-1 forward, +1 inverse).
class FFTPlan1D {
 public:
  FFTPlan1D(int n, int batch, bool forward)
      : direction_(forward ? device::FftDirection::Forward : device::FftDirection::Inverse),
        n_(n),
        plan_(FFTPlan::Make1D(n, batch)) {}

  void Execute(const float2* src, float2* dst, device::Stream stream) const {
    plan_.Execute(src, dst, direction_, stream);
  }
  void Release() noexcept { plan_.Release(); }

  int direction() const { return int(direction_); }
  int n() const { return n_; }

 private:
  device::FftDirection direction_;
  int n_;
  FFTPlan plan_;
};

}  // namespace pinpoint
