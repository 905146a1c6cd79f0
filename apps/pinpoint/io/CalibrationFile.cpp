/*
 * Reads the width curves of both axes from YAML, letting the kind of the top node choose between
 * list and mappings, then puts either form through one range check.
 */
#include "io/CalibrationFile.h"

#include "io/YamlValues.h"

#include <stdexcept>

namespace pinpoint::cli {
namespace {

Gauss3D_AxisCalibration Axis(const YAML::Node& node, const std::string& axis, const std::string& path) {
  if (!node || !node.IsMap()) throw std::runtime_error(path + ": no mapping '" + axis + "'");
  Gauss3D_AxisCalibration c;
  // fields and names run in parallel, so an entry added to one needs its partner at the same
  // index.
  float* fields[] = {&c.sigma0, &c.gamma, &c.d, &c.A};
  const char* names[] = {"sigma0", "gamma", "d", "A"};
  for (int i = 0; i < 4; ++i) {
    if (!node[names[i]]) throw std::runtime_error(path + ": " + axis + "." + names[i] + " is missing");
    *fields[i] = YamlFloat(node[names[i]], axis + "." + names[i], path);
  }
  return c;
}

}  // namespace

Gauss3D_Calibration LoadCalibrationFile(const std::string& path) {
  const YAML::Node doc = LoadYamlFile(path);
  Gauss3D_Calibration calibration;
  if (doc.IsSequence()) {
    if (doc.size() != 8) throw std::runtime_error(path + ": the list must hold 8 numbers");
    float v[8];
    for (int i = 0; i < 8; ++i) v[i] = YamlFloat(doc[i], "value " + std::to_string(i + 1), path);
    calibration.x = {v[0], v[1], v[2], v[3]};
    calibration.y = {v[4], v[5], v[6], v[7]};
  } else if (doc.IsMap()) {
    calibration.x = Axis(doc["x"], "x", path);
    calibration.y = Axis(doc["y"], "y", path);
  } else {
    throw std::runtime_error(path + ": expected the mappings x and y or a list of 8 numbers");
  }
  // The negated comparisons also refuse NaN, which a plain <= 0 test would let through; gamma and
  // A may have either sign.
  for (const auto* axis : {&calibration.x, &calibration.y})
    if (!(axis->sigma0 > 0) || !(axis->d > 0))
      throw std::runtime_error(path + ": sigma0 and d must be positive");
  return calibration;
}

}  // namespace pinpoint::cli
