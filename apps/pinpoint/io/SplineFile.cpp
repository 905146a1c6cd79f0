// The spline PSF file: see SplineFile.h for the layout.
#include "io/SplineFile.h"

#include <hdf5.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "io/AtomicFile.h"
#include "io/ProtectedInputs.h"

namespace pinpoint::cli {
namespace {

// At most 2^28 coefficients (1 GiB): a damaged shape does not allocate more.
constexpr double kMaxCoefficients = double(1 << 28);
// The messages that report this limit spell it out as "1 ... 8", so they must change with it.
constexpr int kMaxSamplesPerPixel = 8;

// Owns one HDF5 identifier and closes it at the end of its scope. Handles are destroyed in reverse
// order of declaration, so datasets and types close before the file they came from. A negative id
// is not closed, which lets a failed open be wrapped first and tested afterwards. Copying is
// deleted because two owners would close the same id twice.
struct Handle {
  hid_t id;
  herr_t (*close)(hid_t);
  Handle(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
  Handle(const Handle&) = delete;
  ~Handle() {
    if (id >= 0) close(id);
  }
};

// Being noreturn, it lets callers use it as the last statement of a branch without a return value.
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
  // A failed open shows up here: the calls made with its negative id fail too, and Handle does not
  // close them.
  if (attribute.id < 0 || H5Tget_class(type.id) != H5T_STRING ||
      H5Sget_simple_extent_npoints(space.id) != 1)
    Fail(path, "the attribute 'metadata' is not one string");
  if (H5Tis_variable_str(type.id) > 0) {
    Handle memory(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(memory.id, H5T_VARIABLE);
    // HDF5 does not convert between ASCII and UTF-8 strings, so the memory type takes over the
    // character set of the stored one.
    H5Tset_cset(memory.id, H5Tget_cset(type.id));
    char* text = nullptr;
    if (H5Aread(attribute.id, memory.id, &text) < 0 || !text) Fail(path, "cannot read the attribute 'metadata'");
    // HDF5 allocated the text during the read, so it is copied and then released with
    // H5free_memory.
    std::string value(text);
    H5free_memory(text);
    return value;
  }
  const size_t size = H5Tget_size(type.id);
  std::string value(size, '\0');
  Handle memory(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(memory.id, size);
  // Null padding lets the text use all `size` bytes; a null-terminated type would give up the last
  // one for the terminator.
  H5Tset_strpad(memory.id, H5T_STR_NULLPAD);
  H5Tset_cset(memory.id, H5Tget_cset(type.id));
  if (H5Aread(attribute.id, memory.id, value.data()) < 0) Fail(path, "cannot read the attribute 'metadata'");
  // Cuts the padding off at the first NUL. Without one, find returns npos and the whole string is
  // kept.
  return value.substr(0, value.find('\0'));
}

// Reads one finite number or fails with the key's name; missing nodes, lists, maps, text,
// infinities and NaN are all refused, so callers need only check ranges.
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

// The list must have exactly `count` entries. A bad entry is reported with its index, as in
// "center[2]".
std::vector<double> Numbers(const YAML::Node& node, const std::string& key, size_t count, const std::string& path) {
  if (!node || !node.IsSequence() || node.size() != count)
    Fail(path, "metadata: " + key + " is not a list of " + std::to_string(count) + " numbers");
  std::vector<double> values;
  for (size_t i = 0; i < count; ++i) values.push_back(Number(node[i], key + "[" + std::to_string(i) + "]", path));
  return values;
}

// Looks the key up in a const document, so a missing key is not added. A key that is present but
// null passes here and is refused by the function that reads its value.
const YAML::Node Required(const YAML::Node& doc, const char* key, const std::string& path) {
  if (!doc[key]) Fail(path, std::string("metadata: no key '") + key + "'");
  return doc[key];
}

// The tolerance is a thousandth of `scale`, which absorbs rounding in decimal metadata: with a z
// step of 50 nm as scale, two values may differ by 0.05 nm.
bool Near(double a, double b, double scale) { return std::fabs(a - b) <= 1e-3 * scale; }

// The checks both directions share; `where` names the file.
void CheckGrid(int nx, int ny, int nz, int samplesPerPixel, const std::string& where) {
  if (nx != ny) Fail(where, "the spline grid is " + std::to_string(nx) + " x " + std::to_string(ny) +
                                " voxels laterally; the file holds square grids only");
  // An even number of voxels puts a sample in the exact middle: 24 voxels have 25 samples, and
  // sample 12 is the centre.
  if (nx < 2 || nx % 2 || nz < 1)
    Fail(where, "the spline grid of " + std::to_string(nx) + " x " + std::to_string(ny) + " x " +
                    std::to_string(nz) + " voxels is not even laterally with at least one plane");
  // The range test comes before the remainder, so a samplesPerPixel of 0 is refused without being
  // used as a divisor.
  if (samplesPerPixel < 1 || samplesPerPixel > kMaxSamplesPerPixel || nx % samplesPerPixel)
    Fail(where, "upsampling " + std::to_string(samplesPerPixel) + " does not divide the grid of " +
                    std::to_string(nx) + " samples (1 ... 8)");
}

// Expects 64 values per voxel, one voxel after another: index 130 is reported as coefficient 2 of
// voxel 2.
void CheckFinite(const float* coefficients, size_t count, const std::string& where) {
  for (size_t i = 0; i < count; ++i)
    if (!std::isfinite(coefficients[i]))
      Fail(where, "coefficient " + std::to_string(i % 64) + " of voxel " + std::to_string(i / 64) +
                      " is not finite");
}

// Nine significant digits are enough to bring any single-precision value back unchanged. Callers
// must pass finite values, because JSON has no way to write the others.
std::string Json(double value, int digits = 9) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

// Values of single-precision origin at their own precision (50, not 50.0000007).
std::string Json7(double value) { return Json(value, 7); }

}  // namespace

// The two orders run through the three powers in opposite directions: here `a` varies fastest in
// pinpoint's order and slowest in the other, so gpuspline[16] (a = 1, b = c = 0) goes to
// pinpoint[1]. The arrays must not overlap, as values are not buffered.
void GpusplineToPinpointVoxel(const float* gpuspline, float* pinpoint) {
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 4; ++c) pinpoint[a + 4 * b + 16 * c] = gpuspline[a * 16 + b * 4 + c];
}

// The inverse of GpusplineToPinpointVoxel: pinpoint[6], with a = 2 and b = 1, goes to gpuspline[2
// * 16 + 1 * 4] = gpuspline[36].
void PinpointToGpusplineVoxel(const float* pinpoint, float* gpuspline) {
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 4; ++c) gpuspline[a * 16 + b * 4 + c] = pinpoint[a + 4 * b + 16 * c];
}

namespace {

// The dataset's shape (rank 4) and its values as floats, in the file's order.
struct RawCoefficients {
  hsize_t dims[4] = {0, 0, 0, 0};
  std::vector<float> values;
};

// coefficientFirst says whether the axis of length 64 is the first or the last one. The values are
// returned exactly in the file's order; each loader rearranges or scales them itself.
RawCoefficients ReadCoefficients(hid_t file, const std::string& path, bool coefficientFirst) {
  if (H5Lexists(file, "coefficients", H5P_DEFAULT) <= 0)
    Fail(path, "no dataset 'coefficients' (not a spline PSF file)");
  Handle dataset(H5Dopen2(file, "coefficients", H5P_DEFAULT), H5Dclose);
  if (dataset.id < 0) Fail(path, "'coefficients' is not a dataset");
  Handle space(H5Dget_space(dataset.id), H5Sclose);
  Handle type(H5Dget_type(dataset.id), H5Tclose);
  RawCoefficients raw;
  const int rank = H5Sget_simple_extent_ndims(space.id);
  // H5Sget_simple_extent_dims writes one entry per axis, so it is called only when the rank fits
  // the four entries of dims.
  if (rank == 4) H5Sget_simple_extent_dims(space.id, raw.dims, nullptr);
  if (rank != 4 || raw.dims[coefficientFirst ? 0 : 3] != 64)
    Fail(path, coefficientFirst
                   ? "'coefficients' is not of shape (64, Nx, Ny, Nz) (the layout its metadata's model names)"
                   : "'coefficients' is not of shape (Nz, Ny, Nx, 64) (another layout than the spline PSF file's)");
  if (H5Tget_class(type.id) != H5T_FLOAT) Fail(path, "'coefficients' does not hold floating-point numbers");
  // Multiplied as double, so that huge extents cannot wrap around to a small product. The lower
  // limit of 64, one voxel, also refuses an axis of length 0.
  const double count = double(raw.dims[0]) * double(raw.dims[1]) * double(raw.dims[2]) * double(raw.dims[3]);
  if (count > kMaxCoefficients || count < 64) Fail(path, "'coefficients' has an implausible size");
  raw.values.resize(size_t(count));
  // HDF5 converts to the host's float while reading, so files with doubles or another byte order
  // load as well.
  if (H5Dread(dataset.id, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.values.data()) < 0)
    Fail(path, "cannot read 'coefficients' (damaged or cut short)");
  return raw;
}

std::string Dims(const hsize_t* d) {
  return "(" + std::to_string(d[0]) + ", " + std::to_string(d[1]) + ", " + std::to_string(d[2]) + ", " +
         std::to_string(d[3]) + ")";
}

// Accepts whole numbers written as 24 or 24.0. The upper limit is tested before the cast, so the
// value fits an int.
int Count(const YAML::Node& node, const std::string& key, const std::string& path) {
  const double v = Number(node, key, path);
  if (v != std::floor(v) || v < 1 || v > 1e6) Fail(path, "metadata: " + key + " is not a positive integer");
  return int(v);
}

// Picasso's layout (SplineFile.h), after the metadata named its model.
SplineFileData LoadPicassoLayout(hid_t file, const YAML::Node& meta, const std::string& path) {
  // The metadata is checked for itself first, and the coefficients are read only after that, so a
  // file of another kind fails with a message about its key and not about its shape.
  std::string model;
  try {
    model = meta["model"].as<std::string>();
  } catch (const YAML::Exception&) {
    Fail(path, "metadata: model is not a string");
  }
  if (model == "spline-2d")
    Fail(path, "a 2D spline (metadata model 'spline-2d'); pinpoint fits 3D splines ('spline-3d') only");
  if (model != "spline-3d") Fail(path, "metadata: model '" + model + "' is not a spline model pinpoint reads ('spline-3d')");
  const YAML::Node intervals = Required(meta, "n_intervals", path);
  if (!intervals.IsSequence() || intervals.size() != 3) Fail(path, "metadata: n_intervals is not a list of 3 numbers");
  const int nx = Count(intervals[0], "n_intervals[0]", path), ny = Count(intervals[1], "n_intervals[1]", path),
            nz = Count(intervals[2], "n_intervals[2]", path);
  // This key may be missing. When present it must count samples, not voxels: 24 intervals go with
  // 25 samples.
  if (meta["n_data"]) {
    const std::vector<double> n = Numbers(meta["n_data"], "n_data", 3, path);
    if (n[0] != nx + 1 || n[1] != ny + 1 || n[2] != nz + 1)
      Fail(path, "metadata: n_data [" + Json(n[0]) + ", " + Json(n[1]) + ", " + Json(n[2]) +
                     "] is not one sample more than n_intervals [" + std::to_string(nx) + ", " +
                     std::to_string(ny) + ", " + std::to_string(nz) + "] per axis");
  }
  const double zCenter = Number(Required(meta, "z_center", path), "z_center", path);
  const double zStepNm = Number(Required(meta, "z_step_nm", path), "z_step_nm", path);
  const double magnification =
      meta["magnification_factor"] ? Number(meta["magnification_factor"], "magnification_factor", path) : 1.0;
  const double photonScale = Number(Required(meta, "photon_scale", path), "photon_scale", path);
  const double pixelSize = Number(Required(meta, "pixelsize", path), "pixelsize", path);
  const double oversampling = meta["oversampling"] ? Number(meta["oversampling"], "oversampling", path) : 1.0;
  if (!(zStepNm > 0)) Fail(path, "metadata: z_step_nm must be positive");
  if (!(magnification > 0)) Fail(path, "metadata: magnification_factor must be positive");
  if (!(photonScale > 0)) Fail(path, "metadata: photon_scale must be positive");
  if (!(pixelSize > 0)) Fail(path, "metadata: pixelsize must be positive");
  // Read as a number and not as an int because the key is written with a decimal point, as in
  // "2.0".
  if (oversampling != std::floor(oversampling) || oversampling < 1 || oversampling > kMaxSamplesPerPixel)
    Fail(path, "metadata: oversampling must be an integer 1 ... 8");
  // A missing key counts as centred.
  if (meta["lateral_centered"]) {
    bool centered = false;
    try {
      centered = meta["lateral_centered"].as<bool>();
    } catch (const YAML::Exception&) {
      Fail(path, "metadata: lateral_centered is not true or false");
    }
    if (!centered)
      Fail(path, "metadata: lateral_centered is false (the emitter is not on the middle sample); "
                 "pinpoint reads centred splines only");
  }
  CheckGrid(nx, ny, nz, int(oversampling), path);
  if (meta["box"]) {
    const double box = Number(meta["box"], "box", path);
    const int f = int(oversampling);
    // A box of 13 pixels at 2 samples per pixel spans 24 voxels: 13 * 2 = 24 + 2. The box is thus
    // one pixel more than the voxels cover.
    if (box * f != nx + f)
      Fail(path, "metadata: box " + Json(box) + " disagrees with " + std::to_string(nx) + " voxels of " +
                     std::to_string(f) + " per pixel (box " + std::to_string(nx / f + 1) + ")");
  }
  RawCoefficients raw = ReadCoefficients(file, path, true);
  // The loops below index by the metadata's sizes, so these must be the dataset's own sizes.
  if (raw.dims[1] != hsize_t(nx) || raw.dims[2] != hsize_t(ny) || raw.dims[3] != hsize_t(nz))
    Fail(path, "'coefficients' of shape " + Dims(raw.dims) + " disagrees with n_intervals [" +
                   std::to_string(nx) + ", " + std::to_string(ny) + ", " + std::to_string(nz) + "]");
  CheckFinite(raw.values.data(), raw.values.size(), path);

  SplineFileData data;
  const int f = int(oversampling);
  // The magnification factor shrinks or stretches the z axis: a step of 50 nm with factor 0.8 is
  // 40 nm, or 0.04 um.
  const double zStepUm = zStepNm * magnification / 1000;
  data.zStep = float(zStepUm);
  // z_center is counted in z steps from the first sample. With z_center 20 and a step of 0.04 um
  // the grid starts at -0.8 um, which puts z = 0 on sample 20.
  data.zStart = float(-zCenter * zStepUm);
  data.pixelSizeNm = pixelSize;
  data.samplesPerPixel = f;
  // When this dataset exists it replaces the coefficients read above, which have still been
  // checked. The z step, z start and pixel size set from the metadata stay in force, so its plane
  // count must equal nz, while its lateral size may differ.
  if (H5Lexists(file, "pinpoint_spline", H5P_DEFAULT) > 0) {
    // pinpoint's own spline of the same samples, as written: read as it is.
    Handle dataset(H5Dopen2(file, "pinpoint_spline", H5P_DEFAULT), H5Dclose);
    Handle space(H5Dget_space(dataset.id), H5Sclose);
    Handle type(H5Dget_type(dataset.id), H5Tclose);
    hsize_t dims[4] = {0, 0, 0, 0};
    // The lateral sizes are limited before they are cast to int and multiplied for the allocation
    // below. The tests short-circuit, so dims is filled before it is compared.
    if (dataset.id < 0 || H5Sget_simple_extent_ndims(space.id) != 4 || H5Tget_class(type.id) != H5T_FLOAT ||
        H5Sget_simple_extent_dims(space.id, dims, nullptr) != 4 || dims[0] != hsize_t(nz) || dims[3] != 64 ||
        dims[1] > 4096 || dims[2] > 4096)
      Fail(path, "'pinpoint_spline' is not a float dataset of shape (" + std::to_string(nz) + ", Ny, Nx, 64)");
    // SaveSplineFile writes oversampling 1 for the coarser Picasso grid and the finer grid's own
    // value under pinpoint_upsampling. Without that key the two are taken as equal.
    const double own = meta["pinpoint_upsampling"] ? Number(meta["pinpoint_upsampling"], "pinpoint_upsampling", path)
                                                   : oversampling;
    if (own != std::floor(own) || own < 1 || own > kMaxSamplesPerPixel)
      Fail(path, "metadata: pinpoint_upsampling must be an integer 1 ... 8");
    data.nx = int(dims[2]), data.ny = int(dims[1]), data.nz = nz;
    data.samplesPerPixel = int(own);
    // The earlier CheckGrid call looked at the Picasso grid; this one has its own size and
    // sampling and must meet the same rules.
    CheckGrid(data.nx, data.ny, data.nz, data.samplesPerPixel, path);
    data.coefficients.resize(size_t(data.nx) * data.ny * nz * 64);
    if (H5Dread(dataset.id, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.coefficients.data()) < 0)
      Fail(path, "cannot read 'pinpoint_spline' (damaged or cut short)");
    CheckFinite(data.coefficients.data(), data.coefficients.size(), path);
    return data;
  }

  // One camera pixel of zero voxels around the grid: S is 0 there as outside any grid, and the
  // fit may use the file's box.
  const int pad = f;
  // 24 voxels at 2 per pixel become 28. Adding 2 * pad keeps the size even and divisible by the
  // samples per pixel, as CheckGrid requires. The z axis is not padded, so zStart stays valid.
  data.nx = nx + 2 * pad, data.ny = ny + 2 * pad, data.nz = nz;
  data.coefficients.assign(size_t(data.nx) * data.ny * data.nz * 64, 0.0f);
  // Undoes the normalisation described by photon_scale: with a factor of 20, a stored peak of 1
  // becomes 0.05 again.
  const float scale = float(1 / photonScale);
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j) {
      // The values are taken with the coefficient index running fastest, then x, y and z, although
      // the shape lists the axes as (64, Nx, Ny, Nz). SaveSplineFile writes them in the same
      // order. Within a voxel this is already pinpoint's order, so whole rows of x are scaled and
      // copied without rearranging.
      const float* from = &raw.values[(size_t(k) * ny + j) * nx * 64];
      float* to = &data.coefficients[((size_t(k) * data.ny + j + pad) * data.nx + pad) * 64];
      for (size_t i = 0; i < size_t(nx) * 64; ++i) to[i] = from[i] * scale;
    }
  // Checked a second time because the scaling can overflow a float even when the stored value was
  // finite.
  CheckFinite(data.coefficients.data(), data.coefficients.size(), path);
  return data;
}

// Reads the layout with the 64 coefficients on the last axis. The grid size comes from the dataset
// here, and the metadata is then tested against it, since several keys describe the same grid in
// different ways.
SplineFileData LoadGpusplineLayout(hid_t file, const YAML::Node& meta, const std::string& path) {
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
  RawCoefficients raw = ReadCoefficients(file, path, false);
  SplineFileData data;
  // ReadCoefficients has limited the product of the extents and refused empty axes, so each extent
  // fits an int.
  data.nz = int(raw.dims[0]), data.ny = int(raw.dims[1]), data.nx = int(raw.dims[2]);
  data.samplesPerPixel = int(upsampling);
  CheckGrid(data.nx, data.ny, data.nz, data.samplesPerPixel, path);
  // The roi is voxels divided by upsampling, without the extra pixel of Picasso's box: 12 * 2 = 24
  // voxels.
  if (roi * upsampling != data.nx)
    Fail(path, "metadata: roi " + Json(roi) + " x upsampling " + Json(upsampling) + " disagrees with the " +
                   std::to_string(data.nx) + " voxels of 'coefficients'");
  // The range runs from the first to the last sample, so it covers nz whole steps: -500 ... 500 nm
  // at 50 nm is 20 voxels.
  if (!Near(zRange[1] - zRange[0], data.nz * zStep, zStep))
    Fail(path, "metadata: z_range " + Json(zRange[0]) + " ... " + Json(zRange[1]) + " nm disagrees with " +
                   std::to_string(data.nz) + " voxels of z_step " + Json(zStep) + " nm");
  // The centre is given in voxels from the grid's corner. Laterally it is the middle, 12 for 24
  // voxels; along z it is where z = 0 falls, 500 / 50 = 10 for a range that starts at -500 nm.
  if (!Near(center[0], data.nx / 2.0, 1) || !Near(center[1], data.ny / 2.0, 1) ||
      !Near(center[2], -zRange[0] / zStep, 1))
    Fail(path, "metadata: center [" + Json(center[0]) + ", " + Json(center[1]) + ", " + Json(center[2]) +
                   "] disagrees with the grid (expected [" + Json(data.nx / 2.0) + ", " + Json(data.ny / 2.0) +
                   ", " + Json(-zRange[0] / zStep) + "] for z_range from " + Json(zRange[0]) + " nm)");
  CheckFinite(raw.values.data(), raw.values.size(), path);

  const size_t voxels = raw.values.size() / 64;
  data.coefficients.resize(raw.values.size());
  // The voxels already come x fastest, then y, then z, so only the 64 coefficients inside each
  // voxel change places.
  for (size_t v = 0; v < voxels; ++v) GpusplineToPinpointVoxel(&raw.values[v * 64], &data.coefficients[v * 64]);
  data.zStep = float(zStep / 1000);
  // The start of the range is z at the first sample, in nm; SplineFileData holds micrometres.
  data.zStart = float(zRange[0] / 1000);
  data.pixelSizeNm = pixelSize;
  return data;
}

}  // namespace

