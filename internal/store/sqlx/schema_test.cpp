#include "internal/store/sqlx/schema.h"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/store/sqlx/testing_util_test.h"

namespace lumora::sqlx {
namespace {

const Context kCtx = Context::Background();

// Two tables shaped like the store's: a text key, and an AUTOINCREMENT integer key.
std::vector<Table> Tables() {
  // Fields bind in declaration order (name, type, enum values, nullable, default, increment), so
  // operation gets a quoted text default and the bool columns get true or false defaults.
  Table tasks{"tasks",
              {{"uuid", ColumnType::kUuid},
               {"name", ColumnType::kString},
               {"week_days", ColumnType::kJson},
               {"hour", ColumnType::kInt},
               {"operation", ColumnType::kEnum, {"on", "off"}, false, Arg("on")},
               {"enabled", ColumnType::kBool, {}, false, Arg(true)},
               {"notify", ColumnType::kBool, {}, false, Arg(false)}},
              {"uuid"}};
  // The increment flag makes id the AUTOINCREMENT key, and the template default holds a single
  // quote that must come out doubled in the written SQL.
  Table configs{"configs",
                {{"id", ColumnType::kInt, {}, false, std::nullopt, true},
                 {"template", ColumnType::kString, {}, false, Arg("it's {{.Name}}")},
                 {"enabled", ColumnType::kBool, {}, false, Arg(false)}},
                {"id"}};
  return {tasks, configs};
}

class SchemaTest : public ::testing::Test {
 protected:
  // Everything shares one file, so rows and tables written through live_ are what the migrator
  // reads through drv_.
  void SetUp() override {
    path_ = dir_.File("s.db");
    auto db = Open("sqlite3", "file:" + path_ + test::kPragmas);
    ASSERT_TRUE(db.ok());
    db_ = *db;
    live_ = OpenDB("sqlite3", db_);
    // Each logged line becomes one entry of log_, which Statements later counts.
    drv_ = DebugDriver(live_, [this](const std::string& l) { log_.push_back(l); });
  }

