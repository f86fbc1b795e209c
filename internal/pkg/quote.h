// Quote: a text between double quotes with backslash escapes, the form every log line, access
// line and store message uses for "%q".
// A double quote or backslash gets a backslash; \a \b \f \n \r \t \v stand for those controls;
// other ASCII controls and every byte that is not valid UTF-8 are written \xNN; non-printable
// code points (C1 controls, format characters, unusual spaces, private use, non-characters) are
// written \uNNNN; every other character, ASCII or not, is written unchanged.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace lumora {

std::string Quote(std::string_view text);
// Appends the quoted form of text to out.
void AppendQuoted(std::string& out, std::string_view text);

// Decodes one UTF-8 sequence at text[i]; returns the code point and sets len to its length,
// or returns -1 with len 1 for a byte that does not start a valid, shortest-form sequence.
int DecodeUtf8(std::string_view text, size_t i, size_t& len);

}  // namespace lumora
