// A text written as a JSON string, for the JSON that is built by hand instead of through a JSON
// library: the logger's lines and the task list.
// Thread-safety: a pure function over the buffer it is given.
#pragma once

#include <string>
#include <string_view>

namespace lumora {

// Appends text as a JSON string: quote, backslash, \b \f \n \r \t with a letter, other controls
// as \u00xx, each byte that is not valid UTF-8 as \ufffd, everything else unchanged.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace lumora
