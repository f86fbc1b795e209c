/*
 * Tests ScheduleUsecase against a real database file that each test gets fresh in its own
 * temporary directory. The fixture sends the logger's console and error output to /dev/null, so
 * only the log file under logs/ holds entries. Helpers build a sample task, store one, and count
 * push-settings rows. The tests cover start-up logging and a failed open, creating and listing
 * tasks, the edit and delete rules for the creator and for other users, the error for a missing
 * task, and the settings upsert: sequential saves, concurrent saves, and reads made to fail
 * through a store interceptor.
 */
#include "internal/biz/schedule.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/store/errors.h"
#include "internal/store/schedule/schedule.h"

namespace lumora::biz {
namespace {

using store::Schedule;
using store::ServerChanConfig;
using testing::HasSubstr;

// A use case over a fresh database file in a temporary directory, logging into a file there.
class UseCaseTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which is why the buffer is written through data() and
    // only then copied into dir_.
    std::string pattern = (std::filesystem::temp_directory_path() / "biz-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Console and error output go to /dev/null so tests stay quiet; LogHolding reads the file, not
    // these descriptors.
    null_fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
    logger_.emplace(
        zlog::NewLogger({.LogLevel = "info", .LogDir = dir_ + "/logs", .LogFileName = "app.log"},
                        {.console_fd = null_fd_, .error_fd = null_fd_}));
    // A failed assertion in SetUp stops the test body from running, so every test starts with a
    // usable use case over a new, migrated database.
    uc_ = NewScheduleUseCase(dir_ + "/lumora.db", *logger_);
    ASSERT_NE(uc_, nullptr);
  }
  // Everything that writes into dir_ is released first: the use case, then the logger, then the
  // descriptor. The directory is removed last.
  void TearDown() override {
    uc_.reset();
    logger_.reset();
    close(null_fd_);
    std::filesystem::remove_all(dir_);
  }

