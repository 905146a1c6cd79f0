// The spline PSF file: files written the way other spline tools write them (writers here that
// follow each layout on their own: Picasso's declared shape, scale and origins; Gpuspline's
// coefficient order, z in nm, the JSON metadata) load into the calibration pinpoint fits with, and
// pinpoint's files read back those ways; damaged and foreign files are refused naming the file.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "pinpoint/psf.h"
#include "TempDir.h"
#include "io/SplineFile.h"
#include "pinpoint/errors.h"

namespace pinpoint::cli::testing {
namespace {

// `action` throws a message that starts with the file's path and gives the reason.
template <typename Action>
void ExpectFileRefused(Action action, const std::string& path, const std::string& reason) {
  try {
    action();
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(reason), std::string::npos) << message;
  }
}

// The spline's value inside voxel `v` at local position t as Gpuspline defines it: coefficient
// i * 16 + j * 4 + k multiplies tx^i ty^j tz^k.
double GpusplineValue(const float* voxel, double tx, double ty, double tz) {
  double s = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k)
        s += voxel[i * 16 + j * 4 + k] * std::pow(tx, i) * std::pow(ty, j) * std::pow(tz, k);
  return s;
}

// The same as pinpoint documents its order (spline.h): a + 4 b + 16 c multiplies tx^a ty^b tz^c.
double PinpointValue(const float* voxel, double tx, double ty, double tz) {
  double s = 0;
  for (int c = 0; c < 4; ++c)
    for (int b = 0; b < 4; ++b)
      for (int a = 0; a < 4; ++a)
        s += voxel[a + 4 * b + 16 * c] * std::pow(tx, a) * std::pow(ty, b) * std::pow(tz, c);
  return s;
}

struct ForeignSpline {
  int nx = 6, ny = 6, nz = 5;  // voxels
  std::vector<float> coefficients;  // (nz, ny, nx, 64), Gpuspline order
  std::string metadata;
};

ForeignSpline RandomForeignSpline(int upsampling) {
  ForeignSpline s;
  s.nx = s.ny = 6 * upsampling;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  s.coefficients.resize(size_t(s.nx) * s.ny * s.nz * 64);
  for (float& c : s.coefficients) c = u(rng);
  // z step 50 nm, planes from -100 nm: the focal plane is sample plane 2.
  s.metadata = "{\"z_step\": 50.0, \"z_range\": [-100.0, 150.0], \"center\": [" + std::to_string(s.nx / 2) +
               ", " + std::to_string(s.ny / 2) + ", 2.0], \"pixel_size\": 108.0, \"roi\": 6, \"upsampling\": " +
               std::to_string(upsampling) + "}";
  return s;
}

// Writes the file as a tool of that layout does: float32 (Nz, Ny, Nx, 64) dataset, variable-length
// string attribute (or a fixed-length one, as some writers store strings).
void WriteForeign(const std::string& path, const ForeignSpline& s, bool fixedLengthString = false,
                  int lastDim = 64) {
  hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  const hsize_t dims[4] = {hsize_t(s.nz), hsize_t(s.ny), hsize_t(s.nx), hsize_t(lastDim)};
  hid_t space = H5Screate_simple(4, dims, nullptr);
  hid_t dataset = H5Dcreate2(file, "coefficients", H5T_IEEE_F32LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  std::vector<float> data(s.coefficients);
  data.resize(size_t(s.nz) * s.ny * s.nx * lastDim);
  H5Dwrite(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data());
  hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, fixedLengthString ? s.metadata.size() : H5T_VARIABLE);
  hid_t scalar = H5Screate(H5S_SCALAR);
  hid_t attribute = H5Acreate2(file, "metadata", type, scalar, H5P_DEFAULT, H5P_DEFAULT);
  const char* text = s.metadata.c_str();
  if (fixedLengthString)
    H5Awrite(attribute, type, text);
  else
    H5Awrite(attribute, type, &text);
  H5Aclose(attribute), H5Sclose(scalar), H5Tclose(type), H5Dclose(dataset), H5Sclose(space), H5Fclose(file);
}