// Opens the file, parses its metadata and picks the loader: a "model" key means Picasso's layout,
// its absence the Gpuspline one. The tests go from the general to the particular, so the message
// tells how far the file was understood.
SplineFileData LoadSplineFile(const std::string& path) {
  NoteInput(path);
  // Turns off HDF5's own printing of errors; failures are found by return values and reported
  // through Fail.
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  if (H5Fis_hdf5(path.c_str()) <= 0) {
    // H5Fis_hdf5 does not tell an unreadable file from one of another format, so a plain open
    // decides which message is right.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) Fail(path, "cannot open");
    std::fclose(f);
    Fail(path, "not an HDF5 file (a spline PSF file is HDF5)");
  }
  Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (file.id < 0) Fail(path, "cannot open as HDF5");
  if (H5Lexists(file.id, "coefficients", H5P_DEFAULT) <= 0)
    Fail(path, "no dataset 'coefficients' (not a spline PSF file)");
  YAML::Node meta;
  try {
    // The JSON text is parsed by the YAML reader, which accepts JSON's objects, lists and scalars.
    // The handler below catches YAML errors only, so a failure inside MetadataText keeps its own
    // message.
    meta = YAML::Load(MetadataText(file.id, path));
  } catch (const YAML::Exception& e) {
    Fail(path, "the attribute 'metadata' is not valid JSON (" + e.msg + ")");
  }
  if (!meta.IsMap()) Fail(path, "the attribute 'metadata' is not a JSON object");
  return meta["model"] ? LoadPicassoLayout(file.id, meta, path) : LoadGpusplineLayout(file.id, meta, path);
}

