// One client shared by many threads over one file, as the request tasks and the checker share
// it: mixed writes of rows each thread owns, and a reader walking the whole table meanwhile.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/store/files.h"

namespace lumora::store::files {
namespace {

class Concurrency : public FilesTest {};

TEST_F(Concurrency, MixedWritersAndAReaderLoseAndDoubleNothing) {
  constexpr int kWriters = 8, kSteps = 120;
  Client store = OpenStore();
  std::mutex mu;
  std::vector<std::string> errors;
  auto fail = [&](const std::string& what, const Error& err) {
    std::lock_guard lock(mu);
    errors.push_back(what + ": " + err.message());
  };
  // What each writer left: its live rows, by id, with the hour it set last.
  std::vector<std::map<std::string, std::int64_t>> expected(kWriters);

  std::atomic<int> running{kWriters};
  std::atomic<int> snapshots{0};
  std::thread reader([&] {
    do {
      auto all = store.Schedule.Query().All(ctx_);
      if (!all.ok()) {
        fail("All", all.error());
        return;
      }
      std::set<std::string> ids;
      for (const auto& s : *all)
        if (!ids.insert(s.ID.String()).second) fail("All", Error("row twice: " + s.ID.String()));
      ++snapshots;
    } while (running.load() > 0);
  });

  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      auto& mine = expected[t];
      const std::string creator = "w" + std::to_string(t);
      for (int i = 0; i < kSteps; ++i) {
        // Creates outnumber deletes, so every kind of step has rows to work on.
        const int kind = mine.empty() ? 0 : i % 5;
        const std::string id = mine.empty() ? "" : std::next(mine.begin(), i % mine.size())->first;
        if (kind <= 1) {
          auto made = Task(store.Schedule, creator + "-" + std::to_string(i), i % 24)
                          .SetCreator(creator)
                          .Save(ctx_);
          if (!made.ok()) return fail("create", made.error());
          mine[made->ID.String()] = i % 24;
        } else if (kind == 2) {
          auto got = store.Schedule.Get(ctx_, Uuid::Parse(id).value());
          if (!got.ok()) return fail("get", got.error());
          if (got->Hour != mine[id] || got->Creator != creator)
            return fail("get", Error("read back other values for " + id));
        } else if (kind == 3) {
          auto upd = store.Schedule.UpdateOneID(Uuid::Parse(id).value()).SetHour(i % 24).Save(ctx_);
          if (!upd.ok()) return fail("update", upd.error());
          if (upd->Hour != i % 24) return fail("update", Error("read-back shows old hour"));
          mine[id] = i % 24;
        } else {
          Error err = store.Schedule.DeleteOneID(Uuid::Parse(id).value()).Exec(ctx_);
          if (err) return fail("delete", err);
          mine.erase(id);
        }
      }
      --running;
    });
  }
  for (auto& w : writers) w.join();
  running = 0;
  reader.join();
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_GT(snapshots.load(), 0);

  std::map<std::string, std::int64_t> want, got;
  for (const auto& m : expected) want.insert(m.begin(), m.end());
  auto all = store.Schedule.Query().All(ctx_);
  ASSERT_TRUE(all.ok()) << all.error().message();
  for (const auto& s : *all) got[s.ID.String()] = s.Hour;
  EXPECT_EQ(got.size(), all->size()) << "no row twice";
  EXPECT_EQ(got, want);
  EXPECT_EQ(store.Schedule.Query().CountX(ctx_), static_cast<std::int64_t>(want.size()));
}

}  // namespace
}  // namespace lumora::store::files