// Reads a file back as a tool of that layout does.
ForeignSpline ReadForeign(const std::string& path, bool gpusplineShape = true) {
  ForeignSpline s;
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_GE(file, 0);
  hid_t dataset = H5Dopen2(file, "coefficients", H5P_DEFAULT);
  hid_t space = H5Dget_space(dataset);
  EXPECT_EQ(H5Sget_simple_extent_ndims(space), 4);
  hsize_t dims[4];
  H5Sget_simple_extent_dims(space, dims, nullptr);
  if (gpusplineShape) EXPECT_EQ(dims[3], 64u);
  s.nz = int(dims[0]), s.ny = int(dims[1]), s.nx = int(dims[2]);
  s.coefficients.resize(size_t(dims[0] * dims[1] * dims[2] * dims[3]));
  H5Dread(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, s.coefficients.data());
  hid_t attribute = H5Aopen(file, "metadata", H5P_DEFAULT);
  hid_t fileType = H5Aget_type(attribute);
  EXPECT_GT(H5Tis_variable_str(fileType), 0);  // a str attribute, as Python writes one
  hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, H5T_VARIABLE);
  H5Tset_cset(type, H5Tget_cset(fileType));
  H5Tclose(fileType);
  char* text = nullptr;
  H5Aread(attribute, type, &text);
  s.metadata = text ? text : "";
  H5free_memory(text);
  H5Tclose(type), H5Aclose(attribute), H5Sclose(space), H5Dclose(dataset), H5Fclose(file);
  return s;
}

TEST(SplineFile, FileOfTheOtherLayoutLoadsIntoTheSameSpline) {
  for (int upsampling : {1, 2}) {
    for (bool fixedLength : {false, true}) {
      SCOPED_TRACE("upsampling " + std::to_string(upsampling) + (fixedLength ? ", fixed-length" : ""));
      TempDir dir;
      const ForeignSpline foreign = RandomForeignSpline(upsampling);
      WriteForeign(dir / "psf.h5", foreign, fixedLength);
      const SplineFileData data = LoadSplineFile(dir / "psf.h5");
      ASSERT_EQ(data.nx, foreign.nx);
      ASSERT_EQ(data.ny, foreign.ny);
      ASSERT_EQ(data.nz, foreign.nz);
      EXPECT_EQ(data.samplesPerPixel, upsampling);
      EXPECT_EQ(data.Roi(), 6);
      EXPECT_FLOAT_EQ(data.zStep, 0.05f);   // um
      EXPECT_FLOAT_EQ(data.zStart, -0.1f);  // um
      EXPECT_DOUBLE_EQ(data.pixelSizeNm, 108.0);
      // Every voxel's polynomial, at points that tell each power apart, is the same polynomial.
      std::mt19937 rng(3);
      std::uniform_real_distribution<double> t(0, 1);
      for (size_t v = 0; v < size_t(data.nx) * data.ny * data.nz; v += 7) {
        const double tx = t(rng), ty = t(rng), tz = t(rng);
        EXPECT_NEAR(PinpointValue(&data.coefficients[v * 64], tx, ty, tz),
                    GpusplineValue(&foreign.coefficients[v * 64], tx, ty, tz), 1e-4)
            << "voxel " << v;
      }
      // The calibration is one the library accepts.
      const SplineCalibration c = data.Calibration();
      EXPECT_EQ(Spline_CheckCalibration(&c), 1) << GetLastErrorMessage();
    }
  }
}

