#include "internal/pkg/http/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>

namespace lumora::http {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to a few seconds.
bool Eventually(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(TaskPool, TasksThatWaitTogetherNeverQueueBehindEachOther) {
  TaskPool pool;
  constexpr int kTasks = 64;
  // Every task waits until all of them run at once: one queued behind another would leave the
  // latch short for good.
  std::latch all_running(kTasks);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i)
    ASSERT_TRUE(pool.Run([&, released] {
      all_running.count_down();
      released.wait();
      ++done;
    }));
  EXPECT_TRUE(Eventually([&] { return all_running.try_wait(); }));
  EXPECT_EQ(pool.threads(), static_cast<size_t>(kTasks));
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return done == kTasks; }));
}

TEST(TaskPool, IdleThreadsAreReusedAndThenEnd) {
  TaskPool pool(200ms);
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 5; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(pool.Run([&] {
      {
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      ran.set_value();
    }));
    ran.get_future().wait();
    ASSERT_TRUE(Eventually([&] { return pool.idle_threads() == 1; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 0; }));

  // Work after the pool has shrunk to nothing starts a thread again.
  std::promise<void> again;
  ASSERT_TRUE(pool.Run([&] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(TaskPool, DestructionWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  std::promise<void> started;
  {
    TaskPool pool;
    ASSERT_TRUE(pool.Run([&] {
      started.set_value();
      std::this_thread::sleep_for(100ms);
      finished = true;
    }));
    started.get_future().wait();
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace lumora::http
