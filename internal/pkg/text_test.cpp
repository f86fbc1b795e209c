/*
 * Unit tests for text.h, with a pipe and temporary files for the I/O helpers.
 */
#include "internal/pkg/text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace lumora {
namespace {

TEST(Text, CompareAndTrim) {
  EXPECT_TRUE(EqualsIgnoreCase("X-QV-User-Id", "x-qv-user-id"));
  EXPECT_FALSE(EqualsIgnoreCase("user", "users"));
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \t"), "");
}

TEST(Text, DecodeUtf8) {
  size_t len;
  // E4 BB BB is one three-byte sequence, decoding to 0x4efb.
  EXPECT_EQ(DecodeUtf8("\xe4\xbb\xbb", 0, len), 0x4efb);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(DecodeUtf8("\xe4\xbb", 0, len), -1);  // truncated
  EXPECT_EQ(len, 1u);
}

TEST(Text, CharacterCountCountsCodePointsAndEachStrayByte) {
  const struct {
    const char* what;
    std::string text;
    size_t count;
  } cases[] = {
      {"empty", "", 0},
      {"ASCII", "Night light", 11},
      {"three-byte characters", "灯已开启", 4},
      {"a four-byte character", "\xF0\x9F\x92\xA1", 1},
      {"mixed",
       "a灯\xF0\x9F\x92\xA1"
       "b",
       4},
      {"a stray continuation byte",
       "a\x80"
       "b",
       3},
      {"a sequence cut short", "\xE7\x81", 2},
      {"a sequence cut short before ASCII", "\xE7\x81x", 3},
      {"an overlong form", "\xC0\x80", 2},
      {"a surrogate", "\xED\xA0\x80", 3},
      {"bytes that start nothing", "\xFF\xFE", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(CharacterCount(c.text), c.count) << c.what;
}

TEST(Text, HexDigitValueKnowsTheDigitsOfBothCasesAndNothingBesideThem) {
  struct Case {
    char c;
    int value;
  } cases[] = {{'0', 0},   {'9', 9},  {'a', 10}, {'f', 15},    {'A', 10},   {'F', 15},
               {'/', -1},  {':', -1}, {'`', -1}, {'g', -1},    {'@', -1},   {'G', -1},
               {'\0', -1}, {' ', -1}, {'x', -1}, {'\x80', -1}, {'\xff', -1}};
  for (const auto& c : cases) EXPECT_EQ(HexDigitValue(c.c), c.value) << int(c.c);
  int digits = 0;
  for (int c = 0; c < 256; ++c) digits += HexDigitValue(static_cast<char>(c)) >= 0;
  // 22 = 10 digits + 6 lower-case + 6 upper-case letters.
  EXPECT_EQ(digits, 22);
}

TEST(Text, WriteAllWritesEverythingOrReportsErrno) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data(10000, 'x');
  // The whole write happens before any read, so the pipe must hold all 10000 bytes.
  EXPECT_EQ(WriteAll(fds[1], data), 0);
  close(fds[1]);
  std::string got(20000, '\0');
  size_t n = 0;
  // Reading stops when read returns 0, which it does only because the write end was closed above.
  for (ssize_t r; (r = read(fds[0], got.data() + n, got.size() - n)) > 0;) n += r;
  EXPECT_EQ(n, data.size());
  close(fds[0]);
  // fds[1] is already closed, so the write fails with EBADF.
  EXPECT_EQ(WriteAll(fds[1], "x"), EBADF);
}

TEST(Text, ReadWholeFileReadsEveryByteOrNothing) {
  const std::string dir = testing::TempDir();
  // Empty, smaller and larger than a page, with a NUL among the bytes.
  for (const size_t size : {size_t{0}, size_t{100}, size_t{10000}}) {
    std::string data(size, 'k');
    if (size > 0) data[size / 2] = '\0';
    const std::string path = dir + "/read-whole-" + std::to_string(size);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(WriteAll(fd, data), 0);
    close(fd);
    EXPECT_EQ(ReadWholeFile(path), data) << size;
    unlink(path.c_str());
  }
  // A file that tells no size, as those under /proc do, is read to its end all the same.
  EXPECT_FALSE(ReadWholeFile("/proc/self/cmdline").value_or("").empty());
  EXPECT_EQ(ReadWholeFile(dir + "/no-such-file"), std::nullopt);
  // open with O_RDONLY succeeds on a directory, but read then fails, so the result is nullopt.
  EXPECT_EQ(ReadWholeFile(dir), std::nullopt);  // a directory opens, but does not read
}

}  // namespace
}  // namespace lumora
