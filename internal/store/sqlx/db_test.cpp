#include "internal/store/sqlx/db.h"

#include <gtest/gtest.h>

#include "internal/store/sqlx/driver.h"
#include "internal/store/sqlx/testing_util_test.h"

namespace lumora::sqlx {
namespace {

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

TEST(ParseDsn, Forms) {
  struct Case {
    std::string in;
    std::string uri;  // "" when parsing fails
    bool memory = false;
    std::vector<Pragma> pragmas = {};
  };
  std::vector<Case> cases = {
      {"file::memory:?cache=shared", "file::memory:?cache=shared", true},
      {"file:m?mode=memory&cache=shared&_fk=1",
       "file:m?mode=memory&cache=shared",
       true,
       {{"foreign_keys", "1"}}},
      {"file:x.db?mode=rwc&_pragma=journal_mode%28WAL%29",
       "file:x.db?mode=rwc",
       false,
       {{"journal_mode", "WAL"}}},
      {"/plain/pa%th#1.db", "file:/plain/pa%25th%231.db"},
      {"file:x.db?_fk=0&_pragma=busy_timeout(5)",
       "file:x.db",
       false,
       {{"busy_timeout", "5"}, {"foreign_keys", "0"}}},
      {"file:x.db?_pragma=busy_timeout(1);DELETE", ""},
      {"file:x.db?_pragma=foreign_keys", ""},
      {"file:x.db?_pragma=%zz", ""},
      {"file:x.db?_fk=maybe", ""},
  };
  for (const auto& c : cases) {
    auto dsn = ParseDsn(c.in);
    if (c.uri.empty()) {
      EXPECT_FALSE(dsn.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(dsn.ok()) << c.in << ": " << dsn.error().message();
    EXPECT_EQ(dsn->uri, c.uri);
    EXPECT_EQ(dsn->memory, c.memory) << c.in;
    EXPECT_EQ(dsn->pragmas, c.pragmas) << c.in;
  }
}

TEST(Pool, InMemoryConnectionsShareOneDatabase) {
  auto db = Open("sqlite3", "file:pool_mem?mode=memory&cache=shared&_pragma=busy_timeout(1000)");
  ASSERT_TRUE(db.ok());
  auto drv = OpenDB("sqlite3", *db);
  const Context ctx = Context::Background();
  auto tx = drv->Tx(ctx);  // pins one connection; the next statement opens another
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec(ctx, "CREATE TABLE t (a)").ok());
  ASSERT_FALSE((*tx)->Commit());
  // While pinned holds one connection, the query needs another, so two are open. The query still
  // sees t because both connections share one named in-memory database.
  auto pinned = drv->Tx(ctx);
  auto other = drv->Query(ctx, "SELECT count(*) FROM t");
  EXPECT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ((*db)->OpenConnections(), 2u);
}

}  // namespace
}  // namespace lumora::sqlx
