/*
 * Reports a failed oracle: prints what failed and the seen text by length, as views need no
 * terminating null, then aborts.
 */
#include "tests/fuzz/oracle.h"

#include <cstdio>
#include <cstdlib>

namespace lumora::fuzz {

void Check(bool ok, std::string_view what, std::string_view seen) {
  if (ok) return;
  std::fprintf(stderr, "oracle failed: %.*s: [%.*s]\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(seen.size()), seen.data());
  std::abort();
}

}  // namespace lumora::fuzz
