#include "internal/store/sqlx/db.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/store/sqlx/testing_util_test.h"

namespace lumora::sqlx {
namespace {

using test::TempDir;

TEST(ParseDsn, RunsPragmasBusyTimeoutFirstThenByName) {
  auto dsn = ParseDsn(std::string("file:/var/x.db") + test::kPragmas);
  ASSERT_TRUE(dsn.ok()) << dsn.error().message();
  EXPECT_EQ(dsn->uri, "file:/var/x.db");  // private cache for a file
  EXPECT_FALSE(dsn->memory);
  std::vector<Pragma> want = {{"busy_timeout", "10000"},
                              {"foreign_keys", "1"},
                              {"journal_mode", "WAL"},
                              {"synchronous", "NORMAL"}};
  EXPECT_EQ(dsn->pragmas, want);
}

}  // namespace
}  // namespace lumora::sqlx
