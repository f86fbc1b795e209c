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
