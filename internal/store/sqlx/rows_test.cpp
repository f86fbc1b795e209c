/*
 * Runs Rows against a real SQLite file made fresh for each test. It covers every holder against
 * each storage class, Scan's holder-count rule, the ScanList overloads, and Rows letting their
 * connection go whether they finish, fail or are destroyed. An Error is tested by its truth value,
 * so EXPECT_FALSE on one means success.
 */
#include "internal/store/sqlx/rows.h"

#include <gtest/gtest.h>

#include "internal/store/sqlx/driver.h"
#include "internal/store/sqlx/testing_util_test.h"

namespace lumora::sqlx {
namespace {

const Context kCtx = Context::Background();

class RowsTest : public ::testing::Test {
 protected:
  // A new file in a temporary directory for each test, so tables made by one test never reach
  // another.
  void SetUp() override { drv_ = test::OpenFile(dir_.File("r.db")); }
  // Scans the one row of `SELECT <expr>` into h; the failure text, or "" on success.
  std::string ScanOne(const std::string& expr, Holder& h) {
    // The fixed alias c is the column name that every failure message is checked against below.
    auto rows = drv_->Query(kCtx, "SELECT " + expr + " AS c");
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    auto more = rows->Next();
    EXPECT_TRUE(more.ok() && *more);
    // Scan takes a vector, so the holder is copied in and the converted one copied back for the
    // case's check.
    std::vector<Holder> hs{h};
    Error err = rows->Scan(hs);
    h = hs[0];
    return err.message();
  }
  test::TempDir dir_;
  std::shared_ptr<Driver> drv_;
};

TEST_F(RowsTest, HoldersConvertFromEachStorageClass) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string expr;
    Holder holder;
    std::string error;  // a part of the failure text, "" for success
    std::function<void(const Holder&)> check;
  };
  auto str = [](std::string v, bool valid) {
    return [=](const Holder& h) {
      EXPECT_EQ(std::get<NullString>(h).value, v);
      EXPECT_EQ(std::get<NullString>(h).valid, valid);
    };
  };
  auto i64 = [](std::int64_t v, bool valid) {
    return [=](const Holder& h) {
      EXPECT_EQ(std::get<NullInt64>(h).value, v);
      EXPECT_EQ(std::get<NullInt64>(h).valid, valid);
    };
  };
  auto flag = [](bool v, bool valid) {
    return [=](const Holder& h) {
      EXPECT_EQ(std::get<NullBool>(h).value, v);
      EXPECT_EQ(std::get<NullBool>(h).valid, valid);
    };
  };
  auto bytes = [](std::string v, bool valid) {
    return [=](const Holder& h) {
      EXPECT_EQ(std::get<Bytes>(h).value, ToBlob(v));
      EXPECT_EQ(std::get<Bytes>(h).valid, valid);
    };
  };
  auto id = [](std::string v) {
    return [=](const Holder& h) { EXPECT_EQ(std::get<UuidHolder>(h).value.String(), v); };
  };
  // Failure cases check only the message, so their check does nothing.
  auto none = [](const Holder&) {};
  // Each storage class meets each holder, failures included; NULL into a stale NullString shows
  // that the holder is reset.
  std::vector<Case> cases = {
      {"'héllo'", NullString{}, "", str("héllo", true)},
      {"42", NullString{}, "", str("42", true)},
      {"2.5", NullString{}, "", str("2.5", true)},
      {"NULL", NullString{"stale", true}, "", str("", false)},
      {"-7", NullInt64{}, "", i64(-7, true)},
      {"'12'", NullInt64{}, "", i64(12, true)},
      {"3.0", NullInt64{}, "", i64(3, true)},
      {"NULL", NullInt64{}, "", i64(0, false)},
      {"'12a'", NullInt64{}, "converting TEXT to int64", none},
      {"2.5", NullInt64{}, "converting REAL to int64", none},
      {"X'01'", NullInt64{}, "converting BLOB to int64", none},
      {"1", NullBool{}, "", flag(true, true)},
      {"0", NullBool{}, "", flag(false, true)},
      {"'true'", NullBool{}, "", flag(true, true)},
      {"'F'", NullBool{}, "", flag(false, true)},
      {"NULL", NullBool{}, "", flag(false, false)},
      {"2", NullBool{}, "converting INTEGER to bool (2)", none},
      {"'yes'", NullBool{}, "converting TEXT to bool", none},
      {"CAST('[1,3]' AS BLOB)", Bytes{}, "", bytes("[1,3]", true)},
      {"'null'", Bytes{}, "", bytes("null", true)},
      {"NULL", Bytes{}, "", bytes("", false)},
      {"'" + uuid + "'", UuidHolder{}, "", id(uuid)},
      {"'{0F8FAD5B-D9CB-469F-A165-70867728950E}'", UuidHolder{}, "", id(uuid)},
      {"X'0f8fad5bd9cb469fa16570867728950e'", UuidHolder{}, "", id(uuid)},
      {"CAST('" + uuid + "' AS BLOB)", UuidHolder{}, "", id(uuid)},
      {"NULL", UuidHolder{}, "", id("00000000-0000-0000-0000-000000000000")},
      {"'not-a-uuid'", UuidHolder{}, "converting TEXT to UUID", none},
      {"5", UuidHolder{}, "converting INTEGER to UUID", none},
      {"2.5", NullFloat64{}, "",
       [](const Holder& h) { EXPECT_EQ(std::get<NullFloat64>(h).value, 2.5); }},
      {"'x'", NullFloat64{}, "converting TEXT to float64", none},
      {"X'00ff'", AnyValue{}, "",
       [](const Holder& h) {
         // The blob comes back byte for byte, unconverted.
         EXPECT_EQ(std::get<AnyValue>(h).value, SqlValue(Blob{0, 255}));
       }},
      {"NULL", AnyValue{SqlValue(1.0)}, "",
       [](const Holder& h) { EXPECT_TRUE(IsNull(std::get<AnyValue>(h).value)); }},
  };
  for (auto& c : cases) {
    // TypeName labels a failing case with its holder's type.
    SCOPED_TRACE(c.expr + " into " + TypeName(c.holder));
    std::string err = ScanOne(c.expr, c.holder);
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
      c.check(c.holder);
    } else {
      // rfind from position 0 is a prefix test: the message must start with the column part that
      // Scan's failure adds.
      EXPECT_EQ(err.rfind("sqlx: scan column 0 (\"c\"): ", 0), 0u) << err;
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
  }
}

