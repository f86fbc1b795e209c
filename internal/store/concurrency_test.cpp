// The one client shared by several threads, as the checker and the request tasks share it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/store/store_test_util.h"

namespace lumora::store {
namespace {

class Concurrency : public testing::StoreTest {};

// Four threads run 20 rounds each, and every round creates a row, queries by the thread's own
// creator and adds 1 to the hour. Each step runs only if the one before succeeded. Failures are
// counted and each thread keeps its last message. Afterwards the table must hold exactly 4 × 20 =
// 80 rows.
TEST_F(Concurrency, MixedReadsAndWritesLoseNothingAndNeverSeeALockedTable) {
  constexpr int kThreads = 4, kEach = 20;
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto made = client()
                        .Schedule.Create()
                        .SetName("t" + std::to_string(t))
                        .SetCreator("u" + std::to_string(t))
                        .SetWeekDays({i % 7})
                        .SetHour(i)
                        .SetMinute(t)
                        .SetAllowEditByOthers(false)
                        .Save(ctx_);
        Error err = made.error();
        if (!err)
          err = client()
                    .Schedule.Query()
                    .Where(schedule::Creator("u" + std::to_string(t)))
                    .All(ctx_)
                    .error();
        // made->ID is read only when err is empty, which means the create succeeded.
        if (!err) err = client().Schedule.UpdateOneID(made->ID).AddHour(1).Save(ctx_).error();
        if (err) {
          ++failures;
          errors[t] = err.message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The four per-thread messages are printed so a failure shows which thread failed and why.
  EXPECT_EQ(failures.load(), 0) << errors[0] << errors[1] << errors[2] << errors[3];
  EXPECT_EQ(client().Schedule.Query().Count(ctx_).value(), kThreads * kEach);
}

// Two writers each set OnTemplate and OffTemplate to the same value 50 times, while a reader keeps
// reading the row. Unequal templates in a read would mean the reader saw half of an update. The
// final value is the last write of whichever writer finished last: "a49" or "b49".
TEST_F(Concurrency, TwoWritersOfOneRowBothSucceedAndReadersSeeWholeRows) {
  auto made = client()
                  .ServerChanConfig.Create()
                  .SetSendKey("k")
                  .SetOnTemplate("a0")
                  .SetOffTemplate("a0")
                  .Save(ctx_);
  ASSERT_TRUE(made.ok());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, failures{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = client().ServerChanConfig.Query().First(ctx_);
      if (!r.ok()) {
        ++failures;
      } else if (r->OnTemplate != r->OffTemplate) {
        ++torn;
      }
    }
  });
  auto writer = [&](std::string who) {
    for (int i = 0; i < 50; ++i) {
      const std::string v = who + std::to_string(i);
      if (client()
              .ServerChanConfig.UpdateOneID(made->ID)
              .SetOnTemplate(v)
              .SetOffTemplate(v)
              .Save(ctx_)
              .error())
        ++failures;
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  // stop is set only after both writers have joined, so the reader runs for the whole time the
  // writers are writing.
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  auto last = client().ServerChanConfig.Get(ctx_, made->ID);
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(last->OnTemplate == "a49" || last->OnTemplate == "b49") << last->OnTemplate;
}

}  // namespace
}  // namespace lumora::store