  // The log file once it holds text (entries may reach the file a moment after they are
  // made); what it holds after a few seconds otherwise.
  std::string LogHolding(std::string_view text) const {
    // Polls up to 200 times with 20 ms between reads, so it waits about 4 seconds at most before
    // returning whatever the file held on the last read.
    std::string log;
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(dir_ + "/logs/app.log");
      std::stringstream s;
      s << in.rdbuf();
      log = s.str();
      if (log.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return log;
  }

  // A weekday task (days 1–5) at 07:30 with operation On and notification off; callers choose the
  // creator and the sharing flag.
  Schedule Task(std::string creator, bool allow_edit) const {
    Schedule s;
    s.Name = "起床";
    s.Creator = std::move(creator);
    s.WeekDays = {1, 2, 3, 4, 5};
    s.Hour = 7;
    s.Minute = 30;
    s.Operation = store::schedule::OperationOn;
    s.Enabled = true;
    s.AllowEditByOthers = allow_edit;
    s.NotifyViaServerChan = false;
    return s;
  }
  // A failed create is recorded as a non-fatal failure and gives a default Schedule, so the test
  // goes on and fails at its later checks.
  Schedule Created(std::string creator, bool allow_edit) {
    auto s = uc_->CreateSchedule(ctx_, Task(std::move(creator), allow_edit));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : Schedule{};
  }
  // Gives -1 when the count fails; -1 never equals an expected row count.
  std::int64_t SettingsRows() {
    auto n = uc_->GetClient().ServerChanConfig.Query().Count(ctx_);
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.value_or(-1);
  }

  const Context ctx_ = Context::Background();
  std::string dir_;
  int null_fd_ = -1;
  std::optional<zlog::Logger> logger_;
  std::unique_ptr<ScheduleUsecase> uc_;
};

// The path's space and '?' come through unescaped inside the data source.
TEST_F(UseCaseTest, StartUpIsLoggedAndTheDataSourceKeepsThePathAsGiven) {
  EXPECT_THAT(LogHolding("数据库初始化成功"), HasSubstr("数据库初始化成功，已创建必要的表结构"));
  EXPECT_EQ(DataSourceFor("/a b/x?.db"),
            "file:/a b/x?.db?cache=shared&_pragma=foreign_keys(1)&_pragma=journal_mode(WAL)"
            "&_pragma=synchronous(NORMAL)&_pragma=busy_timeout(10000)");
}

// Creating tables in a directory that does not exist fails. The log is checked for an error-level
// entry, and the directory must still be absent afterwards.
TEST_F(UseCaseTest, DatabaseInAMissingDirectoryGivesNoUseCase) {
  auto none = NewScheduleUseCase(dir_ + "/missing/lumora.db", *logger_);
  EXPECT_EQ(none, nullptr);
  const std::string log = LogHolding("无法创建数据库表");
  EXPECT_THAT(log, HasSubstr(R"("level":"error")"));
  EXPECT_THAT(log, HasSubstr(R"("message":"无法创建数据库表")"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
}

TEST_F(UseCaseTest, CreateStoresEveryFieldAndRefusesAnEmptyCreator) {
  auto refused = uc_->CreateSchedule(ctx_, Task("", false));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "creator is required");
  // A refused create leaves the store empty.
  EXPECT_EQ(uc_->GetAllSchedules(ctx_)->size(), 0u);

  // Values the store's defaults would change: disabled, no notification, not "on".
  Schedule s = Task(" ", true);
  s.Enabled = false;
  s.Operation = store::schedule::OperationReboot;
  // A repeated day and the out-of-range 9 are stored as given; this path does no checks on the
  // days.
  s.WeekDays = {6, 6, 9};
  auto created = uc_->CreateSchedule(ctx_, s);
  ASSERT_TRUE(created.ok()) << created.error().message();
  // The store drew a new id, since Task leaves it unset.
  EXPECT_FALSE(created->ID.IsZero());
  auto stored = uc_->GetSchedule(ctx_, created->ID);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->Name, "起床");
  EXPECT_EQ(stored->Creator, " ");
  EXPECT_EQ(stored->WeekDays, (std::vector<std::int64_t>{6, 6, 9}));
  EXPECT_EQ(stored->Hour, 7);
  EXPECT_EQ(stored->Minute, 30);
  EXPECT_EQ(stored->Operation, store::schedule::OperationReboot);
  EXPECT_FALSE(stored->Enabled);
  EXPECT_TRUE(stored->AllowEditByOthers);
  EXPECT_FALSE(stored->NotifyViaServerChan);
}

// a1, b1 and a2 are made in that order; the index checks rely on the store returning rows in
// creation order.
TEST_F(UseCaseTest, ListsByCreatorExactlyAndAllInStoreOrder) {
  const Schedule a1 = Created("alice", false);
  const Schedule b1 = Created("bob", true);
  const Schedule a2 = Created("alice", true);
  auto mine = uc_->GetSchedulesByCreator(ctx_, "alice");
  ASSERT_TRUE(mine.ok());
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].ID, a1.ID);
  EXPECT_EQ((*mine)[1].ID, a2.ID);
  // Matching is exact. A different case, a trailing space, an unknown user and the empty string
  // all give an empty list, not an error.
  for (const char* nobody : {"Alice", "alice ", "carol", ""}) {
    auto none = uc_->GetSchedulesByCreator(ctx_, nobody);
    ASSERT_TRUE(none.ok()) << nobody;
    EXPECT_TRUE(none->empty()) << nobody;
  }
  auto all = uc_->GetAllSchedules(ctx_);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  // Bob's task sits between alice's two in the full list.
  EXPECT_EQ((*all)[1].ID, b1.ID);
}

