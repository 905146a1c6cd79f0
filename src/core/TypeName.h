#pragma once
#include <string>
#include <typeinfo>

namespace pinpoint {

// Readable name of a type, as the compiler's type information spells it once demangled ("float").
std::string DemangledTypeName(const std::type_info& type);

template <typename T>
std::string TypeName() {
  return DemangledTypeName(typeid(T));
}

}  // namespace pinpoint
