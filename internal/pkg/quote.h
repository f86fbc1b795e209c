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

// Appends text as it is, except that its control characters (C0, DEL, C1) and every byte that
// is not valid UTF-8 are escaped as Quote escapes them: for text written into a line of its own
// that must not break the line or reach a terminal as a command. Double quotes and backslashes
// stay, so text without controls is appended byte for byte; a backslash sequence in the text
// itself therefore reads like an escape.
void AppendControlsEscaped(std::string& out, std::string_view text);

}  // namespace lumora
