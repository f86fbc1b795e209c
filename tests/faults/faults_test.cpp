// The service over its database file under faults, through the task API of the service's own
// start-up in a process of its own: another process holding the write lock past the busy
// timeout, a file that is no database at start, a full disk, and a kill during a burst of
// writes.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/store/client.h"
#include "tests/faults/service_process.h"

namespace lumora::faults {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kUseCaseMissing = "定时任务服务未初始化";

// The eight keys the page sends for a task.
json Task(const std::string& name, int hour, int minute, std::vector<int> days, bool allow_edit) {
  return {{"name", name},
          {"hour", hour},
          {"minute", minute},
          {"repeatDays", days},
          {"allowEdit", allow_edit},
          {"enabled", hour % 2 == 0},
          {"notifyViaServerChan", minute % 2 == 0},
          {"operation", minute % 3 == 0 ? "off" : "on"}};
}

// What a reply says of a task's stored values (the keys a save writes), for comparisons.
json Stored(const json& task) {
  json out = json::object();
  for (const char* key : {"name", "hour", "minute", "repeatDays", "allowEdit", "enabled",
                          "notifyViaServerChan", "operation"})
    out[key] = task.value(key, json());
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// PRAGMA integrity_check of a database file, on a connection of its own.
std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        result += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  if (result.empty()) result = sqlite3_errmsg(db);
  sqlite3_close(db);
  return result;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "faults-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    db_ = dir_ + "/lumora.db";
    logs_ = dir_ + "/logs";
    output_ = dir_ + "/service.out";
  }
  void TearDown() override {
    service_.reset();
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }

  void StartService() {
    auto s = ServiceProcess::Start(db_, logs_, output_);
    ASSERT_TRUE(s.ok()) << s.error().message() << "\n" << ReadFile(output_);
    service_ = std::move(s).value();
  }
  Reply Call(std::string_view method, std::string_view target, const std::string& user,
             const json& body = nullptr) {
    auto r = service_->Request(method, target, user, body.is_null() ? "" : body.dump());
    EXPECT_TRUE(r.ok()) << method << " " << target << ": " << r.error().message();
    return r.ok() ? *r : Reply{};
  }
  // The tasks user sees, by id.
  std::map<std::string, json> Listed(const std::string& user) {
    std::map<std::string, json> out;
    Reply r = Call("GET", "/api/schedules", user);
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& t : r.json())
      if (t.value("creatorId", "") == user) out[t.value("id", "")] = t;
    return out;
  }

  std::string dir_, db_, logs_, output_, mounted_;
  std::unique_ptr<ServiceProcess> service_;
};