// Who may edit and delete: {creator, another user} x stored flag x {update, delete}.
TEST_F(UseCaseTest, OwnershipRules) {
  struct Case {
    const char* user;
    bool allow_edit;
    bool del;
    const char* error;  // nullptr: allowed
  };
  const Case cases[] = {
      {"alice", false, false, nullptr},
      {"alice", true, false, nullptr},
      {"bob", true, false, nullptr},
      {"bob", false, false, "you don't have permission to edit this schedule"},
      {"alice", false, true, nullptr},
      {"alice", true, true, nullptr},
      {"bob", true, true, "only the creator can delete this schedule"},
      {"bob", false, true, "only the creator can delete this schedule"},
  };
  // Each case stores a new task for alice, so one case's update or delete cannot affect the next.
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.user) + (k.allow_edit ? " shared " : " private ") +
                 (k.del ? "delete" : "update"));
    const Schedule stored = Created("alice", k.allow_edit);
    // The change names bob as creator. The name check after an allowed update shows the stored
    // creator stays alice.
    Schedule change = Task("bob", k.allow_edit);
    change.ID = stored.ID;
    change.Name = "改了";
    // For an update, the result's error() is taken; an allowed update must give an empty error.
    Error err = k.del ? uc_->DeleteSchedule(ctx_, k.user, stored.ID)
                      : uc_->UpdateSchedule(ctx_, change, k.user).error();
    auto after = uc_->GetSchedule(ctx_, stored.ID);
    // A refused call leaves the stored name "起床" unchanged. For bob, shared, delete, the flag
    // being true does not help.
    if (k.error) {
      EXPECT_EQ(err.message(), k.error);
      ASSERT_TRUE(after.ok());
      EXPECT_EQ(after->Name, "起床");
    } else if (k.del) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(store::IsNotFound(after.error()));
    } else {
      EXPECT_FALSE(err) << err.message();
      ASSERT_TRUE(after.ok());
      EXPECT_EQ(after->Name, "改了");
      EXPECT_EQ(after->Creator, "alice");
    }
  }
}

// Bob may change every field of a shared task, but his false flag and his creator name are both
// ignored.
TEST_F(UseCaseTest, AnotherUserChangesEveryFieldButTheFlagAndTheCreatorMayChangeTheFlag) {
  const Schedule stored = Created("alice", true);
  Schedule change;
  change.ID = stored.ID;
  change.Name = "晚安";
  change.Creator = "bob";
  change.WeekDays = {0};
  change.Hour = 23;
  change.Minute = 59;
  change.Operation = store::schedule::OperationOff;
  change.Enabled = false;
  change.AllowEditByOthers = false;
  change.NotifyViaServerChan = true;
  auto updated = uc_->UpdateSchedule(ctx_, change, "bob");
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(updated->Name, "晚安");
  EXPECT_EQ(updated->Creator, "alice");
  EXPECT_EQ(updated->WeekDays, std::vector<std::int64_t>{0});
  EXPECT_EQ(updated->Hour, 23);
  EXPECT_EQ(updated->Minute, 59);
  EXPECT_EQ(updated->Operation, store::schedule::OperationOff);
  EXPECT_FALSE(updated->Enabled);
  EXPECT_TRUE(updated->AllowEditByOthers);
  EXPECT_TRUE(updated->NotifyViaServerChan);
  // Re-reading confirms the stored flag, not just the returned copy.
  auto read = uc_->GetSchedule(ctx_, stored.ID);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->AllowEditByOthers);

  // The creator switches sharing off (and an empty list replaces the days); then bob may not.
  change.WeekDays.clear();
  // The same change made by alice takes effect: the flag turns false and the empty day list
  // replaces {0}.
  updated = uc_->UpdateSchedule(ctx_, change, "alice");
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_FALSE(updated->AllowEditByOthers);
  EXPECT_TRUE(updated->WeekDays.empty());
  // With the flag now false, the identical change from bob is refused.
  EXPECT_EQ(uc_->UpdateSchedule(ctx_, change, "bob").error().message(),
            "you don't have permission to edit this schedule");
}

