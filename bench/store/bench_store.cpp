// The store against hand-written sqlite3 statements (prepared once, the same SQL and binding)
// on the same file settings: create, get by id, all over 100 and 1000 rows, update-one with
// its read-back, delete-one. Prints each ratio of rates store/raw.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/store/client.h"

namespace lumora::store {
namespace {

// One context, made once and passed to every store call, both in setup and inside the timed loops.
const Context kCtx = Context::Background();

// Each call makes a new directory, so every benchmark starts on an empty database file of its own.
// mkdtemp replaces the XXXXXX inside tmpl itself, which is why tmpl is the path returned; a
// failure aborts the whole run.
std::string TempFile() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl + "/lumora.db";
}

std::string DataSource(const std::string& path) {
  return "file:" + path +
         "?cache=shared&_pragma=foreign_keys(1)&_pragma=journal_mode(WAL)&_pragma=synchronous("
         "NORMAL)&_pragma=busy_timeout(10000)";
}

// Aborts when opening fails or Schema.Create returns an error, so no benchmark ever runs without
// its table.
Client OpenStore(const std::string& path) {
  auto c = Open("sqlite3", DataSource(path));
  if (!c.ok() || c->Schema.Create(kCtx)) std::abort();
  return std::move(c).value();
}

// Only the name varies with i ("task 0", "task 1", ...). The other fields match the values
// RawInsert binds: days 1, 3, 5, at 7:30, operation on, enabled. The caller still has to call
// Save.
ScheduleCreate Task(const Client& c, int i) {
  auto b = c.Schedule.Create();
  b.SetName("task " + std::to_string(i))
      .SetCreator("alice")
      .SetWeekDays({1, 3, 5})
      .SetHour(7)
      .SetMinute(30)
      .SetOperation(schedule::OperationOn)
      .SetEnabled(true)
      .SetAllowEditByOthers(false)
      .SetNotifyViaServerChan(false);
  return b;
}

// The hand-written side: one connection, the store's pragmas, statements prepared once.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr))
      std::abort();
    Exec("PRAGMA busy_timeout(10000)");
    Exec("PRAGMA foreign_keys(1)");
    Exec("PRAGMA journal_mode(WAL)");
    Exec("PRAGMA synchronous(NORMAL)");
  }
  ~Raw() {
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  // Statements are cached by their SQL text: the first use prepares one, and every use resets it
  // and clears its bindings, so it starts again at its first row with all parameters NULL. The
  // pointer stays owned by stmts_ and is finalized only in the destructor.
  sqlite3_stmt* Stmt(const std::string& sql) {
    auto& st = stmts_[sql];
    if (!st && sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) std::abort();
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return st;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as "task " +
  // std::to_string(i) may die right after the bind.
  void Text(sqlite3_stmt* st, int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // Only for statements that return no rows (INSERT, UPDATE, DELETE, BEGIN, COMMIT): a returned
  // row counts as failure and aborts.
  void Step(sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
  }
  // Reads a row into a record, as a reader would.
  static Schedule Read(sqlite3_stmt* st) {
    // The column indexes follow kColumns: 0 is uuid, 1 name, 2 creator, 3 week_days, and so on up
    // to 9, notify_via_server_chan.
    Schedule s;
    s.ID = Uuid::Parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))).value();
    s.Name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    s.Creator = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    // The week days are read as a blob of the bytes WeekDaysJson produced in RawInsert, and parsed
    // back.
    auto days = ParseWeekDays(std::string_view(static_cast<const char*>(sqlite3_column_blob(st, 3)),
                                               sqlite3_column_bytes(st, 3)));
    s.WeekDays = days.value();
    s.Hour = sqlite3_column_int64(st, 4);
    s.Minute = sqlite3_column_int64(st, 5);
    s.Operation = schedule::Operation(reinterpret_cast<const char*>(sqlite3_column_text(st, 6)));
    s.Enabled = sqlite3_column_int64(st, 7) != 0;
    s.AllowEditByOthers = sqlite3_column_int64(st, 8) != 0;
    s.NotifyViaServerChan = sqlite3_column_int64(st, 9) != 0;
    return s;
  }

 private:
  sqlite3* db_ = nullptr;
  // Keyed by SQL text, so each distinct string is prepared once per Raw.
  std::map<std::string, sqlite3_stmt*> stmts_;
};

// The uuid is the tenth parameter, after the nine fields; RawInsert binds by these positions.
const char* kInsert =
    "INSERT INTO `schedules` (`name`, `creator`, `week_days`, `hour`, `minute`, `operation`, "
    "`enabled`, `allow_edit_by_others`, `notify_via_server_chan`, `uuid`) VALUES (?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?)";
