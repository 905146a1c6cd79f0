// Pattern analysis: point DFTs, sine correlations, projections and signal correlations.

#include "silm/pattern/PatternAnalysis.h"

#include "core/DeviceError.h"
#include "core/DeviceVector.h"
#include "core/Dispatch.h"
#include "core/FFTPlan.h"
#include "core/HostDispatch.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace pinpoint {

namespace {

using Vector2f = Vector<float, 2>;
using Vector3f = Vector<float, 3>;

// Compensated (Kahan) summation: `compensation` carries the low-order bits the sum lost.
PINPOINT_HD inline void KahanAdd(float& sum, float& compensation, float term) {
  const float y = term - compensation;
  const float t = sum + y;
  compensation = (t - sum) - y;
  sum = t;
}

struct PointDFT {
  int numPts;
  PINPOINT_HD void operator()(int j, const Vector3f* xyI, const Vector2f* k,
                              Vector2f* output) const {
    float re = 0, im = 0, cRe = 0, cIm = 0;
    for (int i = 0; i < numPts; ++i) {
      const float phi = k[j][0] * xyI[i][0] + k[j][1] * xyI[i][1];
      KahanAdd(re, cRe, cosf(phi) * xyI[i][2]);
      KahanAdd(im, cIm, sinf(phi) * xyI[i][2]);
    }
    output[j] = Vector2f{{re, im}};
  }
};

struct SineCorrelation {
  int numPts, numPhase;
  PINPOINT_HD void operator()(int a, int b, const Vector2f* pts, const float* freq,
                              const float* phase, float* output) const {
    float sum = 0, c = 0;
    for (int i = 0; i < numPts; ++i) KahanAdd(sum, c, sinf(freq[a] * pts[i][0] - phase[b]) * pts[i][1]);
    output[a * numPhase + b] = sum;
  }
};

// P[h][n] = (s FB[h][n]) (s FA[g][n]), with FA conjugated unless convolving.
struct SpectrumProduct {
  const float2* fa;  // spectrum of signal g of A
  const float2* fb;
  float2* product;
  int length;
  float s;
  bool convolve;
  PINPOINT_HD void operator()(int n, int h) const {
    const float2 a{s * fa[n].x, s * (convolve ? fa[n].y : -fa[n].y)};
    const float2 b{s * fb[h * length + n].x, s * fb[h * length + n].y};
    product[h * length + n] = {b.x * a.x - b.y * a.y, b.x * a.y + b.y * a.x};
  }
};

// output[h] = sum over n of (s Re Q[h][n])^2.
struct SignalEnergy {
  const float2* q;
  float* output;
  int length;
  float s;
  PINPOINT_HD void operator()(int h) const {
    float energy = 0;
    for (int n = 0; n < length; ++n) {
      const float v = s * q[h * length + n].x;
      energy += v * v;
    }
    output[h] = energy;
  }
};

void RequireCount(int count, const char* name) {
  if (count < 0) throw std::invalid_argument(std::string(name) + " is negative");
}

void Require(const void* array, const char* name) {
  if (!array) throw std::invalid_argument(std::string(name) + " is null");
}

// Signals as complex values with imaginary part 0, on the device.
DeviceVector<float2> UploadAsComplex(const float* signals, size_t count) {
  std::vector<float2> complex(count);
  for (size_t i = 0; i < count; ++i) complex[i] = {signals[i], 0.0f};
  DeviceVector<float2> onDevice(count);
  CheckCUDAError(device::Memcpy(onDevice.ptr(), complex.data(), count * sizeof(float2),
                                device::CopyKind::HostToDevice));
  return onDevice;
}

DeviceVector<float2> ForwardSpectra(const DeviceVector<float2>& signals, int count, int length) {
  DeviceVector<float2> spectra(signals.size());
  FFTPlan1D plan(length, count, true);
  plan.Execute(signals.ptr(), spectra.ptr(), device::kDefaultStream);
  return spectra;
}

}  // namespace

void SilmDFT2DPoints(const Vector3f* xyI, int numPts, const Vector2f* k, int numK,
                     Vector2f* output, bool cuda) {
  RequireCount(numPts, "numPts");
  RequireCount(numK, "numK");
  if (numK == 0) return;
  Require(k, "k");
  Require(output, "output");
  if (numPts > 0) Require(xyI, "xyI");
  Kernel1D(numK, cuda, PointDFT{numPts}, in_array(xyI, uint64_t(numPts)),
           in_array(k, uint64_t(numK)), out_array(output, uint64_t(numK)));
}