// A random id matches no task. Both calls return GetSchedule's wrapped error, which still counts
// as not-found.
TEST_F(UseCaseTest, MissingTaskIsTheReadError) {
  Schedule change = Task("alice", false);
  change.ID = Uuid::NewRandom().value();
  const Error update = uc_->UpdateSchedule(ctx_, change, "alice").error();
  const Error del = uc_->DeleteSchedule(ctx_, "alice", change.ID);
  for (const Error& err : {update, del}) {
    EXPECT_EQ(err.message(), "failed to get schedule: ent: schedule not found");
    EXPECT_TRUE(store::IsNotFound(err));
  }
}

TEST_F(UseCaseTest, SettingsSaveCreatesOnceThenUpdatesThatRow) {
  ServerChanConfig c;
  // The given id is ignored; the row gets an id from the store.
  c.ID = 42;  // not used
  c.SendKey = "SCT1";
  c.Enabled = true;
  ASSERT_FALSE(uc_->SaveServerChanConfig(ctx_, c));
  auto first = uc_->GetClient().ServerChanConfig.Query().First(ctx_);
  ASSERT_TRUE(first.ok());
  EXPECT_NE(first->ID, 42);
  // Empty templates are stored empty: the column defaults do not apply.
  EXPECT_EQ(first->OnTemplate, "");
  EXPECT_EQ(first->OffTemplate, "");

  c.SendKey = "SCT2";
  c.OnTemplate = "{{.Name}} on";
  c.Enabled = false;
  // The second save updates the existing row. The third, with identical values, still succeeds and
  // still leaves one row.
  ASSERT_FALSE(uc_->SaveServerChanConfig(ctx_, c));
  ASSERT_FALSE(uc_->SaveServerChanConfig(ctx_, c));
  EXPECT_EQ(SettingsRows(), 1);
  auto now = uc_->GetClient().ServerChanConfig.Query().First(ctx_);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->ID, first->ID);
  EXPECT_EQ(now->SendKey, "SCT2");
  EXPECT_EQ(now->OnTemplate, "{{.Name}} on");
  EXPECT_FALSE(now->Enabled);
}

// Sixteen threads spin until all are ready, then save at once on an empty table. The use case's
// lock has to turn one save into the create and the rest into updates.
TEST_F(UseCaseTest, ConcurrentSettingsSavesOnAnEmptyTableLeaveOneRow) {
  constexpr int kThreads = 16;
  std::atomic<int> ready{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ServerChanConfig c;
      c.SendKey = "SCT" + std::to_string(i);
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      if (uc_->SaveServerChanConfig(ctx_, c)) failed.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(SettingsRows(), 1);
}

TEST_F(UseCaseTest, AFailedSettingsReadOtherThanNoRowWritesNothing) {
  std::atomic<bool> fail{false};
  // While fail is set, every query through the client fails. SettingsRows runs only with fail
  // cleared.
  uc_->GetClient().Intercept({store::TraverseFunc([&](const Context&, store::QueryBase&) {
    return fail ? Error("disk I/O error") : Error();
  })});
  ServerChanConfig c;
  c.SendKey = "SCT1";
  fail = true;
  // A read failure other than "no row" gives the wrapped error, and no row is created.
  EXPECT_EQ(uc_->SaveServerChanConfig(ctx_, c).message(),
            "failed to get serverchan config: disk I/O error");
  fail = false;
  EXPECT_EQ(SettingsRows(), 0);

  ASSERT_FALSE(uc_->SaveServerChanConfig(ctx_, c));
  c.SendKey = "SCT2";
  fail = true;
  // With a row present, a failed read still returns an error, and the stored SCT1 is kept.
  EXPECT_TRUE(uc_->SaveServerChanConfig(ctx_, c));
  fail = false;
  EXPECT_EQ(SettingsRows(), 1);
  EXPECT_EQ(uc_->GetClient().ServerChanConfig.Query().First(ctx_)->SendKey, "SCT1");
}

}  // namespace
}  // namespace lumora::biz
