#pragma once
// Numbers read from the tool's YAML files, checked as they are read: errors throw
// std::runtime_error "<path>: <where> is not a number" (or "... not finite", "... not an integer").

#include <yaml-cpp/yaml.h>

#include <string>

namespace pinpoint::cli {

float YamlFloat(const YAML::Node& node, const std::string& where, const std::string& path);
int YamlInt(const YAML::Node& node, const std::string& where, const std::string& path);

// The file as a YAML document; throws "<path>: cannot open" or "<path>: not valid YAML (...)".
YAML::Node LoadYamlFile(const std::string& path);

}  // namespace pinpoint::cli