// Callers append their own WHERE clause; Read depends on this column order.
const char* kColumns =
    "SELECT `schedules`.`uuid`, `schedules`.`name`, `schedules`.`creator`, "
    "`schedules`.`week_days`, `schedules`.`hour`, `schedules`.`minute`, `schedules`.`operation`, "
    "`schedules`.`enabled`, `schedules`.`allow_edit_by_others`, "
    "`schedules`.`notify_via_server_chan` FROM `schedules`";

Uuid RawInsert(Raw& raw, int i) {
  // The id comes from schedule::DefaultID when that function is set, otherwise from a random UUID.
  // It is returned so the get, update and delete cases can find the row.
  const Uuid id = schedule::DefaultID ? schedule::DefaultID() : Uuid::NewRandom().value();
  sqlite3_stmt* st = raw.Stmt(kInsert);
  raw.Text(st, 1, "task " + std::to_string(i));
  raw.Text(st, 2, "alice");
  const std::string days = WeekDaysJson({1, 3, 5});
  sqlite3_bind_blob(st, 3, days.data(), static_cast<int>(days.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 4, 7);
  sqlite3_bind_int64(st, 5, 30);
  raw.Text(st, 6, "on");
  sqlite3_bind_int64(st, 7, 1);
  sqlite3_bind_int64(st, 8, 0);
  sqlite3_bind_int64(st, 9, 0);
  raw.Text(st, 10, id.String());
  raw.Step(st);
  return id;
}

void StoreCreate(benchmark::State& state) {
  Client c = OpenStore(TempFile());
  int i = 0;
  // A new row on each iteration; i grows, so no two rows share a name.
  for (auto _ : state) benchmark::DoNotOptimize(Task(c, i++).Save(kCtx).value());
}

void RawCreate(benchmark::State& state) {
  const std::string path = TempFile();
  // The store creates the schema and closes before Raw opens the file, so both sides work on the
  // same table definition.
  OpenStore(path).Close();
  Raw raw(path);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(RawInsert(raw, i++));
}

void StoreGet(benchmark::State& state) {
  Client c = OpenStore(TempFile());
  const Uuid id = Task(c, 0).Save(kCtx).value().ID;
  for (auto _ : state) benchmark::DoNotOptimize(c.Schedule.Get(kCtx, id).value());
}

void RawGet(benchmark::State& state) {
  const std::string path = TempFile();
  OpenStore(path).Close();
  Raw raw(path);
  const Uuid id = RawInsert(raw, 0);
  // With LIMIT 2, a second row with the same uuid would still be read and trip the size check
  // below; one row passes.
  const std::string sql = std::string(kColumns) + " WHERE `schedules`.`uuid` = ? LIMIT 2";
  for (auto _ : state) {
    sqlite3_stmt* st = raw.Stmt(sql);
    raw.Text(st, 1, id.String());
    std::vector<Schedule> found;
    while (sqlite3_step(st) == SQLITE_ROW) found.push_back(Raw::Read(st));
    if (found.size() != 1) std::abort();
    benchmark::DoNotOptimize(found);
  }
}

void StoreAll(benchmark::State& state) {
  Client c = OpenStore(TempFile());
  // range(0) rows, 100 or 1000. The items processed are rows read, so the reported rate is per
  // row.
  for (int i = 0; i < state.range(0); ++i) Task(c, i).Save(kCtx).value();
  for (auto _ : state) benchmark::DoNotOptimize(c.Schedule.Query().All(kCtx).value());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void RawAll(benchmark::State& state) {
  const std::string path = TempFile();
  OpenStore(path).Close();
  Raw raw(path);
  for (int i = 0; i < state.range(0); ++i) RawInsert(raw, i);
  for (auto _ : state) {
    sqlite3_stmt* st = raw.Stmt(kColumns);
    std::vector<Schedule> all;
    // Room for the rows it knows are there: grown by doubling instead, the freed buffers end
    // up at the heap's top, and glibc hands them back to the system after each run and faults
    // them in again in the next, which measures the allocator rather than the reading.
    all.reserve(state.range(0));
    while (sqlite3_step(st) == SQLITE_ROW) all.push_back(Raw::Read(st));
    benchmark::DoNotOptimize(all);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void StoreUpdateOne(benchmark::State& state) {
  Client c = OpenStore(TempFile());
  const Uuid id = Task(c, 0).Save(kCtx).value().ID;
  std::int64_t h = 0;
  // h % 24 keeps the hour in 0..23 while changing it on each iteration; for example h = 25 sets
  // hour 1.
  for (auto _ : state)
    benchmark::DoNotOptimize(
        c.Schedule.UpdateOneID(id).SetName("renamed").SetHour(h++ % 24).Save(kCtx).value());
}

void RawUpdateOne(benchmark::State& state) {
  const std::string path = TempFile();
  OpenStore(path).Close();
  Raw raw(path);
  const Uuid id = RawInsert(raw, 0);
  const std::string select = std::string(kColumns) + " WHERE `schedules`.`uuid` = ?";
  std::int64_t h = 0;
  for (auto _ : state) {
    // BEGIN and COMMIT put the update and its read-back in one transaction.
    raw.Step(raw.Stmt("BEGIN"));
    sqlite3_stmt* up =
        raw.Stmt("UPDATE `schedules` SET `name` = ?, `hour` = ? WHERE `schedules`.`uuid` = ?");
    raw.Text(up, 1, "renamed");
    sqlite3_bind_int64(up, 2, h++ % 24);
    raw.Text(up, 3, id.String());
    raw.Step(up);
    sqlite3_stmt* st = raw.Stmt(select);
    raw.Text(st, 1, id.String());
    if (sqlite3_step(st) != SQLITE_ROW) std::abort();
    benchmark::DoNotOptimize(Raw::Read(st));
    // Ends the SELECT after its single row, so the statement is not left mid-step when COMMIT
    // runs.
    sqlite3_reset(st);
    raw.Step(raw.Stmt("COMMIT"));
  }
}

// Deletes rows made beforehand in batches, outside the timing.
void StoreDeleteOne(benchmark::State& state) {
  Client c = OpenStore(TempFile());
  std::vector<Uuid> ids;
  for (auto _ : state) {
    // When the ids run out, 1000 rows are made with timing paused; for example, 2500 iterations
    // make three batches. Each iteration then deletes the newest remaining id.
    if (ids.empty()) {
      state.PauseTiming();
      for (int i = 0; i < 1000; ++i) ids.push_back(Task(c, i).Save(kCtx).value().ID);
      state.ResumeTiming();
    }
    if (c.Schedule.DeleteOneID(ids.back()).Exec(kCtx)) std::abort();
    ids.pop_back();
  }
}

void RawDeleteOne(benchmark::State& state) {
  const std::string path = TempFile();
  OpenStore(path).Close();
  Raw raw(path);
  std::vector<Uuid> ids;
  for (auto _ : state) {
    if (ids.empty()) {
      state.PauseTiming();
      // Same batching as the store side, through RawInsert.
      for (int i = 0; i < 1000; ++i) ids.push_back(RawInsert(raw, i));
      state.ResumeTiming();
    }
    sqlite3_stmt* st = raw.Stmt("DELETE FROM `schedules` WHERE `schedules`.`uuid` = ?");
    raw.Text(st, 1, ids.back().String());
    raw.Step(st);
    ids.pop_back();
  }
}

BENCHMARK(StoreCreate);
BENCHMARK(RawCreate);
BENCHMARK(StoreGet);
BENCHMARK(RawGet);
// Each All case runs at 100 and at 1000 rows, giving names such as StoreAll/100 that Print pairs
// with RawAll/100.
BENCHMARK(StoreAll)->Arg(100)->Arg(1000);
BENCHMARK(RawAll)->Arg(100)->Arg(1000);
BENCHMARK(StoreUpdateOne);
BENCHMARK(RawUpdateOne);
BENCHMARK(StoreDeleteOne);
BENCHMARK(RawDeleteOne);

// Records each run's time per iteration, for the ratios. With repetitions
// (--benchmark_repetitions=N, best with --benchmark_enable_random_interleaving=true on a shared
// machine) the median of a case's repetitions stands for it.
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Plain runs and the median aggregate are kept; mean, stddev and any other aggregate are
      // skipped.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      // A later run reported under the same name overwrites the time stored before it.
      times_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
  }
  // Whether every ratio met the limit.
  bool Print() const {
    bool met = true;
    std::printf("\nrate ratio store/raw (limit >= %.2f):\n", kLimit);
    for (const auto& [name, t] : times_) {
      // Pairs by name: "StoreAll/100" minus its five-letter prefix is "All/100", looked up as
      // "RawAll/100". A Store case with no Raw partner is skipped, and an empty map returns true.
      if (name.rfind("Store", 0) != 0) continue;
      auto raw = times_.find("Raw" + name.substr(5));
      if (raw == times_.end()) continue;
      // Raw time over store time equals store rate over raw rate; for example, raw 2.0 µs and
      // store 2.5 µs give 0.80, which is met.
      const double ratio = raw->second / t;
      met = met && ratio >= kLimit;
      std::printf("  %-22s %.2f %s\n", name.substr(5).c_str(), ratio,
                  ratio >= kLimit ? "met" : "MISSED");
    }
    return met;
  }
  static constexpr double kLimit = 0.70;

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace lumora::store

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  lumora::store::Ratios reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The exit code is 1 when any paired ratio falls below kLimit.
  const bool met = reporter.Print();
  benchmark::Shutdown();
  return met ? 0 : 1;
}
