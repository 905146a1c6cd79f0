// The spline PSF file: see SplineFile.h for the layout.
#include "io/SplineFile.h"

#include <hdf5.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "io/AtomicFile.h"
#include "io/ProtectedInputs.h"

namespace pinpoint::cli {
namespace {

// At most 2^28 coefficients (1 GiB): a damaged shape does not allocate more.
constexpr double kMaxCoefficients = double(1 << 28);
constexpr int kMaxSamplesPerPixel = 8;

struct Handle {
  hid_t id;
  herr_t (*close)(hid_t);
  Handle(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
  Handle(const Handle&) = delete;
  ~Handle() {
    if (id >= 0) close(id);
  }
};

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
  throw std::runtime_error(path + ": " + what);
}

// The root's `metadata` attribute: one string, variable or fixed length.
std::string MetadataText(hid_t file, const std::string& path) {
  const std::string notSpline = "no JSON attribute 'metadata' (not a spline PSF file)";
  if (H5Aexists(file, "metadata") <= 0) Fail(path, notSpline);
  Handle attribute(H5Aopen(file, "metadata", H5P_DEFAULT), H5Aclose);
  Handle type(H5Aget_type(attribute.id), H5Tclose);
  Handle space(H5Aget_space(attribute.id), H5Sclose);
  if (attribute.id < 0 || H5Tget_class(type.id) != H5T_STRING ||
      H5Sget_simple_extent_npoints(space.id) != 1)
    Fail(path, "the attribute 'metadata' is not one string");
  if (H5Tis_variable_str(type.id) > 0) {
    Handle memory(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(memory.id, H5T_VARIABLE);
    H5Tset_cset(memory.id, H5Tget_cset(type.id));
    char* text = nullptr;
    if (H5Aread(attribute.id, memory.id, &text) < 0 || !text) Fail(path, "cannot read the attribute 'metadata'");
    std::string value(text);
    H5free_memory(text);
    return value;
  }
  const size_t size = H5Tget_size(type.id);
  std::string value(size, '\0');
  Handle memory(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(memory.id, size);
  H5Tset_strpad(memory.id, H5T_STR_NULLPAD);
  H5Tset_cset(memory.id, H5Tget_cset(type.id));
  if (H5Aread(attribute.id, memory.id, value.data()) < 0) Fail(path, "cannot read the attribute 'metadata'");
  return value.substr(0, value.find('\0'));
}

double Number(const YAML::Node& node, const std::string& key, const std::string& path) {
  double value = NAN;
  if (!node || !node.IsScalar()) Fail(path, "metadata: " + key + " is not a number");
  try {
    value = node.as<double>();
  } catch (const YAML::Exception&) {
    Fail(path, "metadata: " + key + " is not a number");
  }
  if (!std::isfinite(value)) Fail(path, "metadata: " + key + " is not finite");
  return value;
}

std::vector<double> Numbers(const YAML::Node& node, const std::string& key, size_t count, const std::string& path) {
  if (!node || !node.IsSequence() || node.size() != count)
    Fail(path, "metadata: " + key + " is not a list of " + std::to_string(count) + " numbers");
  std::vector<double> values;
  for (size_t i = 0; i < count; ++i) values.push_back(Number(node[i], key + "[" + std::to_string(i) + "]", path));
  return values;
}

const YAML::Node Required(const YAML::Node& doc, const char* key, const std::string& path) {
  if (!doc[key]) Fail(path, std::string("metadata: no key '") + key + "'");
  return doc[key];
}

bool Near(double a, double b, double scale) { return std::fabs(a - b) <= 1e-3 * scale; }

// The checks both directions share; `where` names the file.
void CheckGrid(int nx, int ny, int nz, int samplesPerPixel, const std::string& where) {
  if (nx != ny) Fail(where, "the spline grid is " + std::to_string(nx) + " x " + std::to_string(ny) +
                                " voxels laterally; the file holds square grids only");
  if (nx < 2 || nx % 2 || nz < 1)
    Fail(where, "the spline grid of " + std::to_string(nx) + " x " + std::to_string(ny) + " x " +
                    std::to_string(nz) + " voxels is not even laterally with at least one plane");
  if (samplesPerPixel < 1 || samplesPerPixel > kMaxSamplesPerPixel || nx % samplesPerPixel)
    Fail(where, "upsampling " + std::to_string(samplesPerPixel) + " does not divide the grid of " +
                    std::to_string(nx) + " samples (1 ... 8)");
}

void CheckFinite(const float* coefficients, size_t count, const std::string& where) {
  for (size_t i = 0; i < count; ++i)
    if (!std::isfinite(coefficients[i]))
      Fail(where, "coefficient " + std::to_string(i % 64) + " of voxel " + std::to_string(i / 64) +
                      " is not finite");
}

std::string Json(double value, int digits = 9) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

// Values of single-precision origin at their own precision (50, not 50.0000007).
std::string Json7(double value) { return Json(value, 7); }

}  // namespace

void GpusplineToPinpointVoxel(const float* gpuspline, float* pinpoint) {
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 4; ++c) pinpoint[a + 4 * b + 16 * c] = gpuspline[a * 16 + b * 4 + c];
}

void PinpointToGpusplineVoxel(const float* pinpoint, float* gpuspline) {
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 4; ++c) gpuspline[a * 16 + b * 4 + c] = pinpoint[a + 4 * b + 16 * c];
}

SplineFileData LoadSplineFile(const std::string& path) {
  NoteInput(path);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  if (H5Fis_hdf5(path.c_str()) <= 0) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) Fail(path, "cannot open");
    std::fclose(f);
    Fail(path, "not an HDF5 file (a spline PSF file is HDF5)");
  }
  Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (file.id < 0) Fail(path, "cannot open as HDF5");
  if (H5Lexists(file.id, "coefficients", H5P_DEFAULT) <= 0)
    Fail(path, "no dataset 'coefficients' (not a spline PSF file)");
  Handle dataset(H5Dopen2(file.id, "coefficients", H5P_DEFAULT), H5Dclose);
  if (dataset.id < 0) Fail(path, "'coefficients' is not a dataset");
  Handle space(H5Dget_space(dataset.id), H5Sclose);
  Handle type(H5Dget_type(dataset.id), H5Tclose);
  hsize_t dims[4] = {0, 0, 0, 0};
  const int rank = H5Sget_simple_extent_ndims(space.id);
  if (rank == 4) H5Sget_simple_extent_dims(space.id, dims, nullptr);
  if (rank != 4 || dims[3] != 64)
    Fail(path, "'coefficients' is not of shape (Nz, Ny, Nx, 64) (another layout than the spline PSF file's)");
  if (H5Tget_class(type.id) != H5T_FLOAT) Fail(path, "'coefficients' does not hold floating-point numbers");
  if (double(dims[0]) * double(dims[1]) * double(dims[2]) * 64 > kMaxCoefficients || dims[0] < 1)
    Fail(path, "'coefficients' has an implausible size");

  SplineFileData data;
  data.nz = int(dims[0]), data.ny = int(dims[1]), data.nx = int(dims[2]);
  const size_t voxels = size_t(dims[0] * dims[1] * dims[2]);
  std::vector<float> gpuspline(voxels * 64);
  if (H5Dread(dataset.id, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, gpuspline.data()) < 0)
    Fail(path, "cannot read 'coefficients' (damaged or cut short)");

  YAML::Node meta;
  try {
    meta = YAML::Load(MetadataText(file.id, path));
  } catch (const YAML::Exception& e) {
    Fail(path, "the attribute 'metadata' is not valid JSON (" + e.msg + ")");
  }
  if (!meta.IsMap()) Fail(path, "the attribute 'metadata' is not a JSON object");
  const double zStep = Number(Required(meta, "z_step", path), "z_step", path);
  const std::vector<double> zRange = Numbers(Required(meta, "z_range", path), "z_range", 2, path);
  const std::vector<double> center = Numbers(Required(meta, "center", path), "center", 3, path);
  const double pixelSize = Number(Required(meta, "pixel_size", path), "pixel_size", path);
  const double roi = Number(Required(meta, "roi", path), "roi", path);
  const double upsampling = meta["upsampling"] ? Number(meta["upsampling"], "upsampling", path) : 1.0;
  if (!(zStep > 0)) Fail(path, "metadata: z_step must be positive");
  if (!(pixelSize > 0)) Fail(path, "metadata: pixel_size must be positive");
  if (upsampling != std::floor(upsampling) || upsampling < 1 || upsampling > kMaxSamplesPerPixel)
    Fail(path, "metadata: upsampling must be an integer 1 ... 8");
  data.samplesPerPixel = int(upsampling);
  CheckGrid(data.nx, data.ny, data.nz, data.samplesPerPixel, path);
  if (roi * upsampling != data.nx)
    Fail(path, "metadata: roi " + Json(roi) + " x upsampling " + Json(upsampling) + " disagrees with the " +
                   std::to_string(data.nx) + " voxels of 'coefficients'");
  if (!Near(zRange[1] - zRange[0], data.nz * zStep, zStep))
    Fail(path, "metadata: z_range " + Json(zRange[0]) + " ... " + Json(zRange[1]) + " nm disagrees with " +
                   std::to_string(data.nz) + " voxels of z_step " + Json(zStep) + " nm");
  if (!Near(center[0], data.nx / 2.0, 1) || !Near(center[1], data.ny / 2.0, 1) ||
      !Near(center[2], -zRange[0] / zStep, 1))
    Fail(path, "metadata: center [" + Json(center[0]) + ", " + Json(center[1]) + ", " + Json(center[2]) +
                   "] disagrees with the grid (expected [" + Json(data.nx / 2.0) + ", " + Json(data.ny / 2.0) +
                   ", " + Json(-zRange[0] / zStep) + "] for z_range from " + Json(zRange[0]) + " nm)");
  CheckFinite(gpuspline.data(), gpuspline.size(), path);

  data.coefficients.resize(gpuspline.size());
  for (size_t v = 0; v < voxels; ++v) GpusplineToPinpointVoxel(&gpuspline[v * 64], &data.coefficients[v * 64]);
  data.zStep = float(zStep / 1000);
  data.zStart = float(zRange[0] / 1000);
  data.pixelSizeNm = pixelSize;
  return data;
}