  // Runs through drv_, so every statement the migrator issues lands in log_.
  Error Migrate() {
    auto m = Migrator::New(drv_);
    EXPECT_TRUE(m.ok());
    return m->Create(kCtx, Tables());
  }
  // Uses live_, so set-up statements never appear in log_ or in Statements.
  void Exec(const std::string& sql) {
    auto res = live_->Exec(kCtx, sql);
    ASSERT_TRUE(res.ok()) << sql << ": " << res.error().message();
  }
  // Every row of a query, columns joined by ",", rows by "|".
  std::string Read(const std::string& sql) {
    auto rows = live_->Query(kCtx, sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().message();
    std::vector<Row> all;
    EXPECT_FALSE(ScanList(*rows, all));
    std::string out;
    for (const auto& r : all) {
      if (!out.empty()) out += "|";
      // A NULL is rendered as <nil>, as the default column of Info shows for columns without a
      // default.
      for (size_t i = 0; i < r.size(); ++i) out += (i ? "," : "") + Plain(r[i]);
    }
    return out;
  }
  // One row per column as name,type,notnull,default,pk, for example "enabled,bool,1,false,0".
  std::string Info(const std::string& table) {
    // SQLite reports the standard type names in upper case.
    return Read("SELECT name, lower(type), \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                table + "')");
  }
  // Counts executed statements and transaction starts only, so a run that merely reads the schema
  // counts zero.
  int Statements() const {
    int n = 0;
    for (const auto& l : log_)
      if (l.find("Exec:") != std::string::npos || l.find("started") != std::string::npos) ++n;
    return n;
  }

  test::TempDir dir_;
  std::string path_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<Driver> live_, drv_;
  std::vector<std::string> log_;
};

TEST_F(SchemaTest, CreatesMissingTablesThenHasNothingToDo) {
  // A table outside the descriptions must come through with its SQL text and its row unchanged.
  Exec("CREATE TABLE other (x text DEFAULT 'keep')");
  Exec("INSERT INTO other VALUES ('data')");
  ASSERT_FALSE(Migrate());
  EXPECT_EQ(Info("tasks"),
            "uuid,uuid,1,<nil>,1|name,text,1,<nil>,0|week_days,json,1,<nil>,0|"
            "hour,integer,1,<nil>,0|operation,text,1,'on',0|enabled,bool,1,true,0|"
            "notify,bool,1,false,0");
  EXPECT_EQ(Info("configs"),
            "id,integer,1,<nil>,1|template,text,1,'it''s {{.Name}}',0|enabled,bool,1,false,0");
  // The written form has backquoted names and parenthesised defaults, with the quote in the
  // template default doubled.
  EXPECT_EQ(Read("SELECT sql FROM sqlite_master WHERE name = 'configs'"),
            "CREATE TABLE `configs` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
            "`template` text NOT NULL DEFAULT ('it''s {{.Name}}'), "
            "`enabled` bool NOT NULL DEFAULT (false))");
  // A text key is written as a table-level PRIMARY KEY clause, unlike the inline AUTOINCREMENT key
  // of configs.
  EXPECT_NE(
      Read("SELECT sql FROM sqlite_master WHERE name = 'tasks'").find(", PRIMARY KEY (`uuid`))"),
      std::string::npos);
  EXPECT_EQ(Read("SELECT sql FROM sqlite_master WHERE name = 'other'"),
            "CREATE TABLE other (x text DEFAULT 'keep')");
  EXPECT_EQ(Read("SELECT * FROM other"), "data");
  EXPECT_EQ(Read("PRAGMA foreign_keys"), "1");

  // With everything already matching, the second run must neither execute anything nor start a
  // transaction.
  log_.clear();
  ASSERT_FALSE(Migrate());
  EXPECT_EQ(Statements(), 0) << log_.back();
}

// SQLite reports declared types and defaults exactly as written. These spellings must still
// compare equal to the descriptions, or the run below would rebuild the tables and count
// statements.
TEST_F(SchemaTest, ReadsTypesAndDefaultsAsSQLiteReportsThem) {
  // Written by hand in other spellings: upper case, unparenthesised, 1/0 for true/false.
  Exec(
      "CREATE TABLE tasks (uuid UUID NOT NULL, name TEXT NOT NULL, week_days JSON NOT NULL, "
      "hour INTEGER NOT NULL, operation TEXT NOT NULL DEFAULT 'on', "
      "enabled BOOL NOT NULL DEFAULT 1, notify bool NOT NULL DEFAULT ( FALSE ), "
      "PRIMARY KEY (uuid))");
  Exec(
      "CREATE TABLE configs (id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
      "template TEXT NOT NULL DEFAULT 'it''s {{.Name}}', enabled BOOL NOT NULL DEFAULT 0)");
  ASSERT_FALSE(Migrate());
  EXPECT_EQ(Statements(), 0) << log_.back();
}

// legacy is not in the description and must survive with its data. notify is added with its false
// default, so the existing row reads 0.
TEST_F(SchemaTest, AddsMissingColumnsAndKeepsWhatTheDescriptionLacks) {
  Exec(
      "CREATE TABLE tasks (uuid uuid NOT NULL, name text NOT NULL, week_days json NOT NULL, "
      "hour integer NOT NULL, operation text NOT NULL DEFAULT ('on'), "
      "enabled bool NOT NULL DEFAULT (true), legacy text, PRIMARY KEY (uuid))");
  Exec("INSERT INTO tasks VALUES ('u1', 'a', '[]', 1, 'on', 1, 'old data')");
  ASSERT_FALSE(Migrate());
  EXPECT_EQ(Read("SELECT name, notify, legacy FROM tasks"), "a,0,old data");
  EXPECT_NE(Info("tasks").find("notify,bool,1,false,0"), std::string::npos);
  EXPECT_NE(Info("configs").find("id,integer"), std::string::npos);
}

// enabled differs (nullable integer against bool NOT NULL DEFAULT false), so configs is rebuilt.
// Deleting id 3 leaves the AUTOINCREMENT counter above the highest rowid, which the rebuild must
// keep.
TEST_F(SchemaTest, RebuildsADifferingColumnKeepingDataOrderExtrasIndexesAndCounter) {
  Exec(
      "CREATE TABLE configs (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
      "template text NOT NULL DEFAULT ('it''s {{.Name}}'), enabled integer, extra text)");
  Exec("CREATE INDEX configs_extra ON configs (extra)");
  Exec(
      "INSERT INTO configs (template, enabled, extra) VALUES ('t1', 1, 'e1'), ('t2', NULL, 'e2'), "
      "('t3', 1, 'e3')");
  Exec("DELETE FROM configs WHERE id = 3");
  // hour is declared text here against integer in the description, so tasks is rebuilt as well.
  Exec(
      "CREATE TABLE tasks (uuid uuid NOT NULL, name text NOT NULL, week_days json NOT NULL, "
      "hour text NOT NULL, operation text NOT NULL DEFAULT ('on'), enabled bool NOT NULL "
      "DEFAULT (true), notify bool NOT NULL DEFAULT (false), PRIMARY KEY (uuid))");
  // Rows go in out of key order, so the copy must follow rowid and not the key.
  for (const char* key : {"zz", "aa", "mm"})  // rows not in key order
    Exec(std::string("INSERT INTO tasks (uuid, name, week_days, hour) VALUES ('") + key +
         "', 'n', '[]', 1)");

  std::ostringstream written;
  // Schema reads go to live_ while every change is only written out.
  auto m = Migrator::New(WriteDriver(written, live_));
  ASSERT_FALSE(m->Create(kCtx, Tables()));
  EXPECT_NE(written.str().find("DROP TABLE `tasks`;\n"), std::string::npos);
  // Takes the text from the configs rebuild on, since the tasks statements come first.
  const std::string configs = written.str().substr(written.str().find("CREATE TABLE `configs"));
  // Rebuild sequence: new table, then a copy in rowid order that fills NULLs with the default,
  // then the counter set to max(3, highest copied rowid). After that the old table is dropped, the
  // new one renamed with legacy_alter_table on, and the index recreated from its stored SQL.
  EXPECT_EQ(configs,
            "CREATE TABLE `configs_lumora_new` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, "
            "`template` text NOT NULL DEFAULT ('it''s {{.Name}}'), "
            "`enabled` bool NOT NULL DEFAULT (false), `extra` TEXT);\n"
            "INSERT INTO `configs_lumora_new` (`id`, `template`, `enabled`, `extra`) SELECT `id`, "
            "COALESCE(`template`, 'it''s {{.Name}}'), COALESCE(`enabled`, false), `extra` FROM "
            "`configs` ORDER BY rowid;\n"
            "DELETE FROM sqlite_sequence WHERE name = 'configs_lumora_new';\n"
            "INSERT INTO sqlite_sequence (name, seq) VALUES ('configs_lumora_new', max(3, "
            "(SELECT coalesce(max(rowid), 0) FROM `configs_lumora_new`)));\n"
            "DROP TABLE `configs`;\n"
            "PRAGMA legacy_alter_table = ON;\n"
            "ALTER TABLE `configs_lumora_new` RENAME TO `configs`;\n"
            "PRAGMA legacy_alter_table = OFF;\n"
            "CREATE INDEX configs_extra ON configs (extra);\n");
  EXPECT_EQ(Info("configs").find("bool"), std::string::npos);  // nothing ran

  ASSERT_FALSE(Migrate());
  EXPECT_EQ(Info("configs"),
            "id,integer,1,<nil>,1|template,text,1,'it''s {{.Name}}',0|"
            "enabled,bool,1,false,0|extra,text,0,<nil>,0");
  // Row t2 held NULL in enabled, and COALESCE turned it into false, read back as 0.
  EXPECT_EQ(Read("SELECT id, template, enabled, extra FROM configs ORDER BY rowid"),
            "1,t1,1,e1|2,t2,0,e2");
  EXPECT_EQ(Read("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'configs' "
                 "AND sql IS NOT NULL"),
            "configs_extra");
  Exec("INSERT INTO configs (template) VALUES ('t4')");
  // The kept counter makes the next id 4 even though only ids 1 and 2 remain.
  EXPECT_EQ(Read("SELECT max(id) FROM configs"), "4");  // 3 was used once: not again
  EXPECT_EQ(Read("SELECT uuid, hour FROM tasks ORDER BY rowid"), "zz,1|aa,1|mm,1");
  EXPECT_NE(Info("tasks").find("hour,integer,1"), std::string::npos);
  log_.clear();
  ASSERT_FALSE(Migrate());
  EXPECT_EQ(Statements(), 0);
}

// name is nullable here but NOT NULL without a default in the description, so the copy of the NULL
// row fails.
TEST_F(SchemaTest, FailedApplyChangesNothingAndRestoresTheConnection) {
  Exec(
      "CREATE TABLE tasks (uuid uuid NOT NULL, name text, week_days json NOT NULL, hour integer "
      "NOT NULL, operation text NOT NULL DEFAULT ('on'), enabled bool NOT NULL DEFAULT (true), "
      "notify bool NOT NULL DEFAULT (false), PRIMARY KEY (uuid))");
  // A NULL in a column that becomes NOT NULL without a default cannot be migrated.
  Exec("INSERT INTO tasks (uuid, week_days, hour) VALUES ('u1', '[]', 1)");
  Error err = Migrate();
  // The error names the temporary table that the failing copy was writing into.
  EXPECT_EQ(err.message(), "sql/schema: NOT NULL constraint failed: tasks_lumora_new.name");
  // The failure rolls back the whole transaction, including the configs table created before the
  // tasks rebuild.
  EXPECT_EQ(Read("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            "tasks");  // configs was not created either
  EXPECT_EQ(db_->OpenConnections(), 1u);
  EXPECT_EQ(Read("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(Read("PRAGMA legacy_alter_table"), "0");
}

TEST_F(SchemaTest, ForeignKeysOffIsRefusedBeforeAnythingIsRead) {
  // No _fk=1 in the connection string, so foreign keys stay off on this connection.
  auto db = Open("sqlite3", "file:" + dir_.File("nofk.db") + "?_pragma=busy_timeout(10000)");
  ASSERT_TRUE(db.ok());
  std::vector<std::string> log;
  auto drv = DebugDriver(OpenDB("sqlite3", *db), [&](const std::string& l) { log.push_back(l); });
  auto m = Migrator::New(drv);
  EXPECT_EQ(m->Create(kCtx, Tables()).message(),
            "sqlite: foreign_keys pragma is off: missing \"_fk=1\" in the connection string");
  EXPECT_EQ(log, std::vector<std::string>{"sqlx: Query: query=PRAGMA foreign_keys args=[]"});

  auto fk = Open("sqlite3", "file:" + dir_.File("fk.db") + "?_fk=1");
  // The same descriptions succeed once _fk=1 switches foreign keys on.
  EXPECT_FALSE(Migrator::New(OpenDB("sqlite3", *fk))->Create(kCtx, Tables()));
}

TEST_F(SchemaTest, UnopenableFileAndOtherDialects) {
  auto drv = test::OpenFile(dir_.File("missing/dir.db"));
  Error err = Migrator::New(drv)->Create(kCtx, Tables());
  // The error surfaces at the first statement, the foreign-key check, not when the migrator is
  // made.
  EXPECT_EQ(err.message(), "sqlite: check foreign_keys pragma: unable to open database file");
  EXPECT_EQ(Migrator::New(OpenDB("mysql", db_)).error().message(),
            "sql/schema: unsupported dialect \"mysql\"");
}

}  // namespace
}  // namespace lumora::sqlx