TEST_F(RowsTest, ScanNeedsAHolderPerColumnAndIgnoresExtraOnes) {
  auto rows = drv_->Query(kCtx, "SELECT 1, 'a'");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(*rows->Next());
  std::vector<Holder> one{NullInt64{}};
  // The holder count is checked before any conversion.
  EXPECT_EQ(rows->Scan(one).message(), "sqlx: scan: 1 holders for 2 columns");
  std::vector<Holder> three{NullInt64{}, NullString{}, NullBool{}};
  // Three holders for two columns succeeds; the third is left untouched and stays invalid.
  EXPECT_FALSE(rows->Scan(three));
  EXPECT_EQ(std::get<NullString>(three[1]).value, "a");
  EXPECT_FALSE(std::get<NullBool>(three[2]).valid);
}

TEST_F(RowsTest, ListScanner) {
  ASSERT_TRUE(drv_->Exec(kCtx, "CREATE TABLE t (s TEXT, n INTEGER, b INTEGER)").ok());
  // The second row's NULL in n makes the int64 list fail below.
  ASSERT_TRUE(drv_->Exec(kCtx, "INSERT INTO t VALUES ('x', 1, 1), ('y', NULL, 0)").ok());
  auto query = [&](const std::string& sql) {
    auto rows = drv_->Query(kCtx, sql);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return std::move(*rows);
  };
  {
    std::vector<std::string> s;
    // ORDER BY rowid fixes the order that the lists are compared in.
    auto rows = query("SELECT s FROM t ORDER BY rowid");
    EXPECT_FALSE(ScanList(rows, s));
    EXPECT_EQ(s, (std::vector<std::string>{"x", "y"}));
  }
  {
    std::vector<bool> b;
    auto rows = query("SELECT b FROM t ORDER BY rowid");
    EXPECT_FALSE(ScanList(rows, b));
    EXPECT_EQ(b, (std::vector<bool>{true, false}));
  }
  {
    std::vector<std::int64_t> n;
    auto rows = query("SELECT n FROM t ORDER BY rowid");
    EXPECT_EQ(ScanList(rows, n).message(), "sqlx: list scan: NULL in column \"n\"");
  }
  {
    std::vector<std::string> s;
    auto rows = query("SELECT s, n FROM t");
    EXPECT_EQ(ScanList(rows, s).message(),
              "sqlx: list scan: 2 columns for a single-value destination");
  }
  {
    std::vector<Row> all;
    auto rows = query("SELECT * FROM t ORDER BY rowid");
    EXPECT_FALSE(ScanList(rows, all));
    ASSERT_EQ(all.size(), 2u);
    // A NULL column is kept in a Row as the empty SqlValue rather than refused.
    EXPECT_EQ(all[1], (Row{SqlValue("y"), SqlValue(), SqlValue(std::int64_t{0})}));
  }
}

TEST_F(RowsTest, RowsLetTheirConnectionGoOnEveryPath) {
  // A database of its own, so its open connections can be counted.
  auto db = Open("sqlite3", "file:" + dir_.File("c.db") + test::kPragmas);
  ASSERT_TRUE(db.ok());
  auto drv = OpenDB("sqlite3", *db);
  {
    auto r1 = drv->Query(kCtx, "SELECT 1");
    auto r2 = drv->Query(kCtx, "SELECT 1, 2");
    // Each open Rows holds its own connection.
    EXPECT_EQ((*db)->OpenConnections(), 2u);
    std::vector<std::string> s;
    // Two columns fail the single-value scanner, which still closes r2.
    EXPECT_TRUE(ScanList(*r2, s));  // failing scanner closes too
    auto r3 = drv->Query(kCtx, "SELECT 1");
    // r3 gets the connection r2 let go, so the count stays at two.
    EXPECT_EQ((*db)->OpenConnections(), 2u);  // r2's connection was reused
  }
  // Every connection is idle again: Close finds none in use.
  EXPECT_FALSE(drv->Close());
  // r1 and r3 were destroyed at the end of the block, and the count of zero shows every connection
  // came back.
  EXPECT_EQ((*db)->OpenConnections(), 0u);
}

}  // namespace
}  // namespace lumora::sqlx
