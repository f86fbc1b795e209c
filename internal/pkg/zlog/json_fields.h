// Reads a finished JSON line back into its members, for the console writer, which works from
// the one JSON encoding of each entry.
// Thread-safety: pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::zlog {

struct JsonField {
  std::string key;
  std::string value;  // the decoded text of a string; the JSON text of any other value
  bool is_string = false;
};

// The members of one JSON object, in line order; nullopt when the text is not one object
// (surrounding white space and the line feed are allowed).
std::optional<std::vector<JsonField>> ReadJsonObject(std::string_view line);

}  // namespace lumora::zlog
