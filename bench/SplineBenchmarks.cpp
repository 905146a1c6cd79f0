// Fitting throughput of the cubic-spline PSF beside the astigmatic 3D Gaussian, through the C
// interface, on the same Poisson images of the pupil-function PSF (astigmatism 70 nm RMS, 2000
// photons, bg 10, z uniform in [-500, 500] nm, ROI 13). The spline is that of the pupil PSF's
// noise-free bead stack (16 pixels, 2 samples per pixel, 50 nm planes over +-700 nm). Fits start
// from the models' own starts (the best of three z candidates for the spline, the better fit of two
// starts for the Gaussian), at most 100 iterations, with bounds and log-likelihood
// (PSF_ComputeMLEResults). Argument: worker threads (1, and all cores). Counters "fits/s" (wall-clock) and "iterations" (of the reported fit, mean).
//
//   cmake --build build/bench --target pinpoint_bench_spline && build/bench/bench/pinpoint_bench_spline
#include <benchmark/benchmark.h>
#include <pinpoint/pinpoint.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

constexpr int kRoisize = 13, kSpots = 2000, kPixels = 16, kPerPixel = 2;

struct Data {
  std::vector<float> images;
  std::vector<float> truth;  // (x, y, z, I, bg) of every spot
  std::vector<float> coefficients;
  SplineCalibration spline{};
};

PupilPSFParams Pupil(int roisize, float pixelSize, int oversample) {
  PupilPSFParams p;
  PupilPSF_DefaultParams(&p);
  p.roisize = roisize, p.pixelSize = pixelSize, p.oversample = oversample, p.astigmatism = 70;
  p.gridSize = 256;
  while (p.gridSize * pixelSize / oversample < 12800) p.gridSize *= 2;
  return p;
}

std::vector<float> Compute(const PupilPSFParams& p, const std::vector<float>& xyz) {
  PupilPSF* psf = PupilPSF_Create(&p);
  std::vector<float> out(xyz.size() / 3 * size_t(p.roisize * p.roisize));
  PupilPSF_Compute(psf, int(xyz.size() / 3), xyz.data(), out.data(), 0);
  PupilPSF_Destroy(psf);
  return out;
}

const Data& SharedData() {
  static const Data data = [] {
    Data d;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> offset(-0.5f, 0.5f), z(-500, 500);
    std::vector<float> xyz;
    for (int i = 0; i < kSpots; ++i) xyz.insert(xyz.end(), {6 + offset(rng), 6 + offset(rng), z(rng)});
    d.images = Compute(Pupil(kRoisize, 100, 2), xyz);
    for (int i = 0; i < kSpots; ++i) d.truth.insert(d.truth.end(), {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2] / 1000, 2000, 10});
    for (float& v : d.images) v = float(std::poisson_distribution<int>(2000 * v + 10)(rng));
    // The bead stack: fine pixels of 1 / kPerPixel camera pixel, summed into camera pixels at every
    // fine offset (the emitter on a fine-pixel corner, as kPerPixel is even).
    const int samples = kPixels * kPerPixel + 1, fine = samples + kPerPixel;
    std::vector<float> stackXyz;
    for (float zz = -700; zz <= 700.5f; zz += 50) stackXyz.insert(stackXyz.end(), {fine / 2 - 0.5f, fine / 2 - 0.5f, zz});
    const int planes = int(stackXyz.size() / 3);
    const std::vector<float> fineImages = Compute(Pupil(fine, 100.0f / kPerPixel, 2), stackXyz);
    std::vector<float> stack(size_t(planes) * samples * samples);
    const int first = fine / 2 - kPixels * kPerPixel / 2 - kPerPixel / 2;
    for (int k = 0; k < planes; ++k)
      for (int j = 0; j < samples; ++j)
        for (int i = 0; i < samples; ++i) {
          float s = 0;
          for (int b = 0; b < kPerPixel; ++b)
            for (int a = 0; a < kPerPixel; ++a) s += fineImages[(size_t(k) * fine + first + j + b) * fine + first + i + a];
          stack[(size_t(k) * samples + j) * samples + i] = s;
        }
    d.coefficients.resize(size_t(samples - 1) * (samples - 1) * (planes - 1) * 64);
    Spline_ComputeCoefficients(stack.data(), samples, samples, planes, d.coefficients.data());
    d.spline = {d.coefficients.data(), samples - 1, samples - 1, planes - 1, -0.7f, 0.05f, kPerPixel};
    return d;
  }();
  return data;
}

struct Record {
  EstimationResult5 r;
  int32_t status;
};

void Fit(benchmark::State& state, PSF* psf) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, size_t(state.range(0)));
  const Data& d = SharedData();
  std::vector<Record> results(kSpots);
  for (auto _ : state)
    PSF_ComputeMLEResults(psf, kSpots, d.images.data(), nullptr, nullptr, nullptr, 100, 0.1f, results.data(), nullptr, 0);
  if (*GetLastErrorMessage()) state.SkipWithError(GetLastErrorMessage());
  double iterations = 0;
  for (const Record& r : results) iterations += r.r.iterations;
  state.counters["iterations"] = iterations / kSpots;
  state.counters["fits/s"] = benchmark::Counter(double(kSpots) * double(state.iterations()), benchmark::Counter::kIsRate);
  PSF_Delete(psf);
}

void Spline(benchmark::State& state) { Fit(state, Spline_CreatePSF(&SharedData().spline, kRoisize, false)); }

// One evaluation of the spline's expected values and derivatives at every spot's true parameters
// (PSF_ComputeDerivatives), the work of one fit iteration. Counter "spots/s".
void SplineDerivatives(benchmark::State& state) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, size_t(state.range(0)));
  const Data& d = SharedData();
  PSF* psf = Spline_CreatePSF(&d.spline, kRoisize, false);
  std::vector<float> deriv(size_t(kSpots) * 5 * kRoisize * kRoisize), ev(size_t(kSpots) * kRoisize * kRoisize);
  for (auto _ : state) PSF_ComputeDerivatives(psf, kSpots, d.truth.data(), nullptr, nullptr, deriv.data(), ev.data());
  if (*GetLastErrorMessage()) state.SkipWithError(GetLastErrorMessage());
  state.counters["spots/s"] = benchmark::Counter(double(kSpots) * double(state.iterations()), benchmark::Counter::kIsRate);
  PSF_Delete(psf);
}

// Width curves of the same pupil PSF's order (um): the foci 0.25 um apart.
void Gauss3D(benchmark::State& state) {
  const Gauss3D_Calibration c{{1.3f, -0.25f, 0.4f, 0.0f}, {1.3f, 0.25f, 0.4f, 0.0f}};
  Fit(state, Gauss_CreatePSF_XYZIBg(kRoisize, &c, false));
}

void Threads(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(tbb::info::default_concurrency())->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(Spline)->Apply(Threads);
BENCHMARK(SplineDerivatives)->Apply(Threads);
BENCHMARK(Gauss3D)->Apply(Threads);

}  // namespace

BENCHMARK_MAIN();
