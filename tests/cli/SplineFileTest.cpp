// The spline PSF file: files written the way other spline tools write them (a writer here that
// follows that layout on its own: Gpuspline's coefficient order, z in nm, the JSON metadata) load
// into the calibration pinpoint fits with, and pinpoint's files read back that way; damaged and
// foreign files are refused naming the file.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "TempDir.h"
#include "io/SplineFile.h"
#include "pinpoint/errors.h"

namespace pinpoint::cli::testing {
namespace {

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
ForeignSpline ReadForeign(const std::string& path) {
  ForeignSpline s;
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  EXPECT_GE(file, 0);
  hid_t dataset = H5Dopen2(file, "coefficients", H5P_DEFAULT);
  hid_t space = H5Dget_space(dataset);
  EXPECT_EQ(H5Sget_simple_extent_ndims(space), 4);
  hsize_t dims[4];
  H5Sget_simple_extent_dims(space, dims, nullptr);
  EXPECT_EQ(dims[3], 64u);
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
  SaveSplineFile(dir / "psf.hdf5", calibration, 65.0);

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
    try {
      LoadSplineFile(path);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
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
    try {
      SaveSplineFile(path, c.calibration, c.pixelSize);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    EXPECT_EQ(FilesIn(dir), 0u);
  }
}

}  // namespace
}  // namespace pinpoint::cli::testing
