// SourceLocation: the file and line of a call, taken as a default argument
// (`SourceLocation where = SourceLocation::current()`). It is std::source_location where the
// compiler and library provide it; compilers without it (clang before 15) get the same members
// from their builtins, which give the caller's place as well.
// Thread-safety: a value type.
#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>

namespace lumora {
using SourceLocation = std::source_location;
}  // namespace lumora

#else
#include <cstdint>

namespace lumora {

class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation here;
    here.file_ = file;
    here.line_ = line;
    return here;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
};

}  // namespace lumora
#endif
