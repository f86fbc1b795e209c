// Test support for the store over real files: a fresh temporary directory per test, clients
// opened (and migrated) on a file in it with the service's data-source string or a variant,
// and a raw SQLite connection for what the store must not be the one to do.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/store/client.h"
#include "internal/store/store_test_util.h"

namespace lumora::store::files {

// The data-source string with the given pragmas (name(value) each), no cache setting.
inline std::string WithPragmas(const std::string& path, const std::vector<std::string>& pragmas) {
  std::string dsn = "file:" + path;
  for (size_t i = 0; i < pragmas.size(); ++i) dsn += (i ? "&_pragma=" : "?_pragma=") + pragmas[i];
  return dsn;
}

// A raw connection; statements fail the test.
class Raw {
 public:
  explicit Raw(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~Raw() { sqlite3_close(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void Exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // The first column of every row, as text ("" for NULL).
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      auto* text = sqlite3_column_text(stmt, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/lumora.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Removes the database file and whatever journal it left, for the next case of a table.
  void Fresh() {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      std::filesystem::remove(path_ + suffix);
  }

  // A client on the file (the service's data-source string by default), migrated.
  Client OpenStore(const std::string& dsn = "") {
    auto c = Open("sqlite3", dsn.empty() ? testing::DataSource(path_) : dsn);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return NewClient();
    Error err = c->Schema.Create(ctx_);
    EXPECT_FALSE(err) << err.message();
    return std::move(c).value();
  }
  static ScheduleCreate Task(const ScheduleClient& sc, std::string name, std::int64_t hour = 1) {
    auto b = sc.Create();
    b.SetName(std::move(name))
        .SetCreator("u")
        .SetWeekDays({1, 3})
        .SetHour(hour)
        .SetMinute(30)
        .SetAllowEditByOthers(false);
    return b;
  }

  Context ctx_ = Context::Background();
  std::string dir_, path_;
};

}  // namespace lumora::store::files
