// Fitting throughput of the exported fitters on simulated Poisson spots, through the C interface.
//
// Every benchmark fits a batch of kSpots realistic spots (I = 2000, bg = 10, sigma = 1.3) with at
// most kMaxIterations iterations and reports fits per second ("fits/s", wall-clock) and the mean
// iteration count. Arguments: roisize, device (0 host threads, 1 the device path; in a host build
// of the library the device is emulated on the CPU) and threads (the worker-pool size, limited with
// oneTBB's global_control: the library's host path and the emulated device share this pool).
//
//   Gauss2D_ComputeMLE     the batch fit of x, y, I, bg; its results include the CRLB
//   PSF_MLE_CRLB/XYIBg     PSF_ComputeMLE, then PSF_ComputeFisherMatrix and the K x K inversion
//   PSF_MLE_CRLB/XYZIBg    the same for the astigmatic 3D PSF (two starts per spot)
//   PSF_MLEResults_FreeSigma  PSF_ComputeMLEResults of the width-fitting 2D PSF (x, y, I, bg,
//                          sigma from 1.3) on the XYIBg spots; its records carry the CRLB
//   Gauss2D_ComputeMLE_ThreadScaling   roisize 7 on the host path, 1 thread to all
#include "SimulatedSpots.h"

#include <benchmark/benchmark.h>
#include <pinpoint/pinpoint.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

using pinpoint::bench::SimulateSpots;
using pinpoint::bench::SpotSet;

constexpr int kSpots = 10000;
constexpr int kMaxIterations = 20;
constexpr float kLevMarLambda = 0.1f;
constexpr uint32_t kSeed = 12345;

int AllCores() { return tbb::info::default_concurrency(); }

// Fails the benchmark with the library's message if the last call recorded one.
bool LibraryFailed(benchmark::State& state, const char* call) {
  const char* message = GetLastErrorMessage();
  if (!*message) return false;
  state.SkipWithError((std::string(call) + ": " + message).c_str());
  ClearLastError();
  return true;
}

void ReportRates(benchmark::State& state, const std::vector<int>& iterations) {
  state.counters["fits/s"] =
      benchmark::Counter(double(kSpots) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["iterations"] =
      double(std::accumulate(iterations.begin(), iterations.end(), 0LL)) / double(kSpots);
}

struct PSFDeleter {
  void operator()(PSF* psf) const { PSF_Delete(psf); }
};
using PSFHandle = std::unique_ptr<PSF, PSFDeleter>;

PSFHandle CreatePSF(const std::string& kind, int roisize, bool device) {
  if (kind == "XYZIBg") {
    const Gauss3D_Calibration calibration = pinpoint::bench::AstigmaticCalibration();
    return PSFHandle(Gauss_CreatePSF_XYZIBg(roisize, &calibration, device));
  }
  return PSFHandle(Gauss_CreatePSF_XYIBg(roisize, pinpoint::bench::kSigma, device));
}

void Gauss2D_ComputeMLE(benchmark::State& state) {
  const int roisize = int(state.range(0));
  const bool device = state.range(1) != 0;
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, size_t(state.range(2)));
  PSFHandle renderer = CreatePSF("XYIBg", roisize, false);
  const SpotSet spots = SimulateSpots(renderer.get(), roisize, kSpots, kSeed);
  std::vector<EstimationResult4> results(kSpots);

  for (auto _ : state) {
    Gauss2D_ComputeMLE(spots.rois.data(), results.data(), kSpots, nullptr, pinpoint::bench::kSigma,
                       roisize, kMaxIterations, kLevMarLambda, device, nullptr, 0);
    if (LibraryFailed(state, "Gauss2D_ComputeMLE")) return;
    benchmark::DoNotOptimize(results.data());
  }
  std::vector<int> iterations(kSpots);
  for (int s = 0; s < kSpots; ++s) iterations[s] = results[s].iterations;
  ReportRates(state, iterations);
}