namespace {

// The samples of pinpoint's spline `c`: (nx + 1) x (ny + 1) x (nz + 1) values, x fastest, each a
// voxel's polynomial at one of its corners.
std::vector<double> SplineSamples(const SplineCalibration& c) {
  const int sx = c.nx + 1, sy = c.ny + 1, sz = c.nz + 1;
  std::vector<double> samples(size_t(sx) * sy * sz);
  for (int k = 0; k < sz; ++k)
    for (int j = 0; j < sy; ++j)
      for (int i = 0; i < sx; ++i) {
        // No voxel starts at the last sample of an axis, so that sample is taken from the last
        // voxel at t = 1. With 24 voxels, sample 24 comes from voxel 23 and sample 23 from the
        // same voxel at t = 0.
        const int vi = std::min(i, c.nx - 1), vj = std::min(j, c.ny - 1), vk = std::min(k, c.nz - 1);
        const float* voxel = c.coefficients + ((size_t(vk) * c.ny + vj) * c.nx + vi) * 64;
        // At t = 0 only power 0 counts, at t = 1 every power.
        const int na = i > vi ? 4 : 1, nb = j > vj ? 4 : 1, nc = k > vk ? 4 : 1;
        double v = 0;
        // With every t either 0 or 1, the polynomial is a plain sum of coefficients: one term at a
        // sample inside the grid, 64 at its far corner.
        for (int pc = 0; pc < nc; ++pc)
          for (int pb = 0; pb < nb; ++pb)
            for (int pa = 0; pa < na; ++pa) v += voxel[pa + 4 * pb + 16 * pc];
        samples[(size_t(k) * sy + j) * sx + i] = v;
      }
  return samples;
}

// The natural cubic spline (second derivative 0 at both ends) through n + 1 samples a unit apart:
// interval i's a0 ... a3 of p(t) = sum a_k t^k, t in [0, 1].
void NaturalLine(const std::vector<double>& p, std::vector<double>& out) {
  // Needs at least two samples. With exactly two there is no inner equation, the second
  // derivatives stay 0 and the result is a straight line.
  const int n = int(p.size()) - 1;
  std::vector<double> m(size_t(n) + 1, 0.0);  // second derivatives
  if (n >= 2) {
    // M[i-1] + 4 M[i] + M[i+1] = 6 (p[i+1] - 2 p[i] + p[i-1]), i = 1 ... n-1 (Thomas algorithm).
    std::vector<double> diag(size_t(n), 0.0), rhs(size_t(n), 0.0);
    // Row i belongs to sample i; entry 0 is unused. The end values m[0] and m[n] are 0, so they
    // add nothing to the first and last rows.
    for (int i = 1; i < n; ++i) diag[i] = 4, rhs[i] = 6 * (p[i + 1] - 2 * p[i] + p[i - 1]);
    // Eliminates the entry below the diagonal. The off-diagonal entries are all 1, so they need no
    // storage; the second pivot is 4 - 1/4 = 3.75, and the pivots stay well above 0.
    for (int i = 2; i < n; ++i) {
      const double w = 1 / diag[i - 1];
      diag[i] -= w, rhs[i] -= w * rhs[i - 1];
    }
    // Solves from the last row up, because each value needs the one after it.
    for (int i = n - 1; i >= 1; --i) m[i] = (rhs[i] - (i + 1 < n ? m[i + 1] : 0.0)) / diag[i];
  }
  out.resize(size_t(4) * n);
  // For the samples 0, 1, 0 the middle second derivative is 6 * (0 - 2 + 0) / 4 = -3. Interval 0
  // then gets 0, 1.5, 0 and -0.5, which add up to the sample 1 at t = 1.
  for (int i = 0; i < n; ++i) {
    out[4 * i] = p[i];
    out[4 * i + 1] = p[i + 1] - p[i] - (2 * m[i] + m[i + 1]) / 6;
    out[4 * i + 2] = m[i] / 2;
    out[4 * i + 3] = (m[i + 1] - m[i]) / 6;
  }
}

// The tricubic coefficients (pinpoint's order) of the natural spline through `samples`, one axis
// after the other, times `scale`.
std::vector<float> NaturalSpline(std::vector<double> g, int nx, int ny, int nz, double scale) {
  // `g` and `sizes` always describe the same array. Each pass turns the samples along one axis
  // into coefficients, four per interval, and leaves the other axes for the later passes.
  int sizes[3] = {nx + 1, ny + 1, nz + 1};
  std::vector<double> line, coefficients;
  for (int axis = 0; axis < 3; ++axis) {
    int out[3] = {sizes[0], sizes[1], sizes[2]};
    // Samples of 13 x 13 x 21 grow to 48 x 13 x 21, then 48 x 48 x 21, then 48 x 48 x 80.
    out[axis] = 4 * (sizes[axis] - 1);
    std::vector<double> r(size_t(out[0]) * out[1] * out[2]);
    // The two axes other than `axis`: 1 and 2, then 0 and 2, then 0 and 1. Together they number
    // the lines to solve.
    const int a1 = axis == 0 ? 1 : 0, a2 = axis == 2 ? 1 : 2;
    // Takes the shape as an argument because the source and the result differ in length along the
    // current axis.
    auto at = [](const int* s, int x, int y, int z) { return (size_t(z) * s[1] + y) * s[0] + x; };
    line.resize(size_t(sizes[axis]));
    for (int q = 0; q < sizes[a2]; ++q)
      for (int p = 0; p < sizes[a1]; ++p) {
        int idx[3];
        idx[a1] = p, idx[a2] = q;
        for (int s = 0; s < sizes[axis]; ++s) idx[axis] = s, line[size_t(s)] = g[at(sizes, idx[0], idx[1], idx[2])];
        NaturalLine(line, coefficients);
        for (int s = 0; s < out[axis]; ++s) idx[axis] = s, r[at(out, idx[0], idx[1], idx[2])] = coefficients[size_t(s)];
      }
    // The array and its shape must change together, or the next pass would index the new values
    // with the old sizes.
    g.swap(r);
    std::copy(out, out + 3, sizes);
  }
  // sizes is now (4 nx, 4 ny, 4 nz): entry (4 i + a, 4 j + b, 4 k + c).
  std::vector<float> c(size_t(nx) * ny * nz * 64);
  // Collects the coefficients that lie interleaved in g into blocks of 64 per voxel. The scale is
  // applied in double, before rounding to float.
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i)
        for (int pc = 0; pc < 4; ++pc)
          for (int pb = 0; pb < 4; ++pb)
            for (int pa = 0; pa < 4; ++pa)
              c[((size_t(k) * ny + j) * nx + i) * 64 + pa + 4 * pb + 16 * pc] =
                  float(scale * g[(size_t(4 * k + pc) * sizes[1] + 4 * j + pb) * sizes[0] + 4 * i + pa]);
  return c;
}

}  // namespace

