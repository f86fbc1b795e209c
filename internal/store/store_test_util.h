// Test support: a store client over a fresh SQLite file in a temporary directory, opened with
// the service's data-source string, with a statement log from the debug driver.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/client.h"
#include "internal/store/sqlx/driver.h"
#include "internal/store/sqlx/schema.h"

namespace lumora::store::testing {

inline std::string DataSource(const std::string& path) {
  return "file:" + path +
         "?cache=shared&_pragma=foreign_keys(1)&_pragma=journal_mode(WAL)&_pragma=synchronous("
         "NORMAL)&_pragma=busy_timeout(10000)";
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/lumora.db";
    auto c =
        Open("sqlite3", DataSource(path_),
             {[this](Config& c) { c.log = [this](const std::string& l) { log_.push_back(l); }; }});
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_.emplace(std::move(c).value());
    if (create_tables_) CreateTables();
  }
  void TearDown() override {
    if (client_) client_->Close();
    std::filesystem::remove_all(dir_);
  }

  void CreateTables() {
    Error err = client().Schema.Create(ctx_);
    ASSERT_FALSE(err) << err.message();
  }
  void Exec(const std::string& sql, const sqlx::Args& args = {}) {
    auto r = client().config().driver->Exec(ctx_, sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
  // The rows of a raw query, every value as SQLite holds it.
  std::vector<sqlx::Row> Rows(const std::string& sql, const sqlx::Args& args = {}) {
    std::vector<sqlx::Row> out;
    auto rows = client().config().driver->Query(ctx_, sql, args);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (rows.ok()) {
      EXPECT_FALSE(sqlx::ScanList(*rows, out)) << sql;
    }
    return out;
  }
  Client& client() { return *client_; }
  // A client whose statements are logged into log_.
  Client debug() { return client_->Debug(); }

  Context ctx_ = Context::Background();
  bool create_tables_ = true;
  std::string dir_, path_;
  std::optional<Client> client_;
  std::vector<std::string> log_;
};

}  // namespace lumora::store::testing
