// What survives a restart: rows written, the client closed (or just dropped), the same file
// opened and migrated again; and files left by older versions with fewer columns.
#include <nlohmann/json.hpp>

#include "tests/store/files.h"

namespace lumora::store::files {
namespace {

// Fixture that adds only Dump to FilesTest, so both tests below share the per-test directory,
// Fresh, OpenStore and Task.
class Restart : public FilesTest {
 protected:
  // Every row of both tables in a comparable form, in key order.
  static std::vector<std::string> Dump(const Client& c) {
    std::vector<std::string> out;
    // Ordering by the primary key makes two dumps of the same rows compare equal, whatever order
    // the file hands them back in; schedules come first, then the settings rows.
    auto tasks = c.Schedule.Query()
                     .Order([](sqlx::Selector& s) { s.OrderBy({s.C("uuid")}); })
                     .All(Context::Background());
    EXPECT_TRUE(tasks.ok()) << tasks.error().message();
    // When the query fails, the expectation above has already failed the test, and value_or leaves
    // an empty list, so the dump just comes out shorter.
    for (const auto& t : tasks.value_or({})) {
      nlohmann::ordered_json j = t;
      out.push_back(j.dump());
    }
    auto cfgs = c.ServerChanConfig.Query()
                    .Order([](sqlx::Selector& s) { s.OrderBy({s.C("id")}); })
                    .All(Context::Background());
    EXPECT_TRUE(cfgs.ok()) << cfgs.error().message();
    for (const auto& r : cfgs.value_or({})) {
      nlohmann::ordered_json j = r;
      // The send key is appended to each settings row's JSON so that it is compared as plain text
      // too, whatever the JSON form carries.
      out.push_back(j.dump() + " key=" + r.SendKey);
    }
    return out;
  }
};

TEST_F(Restart, EveryRowReadsBackEqualAfterReopening) {
  struct Case {
    const char* what;
    std::vector<std::string> pragmas;  // empty: the service's string
    // False leaves the client to be destroyed at the end of its block without Close.
    bool close;
  };
  const Case cases[] = {
      {"WAL, closed", {}, true},
      {"WAL, dropped without Close", {}, false},
      {"rollback journal, closed",
       {"journal_mode(DELETE)", "synchronous(FULL)", "foreign_keys(1)", "busy_timeout(5000)"},
       true},
  };
  for (const auto& c : cases) {
    Fresh();
    // An empty string makes OpenStore use testing::DataSource, the service's own data-source
    // string.
    const std::string dsn = c.pragmas.empty() ? "" : WithPragmas(path_, c.pragmas);
    std::vector<std::string> before;
    {
      Client store = OpenStore(dsn);
      const std::vector<std::vector<std::int64_t>> days = {{}, {0, 1, 2, 3, 4, 5, 6}, {6}};
      const std::vector<schedule::Operation> ops = {schedule::OperationOn, schedule::OperationOff,
                                                    schedule::OperationShutdown,
                                                    schedule::OperationReboot};
      for (int i = 0; i < 12; ++i) {
        // The names hold quotes, an en dash and CJK text, so non-ASCII and quote characters must
        // survive the file. The other setters cycle with periods 2, 3 and 4. For example, row 5
        // gets hour 5, creator user-1, days {6}, minute 54, operation Off, enabled true,
        // allow-edit false and notify true.
        auto made = Task(store.Schedule, "Aufgabe \"" + std::to_string(i) + "\" – 夜", i % 24)
                        .SetCreator(i % 2 ? "user-1" : "")
                        .SetWeekDays(days[i % days.size()])
                        .SetMinute(59 - i)
                        .SetOperation(ops[i % ops.size()])
                        .SetEnabled(i % 3 != 0)
                        .SetAllowEditByOthers(i % 2 == 0)
                        .SetNotifyViaServerChan(i % 4 == 1)
                        .Save(ctx_);
        ASSERT_TRUE(made.ok()) << made.error().message();
      }
      auto first = store.Schedule.Query().FirstX(ctx_);
      ASSERT_TRUE(first.has_value());
      // Edits an existing row too, so the dump holds an updated name and a week-day list with a
      // value appended, not only freshly inserted rows.
      ASSERT_TRUE(first->Update().SetName("renamed").AppendWeekDays({5}).Save(ctx_).ok());
      // The empty third template makes that row's Enabled false through *tmpl != 0; the second
      // template holds a newline, quotes and a backslash.
      for (const char* tmpl : {"{{.Name}} on", "line\nbreak 'quoted' \\ back", ""}) {
        ASSERT_TRUE(store.ServerChanConfig.Create()
                        .SetSendKey(std::string("SCT-") + tmpl)
                        .SetOnTemplate(tmpl)
                        .SetOffTemplate(std::string(tmpl) + " off")
                        .SetEnabled(*tmpl != 0)
                        .Save(ctx_)
                        .ok());
      }
      // The three rows got keys 1, 2 and 3; deleting key 2 leaves a gap and a highest key of 3 for
      // the sequence check below.
      ASSERT_EQ(store.ServerChanConfig.Delete().Where(serverchanconfig::ID(2)).ExecX(ctx_), 1);
      before = Dump(store);
      // 12 schedules plus the 2 settings rows left after the delete.
      ASSERT_EQ(before.size(), 14u);
      if (c.close) {
        ASSERT_FALSE(store.Close());
      }
    }
    // OpenStore migrates again, so this also checks that migrating a current file leaves its rows
    // as they were.
    Client again = OpenStore(dsn);
    EXPECT_EQ(Dump(again), before) << c.what;
    // The key sequence goes on where it was, without reusing the deleted key.
    auto next = again.ServerChanConfig.Create().SetSendKey("k").Save(ctx_);
    ASSERT_TRUE(next.ok()) << next.error().message();
    // 4 is one past the highest key ever handed out (3), and not the freed 2.
    EXPECT_EQ(next->ID, 4) << c.what;
    ASSERT_FALSE(again.Close());
  }
}

TEST_F(Restart, FilesOfOlderTableShapesMigrateAndKeepTheirRows) {
  const std::string uuid = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  struct Case {
    const char* what;
    std::vector<std::string> old;  // statements that made the older file
    // Only a prefix: the check below tests just that the message starts with it.
    std::string error;             // empty: migrates
    // After migrating: name, operation, enabled, notify of the old task ("" when there was
    // none), and on/off templates and enabled of the old settings row.
    std::string task, settings;
    // Raw queries after the new rows were saved, with the first column of their rows joined
    // by commas.
    std::vector<std::pair<std::string, std::string>> checks = {};
  };
  // The current shape of the tasks table, used unchanged by the case whose table name differs only
  // in letter case.
  const std::string current_tasks =
      "(`uuid` uuid NOT NULL, `name` text NOT NULL, `creator` text NOT NULL, `week_days` json "
      "NOT NULL, `hour` integer NOT NULL, `minute` integer NOT NULL, `operation` text NOT NULL "
      "DEFAULT ('on'), `enabled` bool NOT NULL DEFAULT (true), `allow_edit_by_others` bool NOT "
      "NULL, `notify_via_server_chan` bool NOT NULL DEFAULT (false), PRIMARY KEY (`uuid`))";
  // Columns missing from or NULL in the old rows take their DEFAULT. So the first case keeps its
  // enabled 0 and gets notify 0 ("old off 0 0"), while the second gets operation on and enabled 1
  // ("old on 1 0").
  const Case cases[] = {
      {"tasks before notifications, no settings table",
       {"CREATE TABLE schedules (`uuid` uuid NOT NULL, `name` text NOT NULL, `creator` text NOT "
        "NULL, `week_days` json NOT NULL, `hour` integer NOT NULL, `minute` integer NOT NULL, "
        "`operation` text NOT NULL DEFAULT ('on'), `enabled` bool NOT NULL DEFAULT (true), "
        "`allow_edit_by_others` bool NOT NULL, PRIMARY KEY (`uuid`))",
        "INSERT INTO schedules VALUES ('" + uuid + "', 'old', 'u', '[1,2]', 7, 5, 'off', 0, 1)"},
       "",
       "old off 0 0",
       ""},
      {"tasks without operation and enabled, settings with a send key only",
       {"CREATE TABLE schedules (`uuid` uuid NOT NULL, `name` text NOT NULL, `creator` text NOT "
        "NULL, `week_days` json NOT NULL, `hour` integer NOT NULL, `minute` integer NOT NULL, "
        "`allow_edit_by_others` bool NOT NULL, PRIMARY KEY (`uuid`))",
        "CREATE INDEX legacy_by_name ON schedules (name)",
        "INSERT INTO schedules VALUES ('" + uuid + "', 'old', 'u', 'null', 7, 5, 0)",
        "CREATE TABLE server_chan_configs (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
        "`send_key` text NOT NULL)",
        "INSERT INTO server_chan_configs (send_key) VALUES ('SCT-old')"},
       "",
       "old on 1 0",
       "defaults"},
      {"nullable columns holding NULL take their defaults",
       {"CREATE TABLE schedules (`uuid` uuid NOT NULL, `name` text NOT NULL, `creator` text NOT "
        "NULL, `week_days` json NOT NULL, `hour` integer NOT NULL, `minute` integer NOT NULL, "
        "`operation` text DEFAULT ('on'), `enabled` bool, `allow_edit_by_others` bool NOT NULL, "
        "`notify_via_server_chan` bool, PRIMARY KEY (`uuid`))",
        "INSERT INTO schedules VALUES ('" + uuid +
            "', 'old', 'u', '[1]', 7, 5, NULL, NULL, 0, NULL)",
        "CREATE TABLE server_chan_configs (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
        "`send_key` text NOT NULL, `on_template` text, `off_template` text, `enabled` bool)",
        "INSERT INTO server_chan_configs (send_key) VALUES ('SCT-old')"},
       "",
       "old on 1 0",
       "defaults"},
      {"a table named in other letters, with a trigger and a view, is rebuilt",
       {"CREATE TABLE Schedules (`uuid` uuid NOT NULL, `name` text NOT NULL, `creator` text NOT "
        "NULL, `week_days` json NOT NULL, `hour` integer NOT NULL, `minute` integer NOT NULL, "
        "`operation` text, `allow_edit_by_others` bool NOT NULL, PRIMARY KEY (`uuid`))",
        "INSERT INTO Schedules VALUES ('" + uuid + "', 'old', 'u', '[1]', 7, 5, 'off', 0)",
        "CREATE TABLE audit (n text)",
        "CREATE TRIGGER audit_new AFTER INSERT ON Schedules BEGIN INSERT INTO audit VALUES "
        "(new.name); END",
        "CREATE VIEW names AS SELECT name FROM schedules"},
       "",
       "old off 1 0",
       "",
       {{"SELECT n FROM audit", "new"},
        {"SELECT name FROM names ORDER BY name", "new,old"},
        {"SELECT name FROM sqlite_master WHERE type IN ('trigger', 'view') ORDER BY name",
         "audit_new,names"}}},
      {"a current table named in other letters is left as it is",
       {"CREATE TABLE SCHEDULES " + current_tasks,
        "INSERT INTO SCHEDULES VALUES ('" + uuid + "', 'old', 'u', '[1]', 7, 5, 'off', 0, 1, 0)"},
       "",
       "old off 0 0",
       "",
       {{"SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' ORDER "
         "BY name",
         "SCHEDULES,server_chan_configs"}}},
      {"a required column without default cannot be added to rows",
       {"CREATE TABLE schedules (`uuid` uuid NOT NULL, `name` text NOT NULL, `week_days` json "
        "NOT NULL, `hour` integer NOT NULL, `minute` integer NOT NULL, `allow_edit_by_others` "
        "bool NOT NULL, PRIMARY KEY (`uuid`))",
        "INSERT INTO schedules VALUES ('" + uuid + "', 'old', '[]', 7, 5, 0)"},
       "sql/schema: ",
       "",
       ""},
  };
  for (const auto& c : cases) {
    Fresh();
    std::vector<std::string> tables_before;
    {
      // Raw is closed at the end of this block, before the store opens the same file.
      Raw raw(path_);
      for (const auto& sql : c.old) raw.Exec(sql);
      // The sql of every object, sorted by name, is the file's shape before migration; the failing
      // case compares against it, and the legacy index is looked up in it.
      tables_before = raw.Column("SELECT sql FROM sqlite_master ORDER BY name");
    }
    // Opened and migrated by hand rather than through OpenStore, because OpenStore would count a
    // failing migration as a test failure.
    auto opened = Open("sqlite3", testing::DataSource(path_));
    ASSERT_TRUE(opened.ok());
    Client store = std::move(opened).value();
    Error err = store.Schema.Create(ctx_);
    if (!c.error.empty()) {
      ASSERT_TRUE(err) << c.what;
      // rfind at position 0 can only match at the start, so this tests that the message begins
      // with c.error.
      EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << c.what << ": " << err.message();
      // The store is closed first, so the raw connection reads the file with no store connection
      // still open.
      ASSERT_FALSE(store.Close());
      Raw raw(path_);
      EXPECT_EQ(raw.Column("SELECT sql FROM sqlite_master ORDER BY name"), tables_before)
          << c.what << ": nothing of the failed migration stays";
      continue;
    }
    ASSERT_FALSE(err) << c.what << ": " << err.message();
    auto old = store.Schedule.Get(ctx_, Uuid::Parse(uuid).value());
    ASSERT_TRUE(old.ok()) << c.what << ": " << old.error().message();
    // std::to_string on the flags gives "0" or "1", matching the digits in c.task.
    EXPECT_EQ(old->Name + " " + old->Operation.String() + " " + std::to_string(old->Enabled) + " " +
                  std::to_string(old->NotifyViaServerChan),
              c.task)
        << c.what;
    // The hour 7 written by the old file must survive any rebuild of the table.
    EXPECT_EQ(old->Hour, 7);
    auto cfgs = store.ServerChanConfig.Query().AllX(ctx_);
    // An empty settings string stands for an old file without a settings table, from which
    // migration must bring no rows.
    if (c.settings.empty()) {
      EXPECT_TRUE(cfgs.empty()) << c.what;
    } else {
      ASSERT_EQ(cfgs.size(), 1u) << c.what;
      EXPECT_EQ(cfgs[0].SendKey, "SCT-old");
      // Templates and enabled were absent or NULL in the old settings rows, so they must read back
      // as the record's defaults.
      EXPECT_EQ(cfgs[0].OnTemplate, serverchanconfig::DefaultOnTemplate) << c.what;
      EXPECT_EQ(cfgs[0].OffTemplate, serverchanconfig::DefaultOffTemplate) << c.what;
      EXPECT_EQ(cfgs[0].Enabled, serverchanconfig::DefaultEnabled) << c.what;
    }
    // New rows of both records work on the migrated tables, and a second run changes nothing.
    EXPECT_TRUE(Task(store.Schedule, "new").Save(ctx_).ok()) << c.what;
    // These saves also fire the fourth case's trigger, which is why its audit table reads only
    // "new": the old row was inserted before the trigger existed.
    EXPECT_TRUE(store.ServerChanConfig.Create().SetSendKey("k").Save(ctx_).ok()) << c.what;
    ASSERT_FALSE(store.Close());
    Raw raw(path_);
    for (const auto& [sql, want] : c.checks) {
      std::string got;
      // Joins the values with commas; for example, rows "new" and "old" give "new,old".
      for (const auto& v : raw.Column(sql)) got += (got.empty() ? "" : ",") + v;
      EXPECT_EQ(got, want) << c.what << ": " << sql;
    }
    // Raw stays open across the reopen below, and its later read sees whatever the second
    // migration wrote once that store has closed.
    auto shape = raw.Column("SELECT sql FROM sqlite_master ORDER BY name");
    Client reopened = OpenStore();
    ASSERT_FALSE(reopened.Close());
    EXPECT_EQ(raw.Column("SELECT sql FROM sqlite_master ORDER BY name"), shape) << c.what;
    // Only the second case made legacy_by_name; its exact CREATE INDEX text must still be among
    // the objects after migration.
    for (const auto& sql : tables_before)
      if (sql.find("legacy_by_name") != std::string::npos) {
        EXPECT_NE(std::find(shape.begin(), shape.end(), sql), shape.end()) << "index kept";
      }
  }
}

}  // namespace
}  // namespace lumora::store::files
