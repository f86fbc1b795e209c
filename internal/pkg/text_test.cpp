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
  EXPECT_EQ(digits, 22);
}

TEST(Text, WriteAllWritesEverythingOrReportsErrno) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data(10000, 'x');
  EXPECT_EQ(WriteAll(fds[1], data), 0);
  close(fds[1]);
  std::string got(20000, '\0');
  size_t n = 0;
  for (ssize_t r; (r = read(fds[0], got.data() + n, got.size() - n)) > 0;) n += r;
  EXPECT_EQ(n, data.size());
  close(fds[0]);
  EXPECT_EQ(WriteAll(fds[1], "x"), EBADF);
}

}  // namespace
}  // namespace lumora
