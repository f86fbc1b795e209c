#include "internal/store/migrate/migrate.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/store/store_test_util.h"

namespace lumora::store {
namespace {

class Migration : public testing::StoreTest {
 protected:
  // Cleared so that a test starts from a file the migration has not touched; the first test checks
  // that Create itself makes both tables.
  Migration() { create_tables_ = false; }

  static std::string Lower(std::string s) {
    // The unsigned char cast keeps std::tolower defined for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // name|type (case-folded: SQLite's types are case-blind)|notnull|dflt|pk per column.
  std::vector<std::string> Info(const std::string& table) {
    std::vector<std::string> out;
    for (const auto& r : Rows("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                              "pragma_table_info(?)",
                              {table}))
      out.push_back(sqlx::Plain(r[0]) + "|" + Lower(sqlx::Plain(r[1])) + "|" + sqlx::Plain(r[2]) +
                    "|" + sqlx::Plain(r[3]) + "|" + sqlx::Plain(r[4]));
    return out;
  }
  // A line is counted once for each of the words it contains, so "BEGIN; CREATE ..." counts 2.
  // Zero means the log holds no such statement at all.
  size_t Changes() {
    size_t n = 0;
    for (const auto& l : log_)
      for (const char* w : {"CREATE", "ALTER", "INSERT", "DROP", "BEGIN"})
        if (l.find(w) != std::string::npos) ++n;
    return n;
  }
};

TEST_F(Migration, ANewFileGetsBothTablesAndASecondRunChangesNothing) {
  // Create returns an Error that tests false on success.
  ASSERT_FALSE(client().Schema.Create(ctx_));
  EXPECT_EQ(Info("schedules"), (std::vector<std::string>{
                                   "uuid|uuid|1|<nil>|1",
                                   "name|text|1|<nil>|0",
                                   "creator|text|1|<nil>|0",
                                   "week_days|json|1|<nil>|0",
                                   "hour|integer|1|<nil>|0",
                                   "minute|integer|1|<nil>|0",
                                   "operation|text|1|'on'|0",
                                   "enabled|bool|1|true|0",
                                   "allow_edit_by_others|bool|1|<nil>|0",
                                   "notify_via_server_chan|bool|1|false|0",
                               }));
  EXPECT_EQ(Info("server_chan_configs"),
            (std::vector<std::string>{
                "id|integer|1|<nil>|1",
                "send_key|text|1|<nil>|0",
                "on_template|text|1|'{{.Name}} 任务执行成功，灯已开启'|0",
                "off_template|text|1|'{{.Name}} 任务执行成功，灯已关闭'|0",
                "enabled|bool|1|false|0",
            }));
  auto sql = Rows("SELECT sql FROM sqlite_master WHERE name = 'server_chan_configs'");
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_NE(sqlx::Plain(sql[0][0]).find("`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT"),
            std::string::npos);
  auto keys = Rows("SELECT sql FROM sqlite_master WHERE name = 'schedules'");
  EXPECT_NE(sqlx::Plain(keys[0][0]).find("PRIMARY KEY (`uuid`)"), std::string::npos);

  // Clearing the log first means Changes sees only the second run's statements.
  log_.clear();
  ASSERT_FALSE(debug().Schema.Create(ctx_));
  EXPECT_EQ(Changes(), 0u);
  std::ostringstream out;
  ASSERT_FALSE(client().Schema.WriteTo(ctx_, out));
  // On an up-to-date file WriteTo has nothing to plan and writes nothing.
  EXPECT_EQ(out.str(), "");
}

TEST_F(Migration, AnOlderTableGainsItsMissingColumnAndKeepsItsOwn) {
  Exec("CREATE TABLE other (x text)");
  Exec("INSERT INTO other VALUES ('kept')");
  // The hand-made table lacks notify_via_server_chan and has an extra legacy column, mimicking a
  // file made by an older schema.
  Exec(
      "CREATE TABLE schedules (`uuid` uuid NOT NULL, `name` text NOT NULL, `creator` text NOT "
      "NULL, `week_days` json NOT NULL, `hour` integer NOT NULL, `minute` integer NOT NULL, "
      "`operation` text NOT NULL DEFAULT ('on'), `enabled` bool NOT NULL DEFAULT (true), "
      "`allow_edit_by_others` bool NOT NULL, `legacy` text, PRIMARY KEY (`uuid`))");
  Exec(
      "INSERT INTO schedules VALUES ('6ba7b810-9dad-41d1-80b4-00c04fd430c8', 'n', 'u', '[1]', 1, "
      "2, 'off', 1, 0, 'old data')");
  std::ostringstream planned;
  ASSERT_FALSE(client().Schema.WriteTo(ctx_, planned));
  EXPECT_NE(planned.str().find("ALTER TABLE `schedules` ADD COLUMN `notify_via_server_chan`"),
            std::string::npos)
      << planned.str();
  // Still ten columns, so the planned ALTER above was only written, not run.
  EXPECT_EQ(Info("schedules").size(), 10u);  // WriteTo changed nothing

  ASSERT_FALSE(client().Schema.Create(ctx_));
  auto info = Info("schedules");
  // The missing column is appended last, not null and defaulting to false. The existing row keeps
  // its legacy data and reads back with that default.
  EXPECT_EQ(info.back(), "notify_via_server_chan|bool|1|false|0");
  auto row = Rows("SELECT legacy, notify_via_server_chan FROM schedules");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(sqlx::Plain(row[0][0]), "old data");
  auto all = client().Schedule.Query().All(ctx_);
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_FALSE((*all)[0].NotifyViaServerChan);
  EXPECT_EQ((*all)[0].Operation, schedule::OperationOff);
  // An unrelated table keeps both its data and its exact CREATE text.
  EXPECT_EQ(sqlx::Plain(Rows("SELECT x FROM other")[0][0]), "kept");
  EXPECT_EQ(Rows("SELECT sql FROM sqlite_master WHERE name = 'other'")[0][0],
            sqlx::SqlValue(std::string("CREATE TABLE other (x text)")));
}

TEST_F(Migration, ForeignKeysOffIsRefusedBeforeAnythingIsRead) {
  // The connection string lacks "_fk=1", so Create must fail. The log must then show that
  // sqlite_master was never queried, meaning the refusal comes before any schema inspection.
  auto c =
      Open("sqlite3", "file:" + path_ + "?_pragma=busy_timeout(10000)",
           {[this](Config& c) { c.log = [this](const std::string& l) { log_.push_back(l); }; }});
  ASSERT_TRUE(c.ok());
  log_.clear();
  Error err = c->Debug().Schema.Create(ctx_);
  EXPECT_EQ(err.message(),
            "sqlite: foreign_keys pragma is off: missing \"_fk=1\" in the connection string");
  for (const auto& l : log_) EXPECT_EQ(l.find("sqlite_master"), std::string::npos) << l;
  EXPECT_TRUE(Rows("SELECT name FROM sqlite_master").empty());
  c->Close();
}

TEST_F(Migration, AFileInAMissingDirectoryOpensButDoesNotMigrate) {
  // Opening succeeds for a path whose directory is missing; the failure only appears when Create
  // touches the file, and Close still reports success.
  auto c = Open("sqlite3", testing::DataSource(dir_ + "/missing/lumora.db"));
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->Schema.Create(ctx_));
  EXPECT_FALSE(c->Close());
}

}  // namespace
}  // namespace lumora::store
