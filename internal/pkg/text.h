// Small text and output helpers shared across the service.
// Thread-safety: pure functions; WriteAll is as safe as write(2) on the descriptor.
#pragma once

#include <string_view>

namespace lumora {

// ASCII case-insensitive equality, as HTTP compares header and cookie names.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The value of a hexadecimal digit, or -1.
int HexDigitValue(char c);

// text without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string_view TrimSpace(std::string_view text);

// Writes all of data to fd, retrying after partial writes and EINTR. Returns 0, or the errno
// of the write that failed.
int WriteAll(int fd, std::string_view data);

}  // namespace lumora
