// Reads a finished JSON line back into its members, for the console writer, which works from
// the one JSON encoding of each entry.
// Thread-safety: ReadJsonObject touches only the line and the object it is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumora::zlog {

// One member; the views point into the line read or into the object's own storage (for texts
// that held escapes).
struct JsonField {
  std::string_view key;
  std::string_view value;  // the decoded text of a string; the JSON text of any other value
  bool is_string = false;
};

// The members of one JSON object, in line order. Reading into the same object again reuses
// its storage, so a writer can keep one per thread.
struct JsonObject {
  std::vector<JsonField> fields;
  std::string decoded;  // backing for texts that held escapes
};

// Reads line into out; false when the text is not one object (surrounding white space and
// the line feed are allowed). The fields stay valid while line and out do.
bool ReadJsonObject(std::string_view line, JsonObject& out);

}  // namespace lumora::zlog
