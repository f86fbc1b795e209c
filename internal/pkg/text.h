// Small text and output helpers shared across the service.
// Thread-safety: pure functions; WriteAll and ReadWholeFile are as safe as the system calls they
// make.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

// ASCII case-insensitive equality, as HTTP compares header and cookie names.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

namespace detail {
inline constexpr std::array<signed char, 256> kHexDigitValues = [] {
  std::array<signed char, 256> values{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9')
      values[c] = static_cast<signed char>(c - '0');
    else if (c >= 'a' && c <= 'f')
      values[c] = static_cast<signed char>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      values[c] = static_cast<signed char>(c - 'A' + 10);
    else
      values[c] = -1;
  }
  return values;
}();
}  // namespace detail

// The value of a hexadecimal digit, or -1. Looked up, not compared: in the random digits of a
// UUID a branch on digit-or-letter goes the wrong way half the time, and every stored task's id
// is read through here.
inline int HexDigitValue(char c) { return detail::kHexDigitValues[static_cast<unsigned char>(c)]; }

// text without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string_view TrimSpace(std::string_view text);

// Decodes one UTF-8 sequence at text[i]; returns the code point and sets len to its length,
// or returns -1 with len 1 for a byte that does not start a valid, shortest-form sequence.
int DecodeUtf8(std::string_view text, size_t i, size_t& len);

// How many characters (code points) the UTF-8 text holds; a byte that is no part of a valid
// sequence counts as one.
size_t CharacterCount(std::string_view text);

// Writes all of data to fd, retrying after partial writes and EINTR. Returns 0, or the errno
// of the write that failed.
int WriteAll(int fd, std::string_view data);

// The whole content of the file at path; nullopt when it cannot be opened or read (a directory).
// Read into one buffer sized to the file, so a secret read this way has no other copy in the
// process's memory: wiping the text wipes it all.
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace lumora