TEST(SplineFile, SavedFileReadsBackTheOtherWay) {
  TempDir dir;
  // A spline built by the library from a small stack (9 x 9 x 4 samples, 2 per pixel).
  const int sx = 9, sy = 9, sz = 4;
  std::vector<float> stack(sx * sy * sz);
  for (int k = 0; k < sz; ++k)
    for (int j = 0; j < sy; ++j)
      for (int i = 0; i < sx; ++i)
        stack[(k * sy + j) * sx + i] =
            std::exp(-((i - 4.0) * (i - 4.0) / (2 + k) + (j - 4.0) * (j - 4.0) / (5 - k)) / 2) * (1 + 0.1 * i);
  std::vector<float> coefficients(8 * 8 * 3 * 64);
  ASSERT_EQ(Spline_ComputeCoefficients(stack.data(), sx, sy, sz, coefficients.data()), 1);
  const SplineCalibration calibration{coefficients.data(), 8, 8, 3, -0.3f, 0.2f, 2};
  SaveSplineFile(dir / "psf.hdf5", calibration, 65.0, SplineFileLayout::Gpuspline);

  const ForeignSpline foreign = ReadForeign(dir / "psf.hdf5");
  EXPECT_EQ(foreign.nx, 8);
  EXPECT_EQ(foreign.nz, 3);
  // The metadata in that layout's keys and units.
  YAML::Node meta = YAML::Load(foreign.metadata);
  EXPECT_NEAR(meta["z_step"].as<double>(), 200.0, 1e-3);  // the float32 step in nm
  EXPECT_NEAR(meta["z_range"][0].as<double>(), -300.0, 1e-3);
  EXPECT_NEAR(meta["z_range"][1].as<double>(), 300.0, 1e-3);
  EXPECT_DOUBLE_EQ(meta["center"][0].as<double>(), 4.0);
  EXPECT_DOUBLE_EQ(meta["center"][1].as<double>(), 4.0);
  EXPECT_NEAR(meta["center"][2].as<double>(), 1.5, 1e-6);
  EXPECT_DOUBLE_EQ(meta["pixel_size"].as<double>(), 65.0);
  EXPECT_EQ(meta["roi"].as<int>(), 4);
  EXPECT_EQ(meta["upsampling"].as<int>(), 2);
  // Read the Gpuspline way, the spline passes through the stack's samples: the value at the start
  // of voxel (i, j, k) is sample (i, j, k), and inside it equals pinpoint's own polynomial.
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i) {
        const size_t v = (size_t(k) * 8 + j) * 8 + i;
        EXPECT_NEAR(GpusplineValue(&foreign.coefficients[v * 64], 0, 0, 0), stack[(k * sy + j) * sx + i], 1e-5);
        EXPECT_NEAR(GpusplineValue(&foreign.coefficients[v * 64], 0.3, 0.6, 0.8),
                    PinpointValue(&coefficients[v * 64], 0.3, 0.6, 0.8), 1e-5);
      }
  // And back: the same calibration.
  const SplineFileData back = LoadSplineFile(dir / "psf.hdf5");
  EXPECT_EQ(back.coefficients, coefficients);
  EXPECT_EQ(back.samplesPerPixel, 2);
  EXPECT_FLOAT_EQ(back.zStart, -0.3f);
  EXPECT_FLOAT_EQ(back.zStep, 0.2f);
  EXPECT_DOUBLE_EQ(back.pixelSizeNm, 65.0);
}