// Another process holds the write lock longer than the busy timeout (10 s): every save answers
// 500 with the store's text once the timeout has passed, reads go on meanwhile, nothing is
// half-written, and the first save after the lock is released succeeds.
TEST_F(Faults, AWriteLockHeldPastTheBusyTimeoutFailsTheSavesAndNothingElse) {
  StartService();
  Reply kept = Call("POST", "/api/schedules", "alice", Task("kept", 6, 30, {1, 3}, false));
  ASSERT_EQ(kept.status, 201) << kept.body;
  const std::string id = kept.json().value("id", "");

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  // The three saves wait out the timeout side by side.
  Reply created, updated, deleted;
  std::thread create(
      [&] { created = Call("POST", "/api/schedules", "alice", Task("lost", 7, 0, {2}, false)); });
  std::thread update([&] {
    updated = Call("PUT", "/api/schedules/" + id, "alice", Task("changed", 8, 1, {4}, true));
  });
  std::thread remove([&] { deleted = Call("DELETE", "/api/schedules/" + id, "alice"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto during = Listed("alice");  // a read does not wait for the writer
  create.join();
  update.join();
  remove.join();
  EXPECT_EQ(during.size(), 1u);

  const struct {
    const Reply& reply;
    const char* label;
  } saves[] = {
      {created, "创建任务失败: "}, {updated, "更新任务失败: "}, {deleted, "删除任务失败: "}};
  for (const auto& s : saves) {
    EXPECT_EQ(s.reply.status, 500) << s.reply.body;
    const std::string text = s.reply.json().value("error", "");
    EXPECT_EQ(text.rfind(s.label, 0), 0u) << text;
    EXPECT_NE(text.find("database is locked"), std::string::npos) << text;
  }

  ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);

  auto after = Listed("alice");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(Stored(after[id]), Stored(kept.json()));
  EXPECT_EQ(Call("POST", "/api/schedules", "alice", Task("next", 9, 2, {5}, false)).status, 201);
  Reply edited = Call("PUT", "/api/schedules/" + id, "alice", Task("changed", 8, 1, {4}, true));
  EXPECT_EQ(edited.status, 200) << edited.body;
}

// A database file that is not one at start: the use case is not made ("无法创建数据库表" with
// its cause in the log), the service serves, the task routes answer 500 with the missing-use-case
// text, and the file is left as it was.
TEST_F(Faults, ACorruptDatabaseFileAtStartLeavesTheServiceWithoutTasks) {
  // A real database file to truncate: the store's tables with a few rows, checkpointed.
  std::string whole;
  {
    auto c = store::Open("sqlite3", "file:" + dir_ + "/whole.db?_pragma=foreign_keys(1)");
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c->Schema.Create(Context::Background()));
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(c->Schedule.Create()
                      .SetName(std::string(200, 'x'))
                      .SetCreator("alice")
                      .SetWeekDays({1})
                      .SetHour(1)
                      .SetMinute(i)
                      .SetAllowEditByOthers(false)
                      .Save(Context::Background())
                      .ok());
    ASSERT_FALSE(c->Close());
    whole = ReadFile(dir_ + "/whole.db");
    ASSERT_GT(whole.size(), 8192u);
  }
  std::string random(8192, '\0');
  std::mt19937 gen(17);
  for (char& ch : random) ch = static_cast<char>(gen());

  const struct {
    const char* what;
    std::optional<std::string> bytes;  // none: a directory
  } cases[] = {
      {"random bytes", random},
      {"a database truncated to its first page", whole.substr(0, 4096)},
      {"a directory", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(db_);
    fs::remove_all(logs_);
    if (c.bytes) {
      std::ofstream(db_, std::ios::binary) << *c.bytes;
    } else {
      fs::create_directory(db_);
    }
    StartService();
    for (const char* method : {"GET", "POST"}) {
      Reply r = Call(method, "/api/schedules", "alice",
                     std::string(method) == "POST" ? Task("t", 1, 2, {1}, false) : json());
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_EQ(r.json(), (json{{"error", kUseCaseMissing}})) << r.body;
    }
    service_->Kill(SIGKILL);
    const auto entries = LogEntries(logs_ + "/app.log", "无法创建数据库表");
    ASSERT_EQ(entries.size(), 1u) << ReadFile(logs_ + "/app.log");
    EXPECT_EQ(entries[0].value("level", ""), "error");
    EXPECT_FALSE(entries[0].value("error", "").empty()) << entries[0].dump();
    std::printf("%s: %s\n", c.what, entries[0].value("error", "").c_str());
    if (c.bytes) {
      EXPECT_EQ(ReadFile(db_), *c.bytes) << "the file is left as it was";
    } else {
      EXPECT_TRUE(fs::is_directory(db_));
      EXPECT_TRUE(fs::is_empty(db_));
    }
  }
}

// The disk fills while tasks are saved (a small tmpfs holds the database): the failing save
// answers 500, every task answered 201 before reads back whole, and saving works again once
// there is space.
TEST_F(Faults, AFullDiskFailsTheSaveKeepsEveryAnsweredTaskAndSavingResumes) {
  const std::string disk = dir_ + "/disk";
  fs::create_directory(disk);
  if (mount("lumora-faults", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                 << "); the full-disk test needs the right to mount";
  mounted_ = disk;
  db_ = disk + "/lumora.db";
  StartService();

  std::map<std::string, json> answered;
  auto save = [&](int i) {
    return Call(
        "POST", "/api/schedules", "alice",
        Task("task " + std::to_string(i) + std::string(100, '.'), i % 24, i % 60, {i % 7}, false));
  };
  for (int i = 0; i < 3; ++i) {
    Reply r = save(i);
    ASSERT_EQ(r.status, 201) << r.body;
    answered[r.json().value("id", "")] = r.json();
  }

  // Fill what is left but a little, then save until the disk is full.
  const std::string filler = disk + "/filler";
  {
    struct statvfs st {};
    ASSERT_EQ(statvfs(disk.c_str(), &st), 0);
    const size_t free_bytes = st.f_bavail * st.f_frsize;
    const size_t headroom = 64 * 1024;
    ASSERT_GT(free_bytes, headroom);
    std::ofstream(filler, std::ios::binary) << std::string(free_bytes - headroom, 'f');
  }
  Reply failed;
  for (int i = 3; i < 500; ++i) {
    Reply r = save(i);
    if (r.status != 201) {
      failed = r;
      break;
    }
    answered[r.json().value("id", "")] = r.json();
  }
  EXPECT_EQ(failed.status, 500) << failed.body;
  const std::string text = failed.json().value("error", "");
  EXPECT_EQ(text.rfind("创建任务失败: ", 0), 0u) << text;
  EXPECT_NE(text.find("full"), std::string::npos) << text;

  auto listed = Listed("alice");
  EXPECT_EQ(listed.size(), answered.size());
  for (const auto& [id, task] : answered) {
    ASSERT_TRUE(listed.count(id)) << id;
    EXPECT_EQ(Stored(listed[id]), Stored(task));
  }

  fs::remove(filler);
  Reply again = save(1000);
  EXPECT_EQ(again.status, 201) << again.body;
  Reply edited = Call("PUT", "/api/schedules/" + answered.begin()->first, "alice",
                      Task("edited", 3, 4, {6}, true));
  EXPECT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(Listed("alice").size(), answered.size() + 1);
  service_->Kill(SIGKILL);
  EXPECT_EQ(IntegrityCheck(db_), "ok");
}

// SIGKILL during a burst of concurrent creates and edits: after a restart every task that got
// its 201 or 200 is there with the values of its last answer (or of the one request that was
// still unanswered), no task is half-written, and the file passes integrity_check.
TEST_F(Faults, AKillDuringABurstOfSavesLosesNoAnsweredTask) {
  constexpr int kWriters = 6;
  // What each writer knows: the last answered values per task, and its request in flight.
  struct Writer {
    std::string user;
    std::map<std::string, json> answered;
    std::optional<json> in_flight;  // the body of the unanswered request
    std::string in_flight_id;       // its task for an edit; empty for a create
  };
  std::vector<Writer> writers(kWriters);
  for (int w = 0; w < kWriters; ++w) writers[w].user = "user" + std::to_string(w);

  std::mt19937 gen(12345);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StartService();
    std::atomic<bool> stop = false;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w, seed = gen()] {
        Writer& me = writers[w];
        std::mt19937 rnd(seed);
        for (int n = 0; !stop && n < 10000; ++n) {
          const bool edit = !me.answered.empty() && rnd() % 3 != 0;
          std::string id;
          if (edit) {
            auto it = me.answered.begin();
            std::advance(it, rnd() % me.answered.size());
            id = it->first;
          }
          const int v = static_cast<int>(rnd() % 100000);
          me.in_flight = Task(me.user + " v" + std::to_string(v), v % 24, v % 60,
                              {v % 7, (v / 7) % 7}, v % 2 == 0);
          me.in_flight_id = id;
          auto r =
              edit ? service_->Request("PUT", "/api/schedules/" + id, me.user, me.in_flight->dump())
                   : service_->Request("POST", "/api/schedules", me.user, me.in_flight->dump());
          if (!r.ok()) return;  // killed: the request stays in flight
          const json reply = r->json();
          if (r->status != (edit ? 200 : 201)) {
            ADD_FAILURE() << r->status << " " << r->body;
            return;
          }
          me.answered[reply.value("id", "")] = reply;
          me.in_flight.reset();
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + gen() % 900));
    service_->Kill(SIGKILL);
    stop = true;
    for (auto& t : threads) t.join();
    service_.reset();
    size_t total = 0;
    for (const auto& w : writers) total += w.answered.size();
    std::printf("round %d: %zu tasks answered before the kill\n", round, total);

    EXPECT_EQ(IntegrityCheck(db_), "ok");
    StartService();
    for (Writer& w : writers) {
      auto listed = Listed(w.user);
      bool extra_seen = false;
      for (auto& [id, task] : listed) {
        const json values = Stored(task);
        const bool pending = w.in_flight && Stored(*w.in_flight) == values;
        if (w.answered.count(id)) {
          // The last answer, or the unanswered edit of this very task.
          if (Stored(w.answered[id]) != values) {
            EXPECT_TRUE(pending && w.in_flight_id == id) << w.user << " " << task.dump();
          }
        } else {
          // Only the unanswered create may have made a task nobody heard of.
          EXPECT_TRUE(pending && w.in_flight_id.empty() && !extra_seen)
              << w.user << " " << task.dump();
          extra_seen = true;
        }
        w.answered[id] = task;  // what the next round starts from
      }
      for (const auto& [id, task] : w.answered)
        EXPECT_TRUE(listed.count(id)) << w.user << " lost " << task.dump();
      w.in_flight.reset();
    }
    service_.reset();
  }
}

}  // namespace
}  // namespace lumora::faults
