// A piece of text repeated, as a long name or a large request body would have it.
// Thread-safety: a plain function.
#pragma once

#include <string>
#include <string_view>

namespace lumora::testsupport {

inline std::string Repeated(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace lumora::testsupport
