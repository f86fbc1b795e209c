// How a fuzz target reports a failed oracle: a message on standard error and abort(), which
// libFuzzer takes as a finding and keeps the input for.
// Thread-safety: a plain function.
#pragma once

#include <string_view>

namespace lumora::fuzz {

// Aborts with "oracle failed: <what>: [<seen>]" unless ok.
void Check(bool ok, std::string_view what, std::string_view seen = {});

}  // namespace lumora::fuzz