namespace {

// Picasso's metadata for `c` (pinpoint's order) and the factor its coefficients take: 1 / the
// brightest sample, so that sample is 1 and photon_scale (the same factor) turns the fitted
// amplitude back into photons.
std::string PicassoMetadata(const SplineCalibration& c, const std::vector<double>& samples, double pixelSizeNm,
                            const std::string& path, double* scale) {
  const int sx = c.nx + 1, sy = c.ny + 1;
  const size_t plane = size_t(sx) * sy;
  double peak = 0;
  int sharpest = 0;
  // Dividing the index by the samples of a plane gives the z sample: with 13 * 13 = 169 per plane,
  // index 1700 lies in plane 10. Of equally bright samples the first one counts.
  for (size_t n = 0; n < samples.size(); ++n)
    if (samples[n] > peak) peak = samples[n], sharpest = int(n / plane);
  if (!(peak > 0)) Fail(path, "the spline has no positive sample (not a PSF)");
  *scale = 1.0 / peak;
  // The sharpest plane's width in camera pixels: the root of the mean of its two second moments.
  double sum = 0, mx = 0, my = 0, m2 = 0;
  const double* s = &samples[sharpest * plane];
  // The first pass finds the centroid and the second the spread around it, so mx and my must be
  // final before the second begins.
  for (int pass = 0; pass < 2; ++pass) {
    for (int j = 0; j < sy; ++j)
      for (int i = 0; i < sx; ++i) {
        // Negative samples count as 0, so that they do not subtract from the spread. The sum stays
        // positive because this plane contains the peak.
        const double w = std::max(0.0, s[size_t(j) * sx + i]);
        if (pass == 0) sum += w, mx += w * i, my += w * j;
        else m2 += w * ((i - mx) * (i - mx) + (j - my) * (j - my));
      }
    if (pass == 0) mx /= sum, my /= sum;
  }
  const int f = c.samplesPerPixel;
  // m2 / sum is the x and y variances added, hence the 2. Variances of 4 and 4 in samples give
  // sqrt(8 / 2) = 2 samples, or 1 pixel at 2 samples per pixel.
  const double sigma = std::sqrt(m2 / sum / 2) / f;
  const double zStepNm = double(c.zStep) * 1000;
  // These keys must satisfy the checks of LoadPicassoLayout. z_center inverts its zStart formula:
  // a start of -0.5 um with a step of 0.05 um gives 10. The text must end with the closing brace,
  // because SaveSplineFile inserts another key just before it.
  return "{\"model\": \"spline-3d\", \"n_data\": [" + std::to_string(c.nx + 1) + ", " + std::to_string(c.ny + 1) +
         ", " + std::to_string(c.nz + 1) + "], \"n_intervals\": [" + std::to_string(c.nx) + ", " +
         std::to_string(c.ny) + ", " + std::to_string(c.nz) + "], \"oversampling\": " + std::to_string(f) +
         ".0, \"lateral_centered\": true, \"z_center\": " + Json7(-double(c.zStart) / double(c.zStep)) +
         ", \"z_init\": " + std::to_string(sharpest) + ".0, \"z_step_nm\": " + Json7(zStepNm) +
         ", \"magnification_factor\": 1.0, \"correct_z_bias\": false, \"effective_sigma\": " + Json(sigma, 7) +
         ", \"photon_scale\": " + Json(*scale) + ", \"box\": " + std::to_string(c.nx / f + 1) +
         ", \"pixelsize\": " + Json(pixelSizeNm) + ", \"n_channels\": 1, \"Generated by\": \"pinpoint\"}";
}

// The counterpart of LoadGpusplineLayout: range, centre and roi are all derived from the grid, so
// its cross-checks hold when the file is read back. Micrometres become nanometres here.
std::string GpusplineMetadata(const SplineCalibration& c, double pixelSizeNm) {
  const double zStepNm = double(c.zStep) * 1000, zMinNm = double(c.zStart) * 1000;
  return "{\"z_step\": " + Json7(zStepNm) + ", \"z_range\": [" + Json7(zMinNm) + ", " +
         Json7(zMinNm + c.nz * zStepNm) + "], \"center\": [" + Json(c.nx / 2.0) + ", " + Json(c.ny / 2.0) + ", " +
         Json7(-zMinNm / zStepNm) + "], \"pixel_size\": " + Json(pixelSizeNm) +
         ", \"roi\": " + std::to_string(c.nx / c.samplesPerPixel) +
         ", \"upsampling\": " + std::to_string(c.samplesPerPixel) + "}";
}

}  // namespace