// One message naming the file, for files of another layout, damaged values and disagreeing sizes.
TEST(SplineFile, RefusesForeignAndInconsistentFiles) {
  TempDir dir;
  struct Case {
    std::string name, metadata, message;
    bool nonFinite = false;
    int lastDim = 64;
  };
  const ForeignSpline good = RandomForeignSpline(1);
  const std::string tail = ", \"pixel_size\": 108.0, \"roi\": 6}";
  const std::vector<Case> cases = {
      {"nan", good.metadata, "coefficient 5 of voxel 3 is not finite", true},
      {"dims", good.metadata, "not of shape (Nz, Ny, Nx, 64)", false, 16},
      {"json", "{z_step: [", "not valid JSON"},
      {"notobject", "[1, 2]", "not a JSON object"},
      {"nokey", "{\"z_step\": 50.0, \"z_range\": [-100.0, 150.0], \"pixel_size\": 108.0, \"roi\": 6}",
       "no key 'center'"},
      {"zrange", "{\"z_step\": 50.0, \"z_range\": [-100.0, 200.0], \"center\": [3, 3, 2]" + tail,
       "z_range -100 ... 200 nm disagrees with 5 voxels of z_step 50 nm"},
      {"roi", "{\"z_step\": 50.0, \"z_range\": [-100.0, 150.0], \"center\": [3, 3, 2], \"pixel_size\": 108.0, \"roi\": 5}",
       "roi 5 x upsampling 1 disagrees with the 6 voxels"},
      {"center", "{\"z_step\": 50.0, \"z_range\": [-100.0, 150.0], \"center\": [2.5, 3, 2]" + tail,
       "center [2.5, 3, 2] disagrees with the grid"},
      {"zstep", "{\"z_step\": -50.0, \"z_range\": [100.0, -150.0], \"center\": [3, 3, 2]" + tail,
       "z_step must be positive"},
      {"infinite", "{\"z_step\": 50.0, \"z_range\": [-100.0, 150.0], \"center\": [3, 3, 2], \"pixel_size\": .inf, \"roi\": 6}",
       "pixel_size is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForeignSpline s = good;
    s.metadata = c.metadata;
    if (c.nonFinite) s.coefficients[3 * 64 + 5] = NAN;
    const std::string path = dir / (c.name + ".h5");
    WriteForeign(path, s, false, c.lastDim);
    ExpectFileRefused([&] { LoadSplineFile(path); }, path, c.message);
  }
  // Not HDF5 at all, and an HDF5 file without the dataset.
  std::ofstream(dir / "text.h5") << "z_step: 50\n";
  hid_t empty = H5Fcreate((dir / "empty.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  H5Fclose(empty);
  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"text.h5", "not an HDF5 file"}, {"empty.h5", "no dataset 'coefficients'"}, {"missing.h5", "cannot open"}}) {
    try {
      LoadSplineFile(dir / name);
      ADD_FAILURE() << name << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(dir / name + ": " + message), std::string::npos) << e.what();
    }
  }
}

