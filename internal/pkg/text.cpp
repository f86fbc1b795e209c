/*
 * Byte-level text helpers: ASCII case folding and trimming, a strict UTF-8 decoder that
 * CharacterCount steps through text with, and POSIX loops that write or read a whole file
 * descriptor, retrying after EINTR.
 */
#include "internal/pkg/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lumora {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Adding 32 maps 'A'..'Z' to 'a'..'z'. Other bytes stay as they are, so non-ASCII bytes must
  // match exactly.
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

int DecodeUtf8(std::string_view s, size_t i, size_t& len) {
  // Precondition: i < s.size(). len is set first, so every -1 return leaves it at 1.
  len = 1;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return b0;
  int need;
  int cp;
  int min;
  if ((b0 & 0xe0) == 0xc0) {
    need = 1, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    need = 2, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // The last continuation byte, at i + need, must lie inside s. For "\xe4\xbb", 0 + 2 >= 2 gives
  // -1.
  if (i + need >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return -1;
    // For E4 BB BB: cp starts at 4, then becomes 0x13b, then 0x4efb.
    cp = (cp << 6) | (b & 0x3f);
  }
  // This rejects overlong forms (C0 80 decodes to 0, which is below 0x80), values above 0x10ffff,
  // and surrogates.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return -1;
  len = need + 1;
  return cp;
}

size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  // An invalid byte leaves len at 1, so the loop always advances and each stray byte counts once.
  for (size_t i = 0, len = 0; i < text.size(); i += len, ++count) DecodeUtf8(text, i, len);
  return count;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than asked; the loop goes on with the rest.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  // One byte more than the size, so that the end is seen without growing the buffer.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(std::max<size_t>(4096, 2 * text.size()));
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n > 0) {
      used += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      text.resize(used);
      return text;
    }
  }
}

}  // namespace lumora
