// URL encoding as forms and query strings use it: percent-decoding, query escaping, and the
// key-value pairs of a query or form body.
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Percent-decodes text; with plus_as_space "+" becomes a blank (query form). nullopt when an
// escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space);
// Percent-decodes text leniently, as a peer's status message is read: a malformed escape stays
// as it stands, and "+" stays too.
std::string PercentDecodeKeepingMalformed(std::string_view text);

// text percent-encoded (%XX, upper-case hex): letters, digits, "-_.~" and the characters of
// keep stay; with blank_as_plus a blank becomes "+".
std::string PercentEncode(std::string_view text, std::string_view keep = {},
                          bool blank_as_plus = false);

// URL-query-escapes text: letters, digits and "-_.~" stay, a blank becomes "+", the rest %XX.
std::string QueryEscape(std::string_view text);

// text as one path segment of a URL: letters, digits and "-_.~" stay, everything else (the
// "/", "?", "#", "%" and blank among it) becomes %XX, so the segment decodes to text exactly.
std::string PathSegmentEscape(std::string_view text);

// The pairs of a query or form text, in order. Pairs that hold ";" or do not decode are
// skipped; a key without "=" has the empty value.
Fields ParseQuery(std::string_view text);

// The form encoding of fields with the keys in byte order (a stable sort, so repeated keys
// keep their order), each key and value query-escaped.
std::string EncodeForm(Fields fields);

}  // namespace lumora