TEST(SplineFile, SaveRefusesWhatTheFileCannotHoldAndWritesNothing) {
  TempDir dir;
  std::vector<float> coefficients(6 * 4 * 2 * 64, 0.5f);
  const std::string path = dir / "psf.hdf5";
  struct Case {
    SplineCalibration calibration;
    double pixelSize;
    std::string message;
  };
  std::vector<float> nan(coefficients);
  nan[70] = INFINITY;
  const std::vector<Case> cases = {
      {{coefficients.data(), 6, 4, 2, 0, 0.05f, 1}, 100, "6 x 4 voxels"},
      {{coefficients.data(), 4, 4, 2, 0, 0.05f, 3}, 100, "upsampling 3 does not divide"},
      {{coefficients.data(), 4, 4, 2, 0, -0.05f, 1}, 100, "z step must be positive"},
      {{coefficients.data(), 4, 4, 2, 0, 0.05f, 1}, 0, "pixel size must be positive"},
      {{nan.data(), 4, 4, 2, 0, 0.05f, 1}, 100, "coefficient 6 of voxel 1 is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ExpectFileRefused([&] { SaveSplineFile(path, c.calibration, c.pixelSize); }, path, c.message);
    EXPECT_EQ(FilesIn(dir), 0u);
  }
}


// ---- Picasso's layout ----

// An asymmetric PSF sampled f times per pixel, (12 f + 1)^2 x planes: a Gaussian whose x width
// grows with the plane and whose centre moves right with it, and a weaker lobe 2.5 px right and
// 1.5 px above; every axis and direction tells apart.
std::vector<float> AsymmetricStack(int f, int planes) {
  const int n = 12 * f + 1;
  std::vector<float> stack(size_t(n) * n * planes);
  for (int k = 0; k < planes; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const double dx = double(i - n / 2) / f, dy = double(j - n / 2) / f, sx = 1.1 + 0.3 * k;
        stack[(size_t(k) * n + j) * n + i] =
            float(0.05 * std::exp(-((dx - 0.2 * k) * (dx - 0.2 * k) / (2 * sx * sx) + dy * dy / 3.2)) +
                  0.015 * std::exp(-((dx - 2.5) * (dx - 2.5) + (dy + 1.5) * (dy + 1.5)) / 2));
      }
  return stack;
}

// pinpoint's spline (its order) at (u, v, w) in samples, 0 outside the grid.
double SplineAt(const std::vector<float>& c, int nx, int ny, int nz, double u, double v, double w) {
  if (u < 0 || u > nx || v < 0 || v > ny || w < 0 || w > nz) return 0;
  const int i = std::min(int(u), nx - 1), j = std::min(int(v), ny - 1), k = std::min(int(w), nz - 1);
  return PinpointValue(&c[((size_t(k) * ny + j) * nx + i) * 64], u - i, v - j, w - k);
}

void WritePicasso(const std::string& path, const std::vector<hsize_t>& dims, const std::vector<float>& values,
                  const std::string& metadata) {
  hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  hid_t space = H5Screate_simple(int(dims.size()), dims.data(), nullptr);
  hid_t dataset = H5Dcreate2(file, "coefficients", H5T_IEEE_F32LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, H5T_VARIABLE);
  H5Tset_cset(type, H5T_CSET_UTF8);
  hid_t scalar = H5Screate(H5S_SCALAR);
  hid_t attribute = H5Acreate2(file, "metadata", type, scalar, H5P_DEFAULT, H5P_DEFAULT);
  const char* text = metadata.c_str();
  H5Awrite(attribute, type, &text);
  H5Aclose(attribute), H5Sclose(scalar), H5Tclose(type), H5Dclose(dataset), H5Sclose(space), H5Fclose(file);
}

// A Picasso file of the asymmetric PSF: pinpoint's coefficients times photon_scale (the brightest
// sample 1), declared (64, Nx, Ny, Nz); z = 0 on plane 1, focus steps of 50 nm that move the
// emitter 40 nm.
struct PicassoFile {
  int f, nx, nz = 4;
  std::vector<float> spline;  // pinpoint's, the fraction of the light per sample
  std::vector<float> values;  // the file's
  double photonScale;
  std::string Metadata(const std::string& extra = "") const {
    return "{\"model\": \"spline-3d\", \"n_data\": [" + std::to_string(nx + 1) + ", " + std::to_string(nx + 1) +
           ", " + std::to_string(nz + 1) + "], \"n_intervals\": [" + std::to_string(nx) + ", " +
           std::to_string(nx) + ", " + std::to_string(nz) + "], \"oversampling\": " + std::to_string(f) +
           ".0, \"lateral_centered\": true, \"z_center\": 1.0, \"z_init\": 0.0, \"z_step_nm\": 50.0, "
           "\"magnification_factor\": 0.8, \"correct_z_bias\": false, \"effective_sigma\": 1.3, "
           "\"photon_scale\": " + std::to_string(photonScale) + ", \"box\": 13, \"pixelsize\": 110.0, "
           "\"n_channels\": 1" + extra + "}";
  }
};

PicassoFile MakePicassoFile(int f) {
  PicassoFile p;
  p.f = f, p.nx = 12 * f;
  const std::vector<float> stack = AsymmetricStack(f, p.nz + 1);
  p.spline.resize(size_t(p.nx) * p.nx * p.nz * 64);
  EXPECT_EQ(Spline_ComputeCoefficients(stack.data(), p.nx + 1, p.nx + 1, p.nz + 1, p.spline.data()), 1);
  p.photonScale = 1 / double(*std::max_element(stack.begin(), stack.end()));
  for (float c : p.spline) p.values.push_back(float(c * p.photonScale));
  return p;
}

TEST(SplineFile, PicassoFileFitsLikeTheSplineItWasMadeFrom) {
  for (int f : {1, 2}) {
    SCOPED_TRACE("oversampling " + std::to_string(f));
    TempDir dir;
    const PicassoFile p = MakePicassoFile(f);
    WritePicasso(dir / "psf.hdf5", {64, hsize_t(p.nx), hsize_t(p.nx), hsize_t(p.nz)}, p.values, p.Metadata());
    const SplineFileData data = LoadSplineFile(dir / "psf.hdf5");
    // One pixel of zero voxels a side, so the box of 13 pixels can be fitted.
    EXPECT_EQ(data.nx, p.nx + 2 * f);
    EXPECT_EQ(data.ny, p.nx + 2 * f);
    EXPECT_EQ(data.nz, p.nz);
    EXPECT_EQ(data.samplesPerPixel, f);
    EXPECT_EQ(data.Roi(), 14);
    EXPECT_FLOAT_EQ(data.zStep, 0.04f);    // um of the emitter per plane
    EXPECT_FLOAT_EQ(data.zStart, -0.04f);  // plane 1 at z = 0
    EXPECT_DOUBLE_EQ(data.pixelSizeNm, 110.0);
    // The library's PSF of the file, at emitters off the pixel grid and between planes, is the
    // source spline's light: I S + bg with S from the spline the file was made from.
    const SplineCalibration c = data.Calibration();
    PSF* psf = Spline_CreatePSF(&c, 13, false);
    ASSERT_NE(psf, nullptr) << GetLastErrorMessage();
    const std::vector<float> theta = {6.3f, 5.6f, 0.013f, 1000, 2, 4.5f, 7.25f, -0.03f, 500, 0};
    std::vector<float> image(2 * 13 * 13);
    const std::vector<int> roipos(size_t(2 * PSF_SampleIndexDims(psf)), 0);
    PSF_ComputeExpectedValue(psf, 2, theta.data(), nullptr, roipos.data(), image.data());
    PSF_Delete(psf);
    for (int s = 0; s < 2; ++s)
      for (int r = 0; r < 13; ++r)
        for (int col = 0; col < 13; ++col) {
          const float* t = &theta[5 * s];
          const double expected =
              t[3] * SplineAt(p.spline, p.nx, p.nx, p.nz, (col - t[0]) * f + p.nx / 2, (r - t[1]) * f + p.nx / 2,
                              (t[2] + 0.04) / 0.04) + t[4];
          EXPECT_NEAR(image[(s * 13 + r) * 13 + col], expected, 1e-4 * t[3]) << "spot " << s << " pixel " << col << ", " << r;
        }
  }
}

TEST(SplineFile, SavedFileHasPicassosLayout) {
  TempDir dir;
  const int f = 2, n = 12 * f + 1, planes = 4;
  const std::vector<float> stack = AsymmetricStack(f, planes);
  std::vector<float> coefficients(size_t(n - 1) * (n - 1) * (planes - 1) * 64);
  ASSERT_EQ(Spline_ComputeCoefficients(stack.data(), n, n, planes, coefficients.data()), 1);
  const SplineCalibration calibration{coefficients.data(), n - 1, n - 1, planes - 1, -0.3f, 0.2f, f};
  SaveSplineFile(dir / "psf.hdf5", calibration, 65.0);  // Picasso's layout by default

  // Picasso's spline holds the samples a camera pixel apart: 13 x 13 around the emitter.
  const int np = 13;
  std::vector<double> pixels(size_t(np) * np * planes);
  for (int k = 0; k < planes; ++k)
    for (int j = 0; j < np; ++j)
      for (int i = 0; i < np; ++i) pixels[(size_t(k) * np + j) * np + i] = stack[(size_t(k) * n + f * j) * n + f * i];
  hid_t file = H5Fopen((dir / "psf.hdf5").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  hid_t dataset = H5Dopen2(file, "coefficients", H5P_DEFAULT);
  hid_t space = H5Dget_space(dataset);
  hsize_t dims[4] = {0, 0, 0, 0};
  ASSERT_EQ(H5Sget_simple_extent_ndims(space), 4);
  H5Sget_simple_extent_dims(space, dims, nullptr);
  EXPECT_EQ(std::vector<hsize_t>(dims, dims + 4), (std::vector<hsize_t>{64, 12, 12, 3}));
  std::vector<float> values(size_t(12) * 12 * 3 * 64);
  H5Dread(dataset, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  H5Sclose(space), H5Dclose(dataset), H5Fclose(file);
  const YAML::Node meta = YAML::Load(ReadForeign(dir / "psf.hdf5", false).metadata);
  EXPECT_EQ(meta["model"].as<std::string>(), "spline-3d");
  EXPECT_EQ(meta["n_intervals"].as<std::vector<int>>(), (std::vector<int>{12, 12, 3}));
  EXPECT_EQ(meta["n_data"].as<std::vector<int>>(), (std::vector<int>{13, 13, 4}));
  EXPECT_DOUBLE_EQ(meta["oversampling"].as<double>(), 1.0);
  EXPECT_EQ(meta["pinpoint_upsampling"].as<int>(), 2);
  EXPECT_TRUE(meta["lateral_centered"].as<bool>());
  EXPECT_NEAR(meta["z_center"].as<double>(), 1.5, 1e-6);
  EXPECT_NEAR(meta["z_step_nm"].as<double>(), 200.0, 1e-3);
  EXPECT_DOUBLE_EQ(meta["magnification_factor"].as<double>(), 1.0);
  EXPECT_EQ(meta["box"].as<int>(), 13);
  EXPECT_DOUBLE_EQ(meta["pixelsize"].as<double>(), 65.0);
  const int brightest = int(std::max_element(pixels.begin(), pixels.end()) - pixels.begin());
  EXPECT_DOUBLE_EQ(meta["z_init"].as<double>(), double(brightest / (np * np)));
  const double photonScale = meta["photon_scale"].as<double>();
  EXPECT_NEAR(photonScale * pixels[brightest], 1.0, 1e-6);
  // Read as Picasso's values: pinpoint's voxel array and order, times photon_scale. The spline
  // passes through those samples (the brightest at 1) ...
  std::vector<float> spline(values.size());
  for (size_t i = 0; i < values.size(); ++i) spline[i] = float(values[i] / photonScale);
  for (int k = 0; k < planes; ++k)
    for (int j = 0; j < np; ++j)
      for (int i = 0; i < np; ++i)
        ASSERT_NEAR(SplineAt(spline, np - 1, np - 1, planes - 1, i, j, k), pixels[(size_t(k) * np + j) * np + i],
                    1e-7 + 1e-6 * pixels[(size_t(k) * np + j) * np + i])
            << i << ", " << j << ", " << k;
  // ... and is the natural one: second derivatives continuous across voxels and 0 at the ends.
  const double h = 1e-3;
  auto d2x = [&](double u, double v, double w) {
    return (SplineAt(spline, np - 1, np - 1, planes - 1, u + h, v, w) -
            2 * SplineAt(spline, np - 1, np - 1, planes - 1, u, v, w) +
            SplineAt(spline, np - 1, np - 1, planes - 1, u - h, v, w)) / (h * h);
  };
  for (double v : {5.3, 6.0, 7.6})
    for (double w : {0.4, 1.0, 2.7}) {
      EXPECT_NEAR(d2x(h, v, w), 0, 2e-4);
      EXPECT_NEAR(d2x(np - 1 - h, v, w), 0, 2e-4);
      for (double u : {3.0, 6.0, 7.0}) EXPECT_NEAR(d2x(u - 2 * h, v, w), d2x(u + 2 * h, v, w), 1e-3) << u << ", " << v << ", " << w;
    }
  // Read back: pinpoint's own spline, kept beside it, exactly as written.
  const SplineFileData back = LoadSplineFile(dir / "psf.hdf5");
  EXPECT_EQ(back.coefficients, coefficients);
  EXPECT_EQ(back.nx, n - 1);
  EXPECT_EQ(back.samplesPerPixel, f);
  EXPECT_FLOAT_EQ(back.zStart, -0.3f);
  EXPECT_FLOAT_EQ(back.zStep, 0.2f);
  EXPECT_DOUBLE_EQ(back.pixelSizeNm, 65.0);
}

TEST(SplineFile, RefusesPicassoFilesItCannotFitWith) {
  TempDir dir;
  const PicassoFile p = MakePicassoFile(1);
  const std::vector<hsize_t> dims = {64, 12, 12, 4};
  std::string good = p.Metadata();
  auto with = [&](const std::string& from, const std::string& to) {
    std::string m = good;
    const size_t at = m.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return m.replace(at, from.size(), to);
  };
  struct Case {
    std::string name, metadata, message;
    std::vector<hsize_t> dims;
    bool nonFinite = false;
  };
  const std::vector<Case> cases = {
      {"2d", with("spline-3d", "spline-2d"), "a 2D spline (metadata model 'spline-2d')", dims},
      {"model", with("spline-3d", "pupil"), "model 'pupil' is not a spline model", dims},
      {"lastfirst", good, "not of shape (64, Nx, Ny, Nz)", {4, 12, 12, 64}},
      {"shape", good, "'coefficients' of shape (64, 12, 12, 2) disagrees with n_intervals [12, 12, 4]",
       {64, 12, 12, 2}},
      {"ndata", with("\"n_data\": [13", "\"n_data\": [12"), "n_data [12, 13, 5] is not one sample more", dims},
      {"centered", with("\"lateral_centered\": true", "\"lateral_centered\": false"), "lateral_centered is false", dims},
      {"scale", with("\"photon_scale\": ", "\"photon_scale\": -"), "photon_scale must be positive", dims},
      {"noscale", with("\"photon_scale\": ", "\"photon_scal\": "), "no key 'photon_scale'", dims},
      {"box", with("\"box\": 13", "\"box\": 11"), "box 11 disagrees with 12 voxels of 1 per pixel (box 13)", dims},
      {"odd", with("\"oversampling\": 1.0", "\"oversampling\": 5.0"), "upsampling 5 does not divide", dims},
      {"step", with("\"z_step_nm\": 50.0", "\"z_step_nm\": 0"), "z_step_nm must be positive", dims},
      {"nan", good, "coefficient 7 of voxel 40 is not finite", dims, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> values = p.values;
    if (c.nonFinite) values[40 * 64 + 7] = NAN;
    values.resize(size_t(c.dims[0] * c.dims[1] * c.dims[2] * c.dims[3]));
    const std::string path = dir / (c.name + ".h5");
    WritePicasso(path, c.dims, values, c.metadata);
    ExpectFileRefused([&] { LoadSplineFile(path); }, path, c.message);
  }
  // pinpoint's own spline beside Picasso's, of other planes.
  WritePicasso(dir / "own.h5", dims, p.values, good);
  {
    hid_t file = H5Fopen((dir / "own.h5").c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    const hsize_t own[4] = {3, 12, 12, 64};
    hid_t space = H5Screate_simple(4, own, nullptr);
    hid_t dataset = H5Dcreate2(file, "pinpoint_spline", H5T_IEEE_F32LE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    H5Dclose(dataset), H5Sclose(space), H5Fclose(file);
  }
  try {
    LoadSplineFile(dir / "own.h5");
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("'pinpoint_spline' is not a float dataset of shape (4, Ny, Nx, 64)"),
              std::string::npos)
        << e.what();
  }
  // A spline without a positive sample is no PSF to write.
  std::vector<float> dark(12 * 12 * 4 * 64, 0.0f);
  try {
    SaveSplineFile(dir / "dark.hdf5", {dark.data(), 12, 12, 4, 0, 0.05f, 1}, 100);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no positive sample"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace pinpoint::cli::testing