// CRLB of one spot: square roots of the diagonal of the inverse Fisher matrix (Gauss-Jordan with
// partial pivoting, in double); +inf when the matrix is singular.
void FisherToCRLB(const float* fisher, int K, float* crlb) {
  double a[5][10] = {};
  for (int i = 0; i < K; ++i) {
    for (int j = 0; j < K; ++j) a[i][j] = fisher[i * K + j];
    a[i][K + i] = 1.0;
  }
  for (int c = 0; c < K; ++c) {
    int pivot = c;
    for (int r = c + 1; r < K; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    if (std::fabs(a[pivot][c]) < 1e-9) {
      for (int k = 0; k < K; ++k) crlb[k] = INFINITY;
      return;
    }
    for (int j = 0; j < 2 * K; ++j) std::swap(a[c][j], a[pivot][j]);
    for (int r = 0; r < K; ++r) {
      if (r == c) continue;
      const double f = a[r][c] / a[c][c];
      for (int j = 0; j < 2 * K; ++j) a[r][j] -= f * a[c][j];
    }
  }
  for (int k = 0; k < K; ++k) crlb[k] = float(std::sqrt(std::fabs(a[k][K + k] / a[k][k])));
}

void PSF_MLE_CRLB(benchmark::State& state, const std::string& kind) {
  const int roisize = int(state.range(0));
  const bool device = state.range(1) != 0;
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, size_t(state.range(2)));
  PSFHandle psf = CreatePSF(kind, roisize, device);
  PSFHandle renderer = CreatePSF(kind, roisize, false);
  if (!psf || !renderer) {
    state.SkipWithError(("PSF creation failed: " + std::string(GetLastErrorMessage())).c_str());
    return;
  }
  const SpotSet spots = SimulateSpots(renderer.get(), roisize, kSpots, kSeed);
  const int K = spots.thetaSize;
  std::vector<float> theta(size_t(kSpots) * K), fisher(size_t(kSpots) * K * K),
      crlb(size_t(kSpots) * K);
  std::vector<int> iterations(kSpots), roipos(size_t(kSpots) * 2, 0);

  for (auto _ : state) {
    PSF_ComputeMLE(psf.get(), kSpots, spots.rois.data(), nullptr, roipos.data(), nullptr,
                   theta.data(), iterations.data(), kMaxIterations, kLevMarLambda, nullptr, 0);
    if (LibraryFailed(state, "PSF_ComputeMLE")) return;
    PSF_ComputeFisherMatrix(psf.get(), kSpots, theta.data(), nullptr, roipos.data(),
                            fisher.data());
    if (LibraryFailed(state, "PSF_ComputeFisherMatrix")) return;
    tbb::parallel_for(tbb::blocked_range<int>(0, kSpots, 256), [&](const tbb::blocked_range<int>& r) {
      for (int s = r.begin(); s != r.end(); ++s)
        FisherToCRLB(&fisher[size_t(s) * K * K], K, &crlb[size_t(s) * K]);
    });
    benchmark::DoNotOptimize(crlb.data());
  }
  ReportRates(state, iterations);
}

void PSF_MLEResults_FreeSigma(benchmark::State& state) {
  const int roisize = int(state.range(0));
  const bool device = state.range(1) != 0;
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, size_t(state.range(2)));
  PSFHandle psf(Gauss_CreatePSF_XYIBgSigmaFit(roisize, pinpoint::bench::kSigma, device));
  PSFHandle renderer = CreatePSF("XYIBg", roisize, false);
  if (!psf || !renderer) {
    state.SkipWithError(("PSF creation failed: " + std::string(GetLastErrorMessage())).c_str());
    return;
  }
  const SpotSet spots = SimulateSpots(renderer.get(), roisize, kSpots, kSeed);
  constexpr int K = 5, kRecordWords = 3 * K + 6;  // estimate, start, CRLB; 6 words after them
  std::vector<int32_t> records(size_t(kSpots) * kRecordWords);
  std::vector<int> roipos(size_t(kSpots) * 2, 0);

  for (auto _ : state) {
    PSF_ComputeMLEResults(psf.get(), kSpots, spots.rois.data(), nullptr, roipos.data(), nullptr,
                          kMaxIterations, kLevMarLambda, records.data(), nullptr, 0);
    if (LibraryFailed(state, "PSF_ComputeMLEResults")) return;
    benchmark::DoNotOptimize(records.data());
  }
  std::vector<int> iterations(kSpots);
  for (int s = 0; s < kSpots; ++s) iterations[s] = records[size_t(s) * kRecordWords + 3 * K];
  ReportRates(state, iterations);
}

// roisize 7, 9, 11 x host and device, on one thread (the per-core rate) and on all cores.
void StandardArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"roisize", "device", "threads"});
  for (int device : {0, 1})
    for (int roisize : {7, 9, 11})
      for (int threads : {1, AllCores()}) b->Args({roisize, device, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void ScalingArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"roisize", "device", "threads"});
  for (int threads = 1; threads <= AllCores(); ++threads) b->Args({7, 0, threads});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(Gauss2D_ComputeMLE)->Apply(StandardArgs);
BENCHMARK_CAPTURE(PSF_MLE_CRLB, XYIBg, std::string("XYIBg"))->Apply(StandardArgs);
BENCHMARK_CAPTURE(PSF_MLE_CRLB, XYZIBg, std::string("XYZIBg"))->Apply(StandardArgs);
BENCHMARK(PSF_MLEResults_FreeSigma)->Apply(StandardArgs);
BENCHMARK(Gauss2D_ComputeMLE)->Name("Gauss2D_ComputeMLE_ThreadScaling")->Apply(ScalingArgs);

}  // namespace

BENCHMARK_MAIN();
