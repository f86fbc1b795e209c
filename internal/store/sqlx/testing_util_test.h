// Test helpers: a temporary directory per test and a driver over a real database file in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/store/sqlx/driver.h"

namespace lumora::sqlx::test {

inline const char* kPragmas =
    "?cache=shared&_pragma=foreign_keys(1)&_pragma=journal_mode(WAL)"
    "&_pragma=synchronous(NORMAL)&_pragma=busy_timeout(10000)";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqlx-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A driver over path with the service's data-source string.
inline std::shared_ptr<Driver> OpenFile(const std::string& path) {
  auto db = Open("sqlite3", "file:" + path + kPragmas);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return OpenDB("sqlite3", *db);
}

}  // namespace lumora::sqlx::test