void SaveSplineFile(const std::string& path, const SplineCalibration& c, double pixelSizeNm) {
  if (!c.coefficients) Fail(path, "no spline coefficients to write");
  CheckGrid(c.nx, c.ny, c.nz, c.samplesPerPixel, path);
  if (!(c.zStep > 0) || !std::isfinite(c.zStep) || !std::isfinite(c.zStart))
    Fail(path, "the spline's z step must be positive and its z start finite");
  if (!(pixelSizeNm > 0) || !std::isfinite(pixelSizeNm)) Fail(path, "the pixel size must be positive");
  const size_t voxels = size_t(c.nx) * c.ny * c.nz;
  CheckFinite(c.coefficients, voxels * 64, path);
  std::vector<float> gpuspline(voxels * 64);
  for (size_t v = 0; v < voxels; ++v) PinpointToGpusplineVoxel(&c.coefficients[v * 64], &gpuspline[v * 64]);

  const double zStepNm = double(c.zStep) * 1000, zMinNm = double(c.zStart) * 1000;
  const std::string metadata = "{\"z_step\": " + Json7(zStepNm) + ", \"z_range\": [" + Json7(zMinNm) + ", " +
                               Json7(zMinNm + c.nz * zStepNm) + "], \"center\": [" + Json(c.nx / 2.0) + ", " +
                               Json(c.ny / 2.0) + ", " + Json7(-zMinNm / zStepNm) + "], \"pixel_size\": " +
                               Json(pixelSizeNm) + ", \"roi\": " + std::to_string(c.nx / c.samplesPerPixel) +
                               ", \"upsampling\": " + std::to_string(c.samplesPerPixel) + "}";

  AtomicFile out(path);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  {
    Handle file(H5Fcreate(out.TempPath().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
    if (file.id < 0) Fail(path, "cannot create an HDF5 file");
    const hsize_t dims[4] = {hsize_t(c.nz), hsize_t(c.ny), hsize_t(c.nx), 64};
    Handle space(H5Screate_simple(4, dims, nullptr), H5Sclose);
    Handle dataset(H5Dcreate2(file.id, "coefficients", H5T_IEEE_F32LE, space.id, H5P_DEFAULT, H5P_DEFAULT,
                              H5P_DEFAULT),
                   H5Dclose);
    if (dataset.id < 0 ||
        H5Dwrite(dataset.id, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, gpuspline.data()) < 0)
      Fail(path, "cannot write 'coefficients'");
    // A variable-length UTF-8 string, as Python's h5py stores a str attribute.
    Handle stringType(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(stringType.id, H5T_VARIABLE);
    H5Tset_cset(stringType.id, H5T_CSET_UTF8);
    Handle scalar(H5Screate(H5S_SCALAR), H5Sclose);
    Handle attribute(H5Acreate2(file.id, "metadata", stringType.id, scalar.id, H5P_DEFAULT, H5P_DEFAULT),
                     H5Aclose);
    const char* text = metadata.c_str();
    if (attribute.id < 0 || H5Awrite(attribute.id, stringType.id, &text) < 0)
      Fail(path, "cannot write the attribute 'metadata'");
  }
  out.Commit();
}

}  // namespace pinpoint::cli
