#pragma once
// How a Gaussian PSF presents its model: the parameter names, the per-spot constants it reads, and
// the model instance of one spot built from the PSF's calibration, ROI size and that spot's
// constants. Host and device PSFs build their spot models through this, in the same way.

#include "core/HostDevice.h"
#include "psf/Gauss2DModel.h"
#include "psf/Gauss2DSigmaModel.h"
#include "psf/Gauss3DModel.h"

namespace pinpoint {

template <typename Model>
struct PSFModelTraits;

template <typename T>
struct PSFModelTraits<Gauss2D_Model_XYI<T>> {
  using Calibration = T;  // sigma
  static constexpr const char* thetaFormat = "x,y,I";
  static constexpr int numConstants = 1;  // the spot's background
  PINPOINT_HD static Gauss2D_Model_XYI<T> Build(T sigma, int roisize, const T* constants) {
    return {sigma, constants[0], roisize};
  }
};

template <typename T>
struct PSFModelTraits<Gauss2D_Model_XYIBg<T>> {
  using Calibration = T;  // sigma
  static constexpr const char* thetaFormat = "x,y,I,bg";
  static constexpr int numConstants = 0;
  PINPOINT_HD static Gauss2D_Model_XYIBg<T> Build(T sigma, int roisize, const T*) {
    return {sigma, roisize};
  }
};

template <typename T>
struct PSFModelTraits<Gauss2D_Model_XYZIBg<T>> {
  using Calibration = Gauss3D_Calibration;
  static constexpr const char* thetaFormat = "x,y,z,I,bg";
  static constexpr int numConstants = 0;
  PINPOINT_HD static Gauss2D_Model_XYZIBg<T> Build(const Gauss3D_Calibration& calib, int roisize,
                                                   const T*) {
    return {roisize, calib};
  }
};

template <typename T>
struct PSFModelTraits<Gauss2D_Model_XYIBgSigma<T>> {
  using Calibration = T;  // the width the fits start from
  static constexpr const char* thetaFormat = "x,y,I,bg,sigma";
  static constexpr int numConstants = 0;
  PINPOINT_HD static Gauss2D_Model_XYIBgSigma<T> Build(T initialSigma, int roisize, const T*) {
    return {initialSigma, roisize};
  }
};

}  // namespace pinpoint
