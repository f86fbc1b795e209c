/*
 * Gives a short name for a type. Six common types get fixed names such as "int64", "float64" or
 * "[]int64". Any other type gets its demangled name with every "lumora::" removed, and an empty
 * std::any gives "<nil>".
 */
#include "internal/store/type_name.h"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace lumora::store {

std::string TypeName(const std::type_info& type) {
  if (type == typeid(std::string)) return "string";
  if (type == typeid(std::int64_t)) return "int64";
  if (type == typeid(int)) return "int";
  if (type == typeid(bool)) return "bool";
  if (type == typeid(double)) return "float64";
  if (type == typeid(std::vector<std::int64_t>)) return "[]int64";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  // Falls back to the raw type.name() when demangling fails.
  std::string out = status == 0 && name ? name.get() : type.name();
  for (std::string_view prefix : {"lumora::"}) {
    // Erases every occurrence, e.g. "lumora::store::Schedule" becomes "store::Schedule".
    for (size_t at; (at = out.find(prefix)) != std::string::npos;) out.erase(at, prefix.size());
  }
  return out;
}

std::string TypeName(const std::any& value) {
  return value.has_value() ? TypeName(value.type()) : "<nil>";
}

}  // namespace lumora::store