void SilmCorrelatePhaseAndFreq(const Vector2f* pts, int numPts, const float* freqList,
                               int numFreq, const float* phaseList, int numPhase,
                               float* output) {
  RequireCount(numPts, "numPts");
  RequireCount(numFreq, "numFreq");
  RequireCount(numPhase, "numPhase");
  if (numFreq == 0 || numPhase == 0) return;
  Require(freqList, "freq_list");
  Require(phaseList, "phase_list");
  Require(output, "output");
  if (numPts > 0) Require(pts, "pts");
  Kernel2D(numFreq, numPhase, true, SineCorrelation{numPts, numPhase},
           in_array(pts, uint64_t(numPts)), in_array(freqList, uint64_t(numFreq)),
           in_array(phaseList, uint64_t(numPhase)),
           out_array(output, uint64_t(numFreq) * uint64_t(numPhase)));
}

void SilmProjectPointData(const Vector3f* points, int numPoints, int bins, float scale,
                          int numAngles, const float* angles, float* histograms, float* shifts) {
  RequireCount(numPoints, "numPoints");
  RequireCount(bins, "bins");
  RequireCount(numAngles, "numAngles");
  if (numAngles == 0) return;
  Require(angles, "angles");
  if (bins > 0) Require(histograms, "histograms");
  if (numPoints > 0) Require(points, "points");
  detail::HostParallelFor(numAngles, [&](int a) {
    float* histogram = histograms + size_t(a) * bins;
    for (int i = 0; i < bins; ++i) histogram[i] = 0.0f;
    const float C = std::cos(angles[a]), S = std::sin(angles[a]);
    auto project = [&](const Vector3f& p) { return S * p[1] + C * p[0]; };
    double total = 0;
    for (int i = 0; i < numPoints; ++i) total += project(points[i]);
    // Without points there is no mean to centre: the offset is that of a mean projection of 0.
    const float offset =
        numPoints > 0 ? float(bins / 2) - float(total) * scale / float(numPoints) : float(bins / 2);
    if (shifts) shifts[a] = offset;
    for (int i = 0; i < numPoints; ++i) {
      // Truncation toward zero lands in [0, bins) exactly when the value is in (-1, bins); the
      // test comes first so that no value outside the int range is converted.
      const float position = project(points[i]) * scale + offset + 0.5f;
      if (position > -1.0f && position < float(bins)) histogram[int(position)] += points[i][2];
    }
  });
}

void SilmSignalCorrelation(const float* signalsA, int countA, const float* signalsB, int countB,
                           int length, float* output, bool convolve) {
  RequireCount(countA, "countA");
  RequireCount(countB, "countB");
  RequireCount(length, "length");
  if (countA == 0 || countB == 0 || length == 0) return;
  Require(signalsA, "signalsA");
  Require(signalsB, "signalsB");
  Require(output, "output");
  const size_t lengthB = size_t(countB) * length;
  const float s = 1.0f / float(length);

  const DeviceVector<float2> spectraA =
      ForwardSpectra(UploadAsComplex(signalsA, size_t(countA) * length), countA, length);
  const DeviceVector<float2> spectraB =
      ForwardSpectra(UploadAsComplex(signalsB, lengthB), countB, length);
  DeviceVector<float2> product(lengthB), correlation(lengthB);
  DeviceVector<float> energies(size_t(countA) * countB);
  FFTPlan1D inverse(length, countB, false);
  for (int g = 0; g < countA; ++g) {
    CUDA_LambdaKernel2D(length, countB,
                        SpectrumProduct{spectraA.ptr() + size_t(g) * length, spectraB.ptr(),
                                        product.ptr(), length, s, convolve});
    CheckCUDAError(device::GetLastError());
    inverse.Execute(product.ptr(), correlation.ptr(), device::kDefaultStream);
    CUDA_LambdaKernel(countB, SignalEnergy{correlation.ptr(), energies.ptr() + size_t(g) * countB,
                                           length, s});
    CheckCUDAError(device::GetLastError());
  }
  CheckCUDAError(device::Memcpy(output, energies.ptr(), energies.size() * sizeof(float),
                                device::CopyKind::DeviceToHost));
}

}  // namespace pinpoint
