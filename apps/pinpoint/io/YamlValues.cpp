/*
 * Wraps yaml-cpp so that its load and conversion exceptions reach callers as std::runtime_error
 * messages that start with the file's path.
 */
#include "io/YamlValues.h"

#include <cmath>
#include <stdexcept>

#include "io/ProtectedInputs.h"

namespace pinpoint::cli {

float YamlFloat(const YAML::Node& node, const std::string& where, const std::string& path) {
  // Built up front because a non-scalar node and a failed conversion report the same message.
  const std::runtime_error notANumber(path + ": " + where + " is not a number");
  if (!node.IsScalar()) throw notANumber;
  float value;
  try {
    value = node.as<float>();
  } catch (const YAML::Exception&) {
    throw notANumber;
  }
  // YAML's .inf and .nan convert to float without an error, so they are refused separately.
  if (!std::isfinite(value)) throw std::runtime_error(path + ": " + where + " is not finite");
  return value;
}

int YamlInt(const YAML::Node& node, const std::string& where, const std::string& path) {
  const std::runtime_error notAnInteger(path + ": " + where + " is not an integer");
  if (!node.IsScalar()) throw notAnInteger;
  try {
    return node.as<int>();
  } catch (const YAML::Exception&) {
    throw notAnInteger;
  }
}

YAML::Node LoadYamlFile(const std::string& path) {
  NoteInput(path);
  try {
    // BadFile derives from YAML::Exception, so its handler must come first to be reached.
    return YAML::LoadFile(path);
  } catch (const YAML::BadFile&) {
    throw std::runtime_error(path + ": cannot open");
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(path + ": not valid YAML (" + e.msg + ")");
  }
}

}  // namespace pinpoint::cli