// Checks the spline, prepares coefficients and metadata for the chosen layout, and only then
// creates the output. The caller keeps ownership of c.coefficients, which must hold 64 values per
// voxel in pinpoint's order.
void SaveSplineFile(const std::string& path, const SplineCalibration& c, double pixelSizeNm,
                    SplineFileLayout layout) {
  if (!c.coefficients) Fail(path, "no spline coefficients to write");
  CheckGrid(c.nx, c.ny, c.nz, c.samplesPerPixel, path);
  // Writing the comparison as !(x > 0) refuses NaN too. Both metadata writers divide by the z
  // step.
  if (!(c.zStep > 0) || !std::isfinite(c.zStep) || !std::isfinite(c.zStart))
    Fail(path, "the spline's z step must be positive and its z start finite");
  if (!(pixelSizeNm > 0) || !std::isfinite(pixelSizeNm)) Fail(path, "the pixel size must be positive");
  const size_t voxels = size_t(c.nx) * c.ny * c.nz;
  CheckFinite(c.coefficients, voxels * 64, path);
  std::vector<float> values(voxels * 64);
  std::string metadata;
  hsize_t dims[4];
  if (layout == SplineFileLayout::Picasso) {
    // Picasso's fits take the coefficients for those of the natural cubic spline through the samples
    // (with other coefficients of the same samples its fits drift by up to a tenth of a pixel),
    // so the file holds that spline of pinpoint's samples.
    // Finer samples than the camera's are kept for pinpoint only: Picasso's file gets the samples a
    // camera pixel apart around the emitter (one per pixel, as Picasso calibrates), m pixels a side.
    const std::vector<double> all = SplineSamples(c);
    // m is the number of whole camera pixels on each side of the centre: 24 voxels at 2 per pixel
    // give 12 / 2 = 6, and so n = 12. Being 2 * m, n is even and keeps a sample on the emitter.
    const int f = c.samplesPerPixel, m = (c.nx / 2) / f, n = 2 * m;
    const int sx = c.nx + 1, sy = c.ny + 1;
    std::vector<double> samples(size_t(n + 1) * (n + 1) * (c.nz + 1));
    // Steps f samples outward from the centre: with 24 voxels, f = 2 and m = 6, i = 0, 6 and 12
    // read the fine samples 0, 12 and 24. Along z all samples are kept.
    for (int k = 0; k <= c.nz; ++k)
      for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i)
          samples[(size_t(k) * (n + 1) + j) * (n + 1) + i] =
              all[(size_t(k) * sy + c.ny / 2 + (j - m) * f) * sx + c.nx / 2 + (i - m) * f];
    // Describes the coarse grid for the metadata only. It has one sample per pixel and no
    // coefficients, since PicassoMetadata works from the samples.
    const SplineCalibration pixels{nullptr, n, n, c.nz, c.zStart, c.zStep, 1};
    double scale = 1;
    metadata = PicassoMetadata(pixels, samples, pixelSizeNm, path, &scale);
    // Goes in before the closing brace. It records the sampling of pinpoint_spline, which the
    // loader could not tell from the oversampling of 1 stated for the coarse grid.
    metadata.insert(metadata.size() - 1, ", \"pinpoint_upsampling\": " + std::to_string(f));
    // Uses the scale PicassoMetadata has just set, so the coefficients and the photon_scale in the
    // text agree. The result replaces the buffer sized for the fine grid.
    values = NaturalSpline(samples, n, n, c.nz, scale);
    CheckFinite(values.data(), values.size(), path);
    const hsize_t d[4] = {64, hsize_t(n), hsize_t(n), hsize_t(c.nz)};
    std::copy(d, d + 4, dims);
  } else {
    metadata = GpusplineMetadata(c, pixelSizeNm);
    for (size_t v = 0; v < voxels; ++v) PinpointToGpusplineVoxel(&c.coefficients[v * 64], &values[v * 64]);
    const hsize_t d[4] = {hsize_t(c.nz), hsize_t(c.ny), hsize_t(c.nx), 64};
    std::copy(d, d + 4, dims);
  }

  // Created after all checks and conversions, so a spline that is refused does not get as far as
  // an output file.
  AtomicFile out(path);
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  {
    // The enclosing braces matter: the handles close at their end, which makes HDF5 finish the
    // file before Commit puts it in place.
    Handle file(H5Fcreate(out.TempPath().c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
    if (file.id < 0) Fail(path, "cannot create an HDF5 file");
    Handle space(H5Screate_simple(4, dims, nullptr), H5Sclose);
    // The stored type is fixed as 32-bit little-endian whatever the host; H5Dwrite converts from
    // the native float.
    Handle dataset(H5Dcreate2(file.id, "coefficients", H5T_IEEE_F32LE, space.id, H5P_DEFAULT, H5P_DEFAULT,
                              H5P_DEFAULT),
                   H5Dclose);
    if (dataset.id < 0 ||
        H5Dwrite(dataset.id, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)
      Fail(path, "cannot write 'coefficients'");
    if (layout == SplineFileLayout::Picasso) {
      // pinpoint's own spline beside it, so the file reads back as written.
      const hsize_t own[4] = {hsize_t(c.nz), hsize_t(c.ny), hsize_t(c.nx), 64};
      Handle ownSpace(H5Screate_simple(4, own, nullptr), H5Sclose);
      Handle ownSet(H5Dcreate2(file.id, "pinpoint_spline", H5T_IEEE_F32LE, ownSpace.id, H5P_DEFAULT, H5P_DEFAULT,
                               H5P_DEFAULT),
                    H5Dclose);
      // Written straight from the caller's array, unscaled and in pinpoint's order, which is why
      // LoadPicassoLayout reads it back without any conversion.
      if (ownSet.id < 0 || H5Dwrite(ownSet.id, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, c.coefficients) < 0)
        Fail(path, "cannot write 'pinpoint_spline'");
    }
    // A variable-length UTF-8 string, as Python's h5py stores a str attribute.
    Handle stringType(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(stringType.id, H5T_VARIABLE);
    H5Tset_cset(stringType.id, H5T_CSET_UTF8);
    Handle scalar(H5Screate(H5S_SCALAR), H5Sclose);
    Handle attribute(H5Acreate2(file.id, "metadata", stringType.id, scalar.id, H5P_DEFAULT, H5P_DEFAULT),
                     H5Aclose);
    // For a variable-length string HDF5 expects the address of a char pointer, not the text
    // itself. `metadata` must stay unchanged until the write is done.
    const char* text = metadata.c_str();
    if (attribute.id < 0 || H5Awrite(attribute.id, stringType.id, &text) < 0)
      Fail(path, "cannot write the attribute 'metadata'");
  }
  out.Commit();
}

}  // namespace pinpoint::cli
