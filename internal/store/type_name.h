// Type names for the "%T" of the store's messages: a short name for the common value types and
// the demangled name (without the lumora:: prefix) for every other type.
// Thread-safety: pure functions.
#pragma once

#include <any>
#include <string>
#include <typeinfo>

namespace lumora::store {

std::string TypeName(const std::type_info& type);
// The type of the value held; "<nil>" for an empty value.
std::string TypeName(const std::any& value);
template <class T>
std::string TypeName() {
  return TypeName(typeid(T));
}

}  // namespace lumora::store
