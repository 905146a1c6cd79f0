/*
 * Reads and writes the YAML description of illumination patterns. Loading checks the key names of
 * a mapping before its values, so a misspelt key is reported as unknown rather than as a missing
 * one. Each list entry goes through Pattern, and optional keys that are absent leave the defaults
 * of PatternFile in place. Writing produces the same keys, so the output can be loaded again.
 */
#include "io/PatternFile.h"

#include "io/YamlValues.h"

#include <fstream>
#include <iomanip>
#include <set>
#include <stdexcept>

namespace pinpoint::cli {
namespace {

// The order must match the values array in Pattern, which pairs names and members by index.
const char* const kFields[] = {"kx", "ky", "depth", "phase", "relint"};

// `where` is the prefix of the keys and is either empty or ends in a dot: "patterns[2]." gives
// "unknown key 'patterns[2].foo'". The dot is cut off where the mapping itself is named.
void RequireKnownKeys(const YAML::Node& map, const std::set<std::string>& known,
                      const std::string& where, const std::string& path) {
  for (const auto& entry : map) {
    // Scalar() is only meaningful for a scalar key, so lists and mappings used as keys are refused
    // first. Mark() counts lines from 0, hence the + 1.
    if (!entry.first.IsScalar())
      throw std::runtime_error(path + ": " + (where.empty() ? "a key" : "a key of " + where.substr(0, where.size() - 1)) +
                               " is not a name (line " + std::to_string(entry.first.Mark().line + 1) + ")");
    const std::string key = entry.first.Scalar();
    if (!known.count(key)) throw std::runtime_error(path + ": unknown key '" + where + key + "'");
  }
}

SILM_Modulation Pattern(const YAML::Node& node, size_t index, const std::string& path) {
  const std::string where = "patterns[" + std::to_string(index) + "]";
  if (!node.IsMap())
    throw std::runtime_error(path + ": " + where + " must be a mapping of kx, ky, depth, phase, relint");
  RequireKnownKeys(node, {std::begin(kFields), std::end(kFields)}, where + ".", path);
  SILM_Modulation m;
  // Same order as kFields, and its length is the 5 of the loop below; a new field needs all three
  // changed.
  float* values[] = {&m.kx, &m.ky, &m.depth, &m.phase, &m.relint};
  for (int i = 0; i < 5; ++i) {
    const std::string key = where + "." + kFields[i];
    if (!node[kFields[i]]) throw std::runtime_error(path + ": " + key + " is missing");
    *values[i] = YamlFloat(node[kFields[i]], key, path);
  }
  // Written as a negated range so that NaN, for which every comparison is false, is refused too;
  // the relint check works the same way.
  if (!(m.depth >= 0 && m.depth <= 1))
    throw std::runtime_error(path + ": " + where + ".depth must lie in [0, 1]");
  if (!(m.relint > 0)) throw std::runtime_error(path + ": " + where + ".relint must be positive");
  return m;
}

}  // namespace

PatternFile LoadPatternFile(const std::string& path) {
  const YAML::Node doc = LoadYamlFile(path);
  if (!doc.IsMap()) throw std::runtime_error(path + ": expected a mapping with the key 'patterns'");
  RequireKnownKeys(doc, {"patterns", "window", "minFrameIntensity", "maxIterations"}, "", path);
  const YAML::Node patterns = doc["patterns"];
  if (!patterns) throw std::runtime_error(path + ": patterns is missing");
  if (!patterns.IsSequence()) throw std::runtime_error(path + ": patterns must be a list");
  if (patterns.size() < 1) throw std::runtime_error(path + ": patterns must hold at least one pattern");
  PatternFile file;
  for (size_t i = 0; i < patterns.size(); ++i) file.patterns.push_back(Pattern(patterns[i], i, path));
  // Without this key window stays 0, which Window() resolves to the number of patterns.
  if (doc["window"]) {
    file.window = YamlInt(doc["window"], "window", path);
    if (file.window < 1) throw std::runtime_error(path + ": window must be at least 1");
  }
  if (doc["minFrameIntensity"]) {
    file.minFrameIntensity = YamlFloat(doc["minFrameIntensity"], "minFrameIntensity", path);
    if (file.minFrameIntensity < 0) throw std::runtime_error(path + ": minFrameIntensity must not be negative");
  }
  if (doc["maxIterations"]) {
    file.maxIterations = YamlInt(doc["maxIterations"], "maxIterations", path);
    if (file.maxIterations < 1 || file.maxIterations > PINPOINT_MAX_ITERATIONS)
      throw std::runtime_error(path + ": maxIterations must lie in [1, " +
                               std::to_string(PINPOINT_MAX_ITERATIONS) + "]");
  }
  return file;
}

void WritePatternFile(const PatternFile& file, const std::string& path) {
  std::ofstream out(path);
  out << "# frame k of the movie is lit by patterns[k mod " << file.patterns.size() << "]\n";
  // Nine significant digits are enough to read a float back exactly. The setting stays on the
  // stream, so it also covers minFrameIntensity below.
  out << "patterns:\n" << std::setprecision(9);
  for (const SILM_Modulation& m : file.patterns)
    out << "  - {kx: " << m.kx << ", ky: " << m.ky << ", depth: " << m.depth << ", phase: " << m.phase
        << ", relint: " << m.relint << "}\n";
  // Writes the resolved window, as the loader refuses 0: six patterns with window 0 are written as
  // "window: 6".
  out << "window: " << file.Window() << "\nminFrameIntensity: " << file.minFrameIntensity
      << "\nmaxIterations: " << file.maxIterations << "\n";
  // Closing flushes the buffer, so the one check after it also catches a failed open or a write
  // that fails only at the flush.
  out.close();
  if (!out) throw std::runtime_error(path + ": cannot write");
}

}  // namespace pinpoint::cli
