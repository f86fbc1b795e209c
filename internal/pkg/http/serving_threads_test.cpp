#include "internal/pkg/http/serving_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <latch>
#include <thread>

namespace lumora::http {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to a few seconds.
bool Eventually(const std::function<bool()>& cond) {
  // Five seconds is ample for any step here; checking every 2ms keeps the tests quick once the
  // condition holds.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A stand-in for the server's event loops: jobs per shard, each run by one of the threads that
// serve that shard.
class Loops {
 public:
  // threads_ is declared after mu_, shards_ and done_, so the lambdas it keeps, which reach those
  // members through this, find them already built; reordering the members would break this.
  Loops(size_t shards, std::chrono::milliseconds idle_time)
      : shards_(shards),
        threads_(
            {.shards = shards,
             .serve =
                 [this](size_t s) {
                   while (!done_) RunOne(s, 1s);
                 },
             .serve_once = [this](size_t s, std::chrono::milliseconds wait) { RunOne(s, wait); },
             .wake = [this](size_t s) { Post(s, [] {}); },
             .done = [this] { return done_.load(); }},
            idle_time) {}

  ~Loops() {
    Stop();
    // serving_ is joinable only if Start was called.
    if (serving_.joinable()) serving_.join();
  }

  void Start() {
    // Serve returns true only after every shard's thread was started and every thread has ended.
    serving_ = std::thread([this] { EXPECT_TRUE(threads_.Serve()); });
  }
  void Post(size_t shard, std::function<void()> job) {
    std::lock_guard lock(mu_);
    shards_[shard].jobs.push_back(std::move(job));
    shards_[shard].more.notify_one();
  }
  void Stop() {
    {
      // done_ is set under mu_, so a thread between its predicate check and its wait cannot miss
      // the notify. Stopping ServingThreads afterwards wakes parked threads, which its destructor
      // needs before it will return.
      std::lock_guard lock(mu_);
      done_ = true;
      for (auto& s : shards_) s.more.notify_all();
    }
    threads_.Stop();
  }
  ServingThreads& threads() { return threads_; }

 private:
  struct Shard {
    std::condition_variable more;
    std::deque<std::function<void()>> jobs;
  };

  // Returns false on timeout or once done. The job runs after the lock is dropped, so it may Post
  // (which takes mu_) or block without stalling the shard's other threads.
  bool RunOne(size_t shard, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    Shard& s = shards_[shard];
    if (!s.more.wait_for(lock, wait, [&] { return done_ || !s.jobs.empty(); }) || done_)
      return false;
    auto job = std::move(s.jobs.front());
    s.jobs.pop_front();
    lock.unlock();
    job();
    return true;
  }

  std::mutex mu_;
  std::vector<Shard> shards_;
  std::atomic<bool> done_{false};
  ServingThreads threads_;
  std::thread serving_;
};

// Trace: the first job's Hold finds 1 thread and 1 held, so a thread is added. Each later job, run
// by the thread that stood in, does the same, ending with 32 held plus one free: 33.
TEST(ServingThreads, RequestsThatWaitTogetherNeverHoldTheOthers) {
  Loops loops(1, 10s);
  loops.Start();
  // Every job waits until all of them run at once, each queued by the one before it from its
  // own thread: a job held behind another would leave the latch short for good.
  constexpr int kWaiting = 32;
  std::latch all_running(kWaiting);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  std::function<void(int)> job = [&](int left) {
    auto held = loops.threads().Hold(0);
    // ASSERT_TRUE only returns from the lambda, but a false Hold would also leave the latch short
    // and fail the test.
    ASSERT_TRUE(held);
    if (left > 1) loops.Post(0, [&job, left] { job(left - 1); });
    all_running.count_down();
    released.wait();
    ++done;
  };
  loops.Post(0, [&] { job(kWaiting); });
  EXPECT_TRUE(Eventually([&] { return all_running.try_wait(); }));
  // One thread beside them still serves whatever comes next.
  EXPECT_EQ(loops.threads().threads(), static_cast<size_t>(kWaiting + 1));
  std::promise<void> other;
  loops.Post(0, [&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return done == kWaiting; }));
}

TEST(ServingThreads, EveryShardHasAThreadOfItsOwn) {
  constexpr size_t kShards = 3;
  Loops loops(kShards, 10s);
  loops.Start();
  std::latch all_running(kShards);
  for (size_t s = 0; s < kShards; ++s)
    loops.Post(s, [&] {
      all_running.count_down();
      all_running.wait();
    });
  EXPECT_TRUE(Eventually([&] { return all_running.try_wait(); }));
  EXPECT_EQ(loops.threads().threads(), kShards);
}

// The second round shows that threads come back after ending, and the 100ms idle time lets the
// parked ones end within the test.
TEST(ServingThreads, ThreadsNoShardNeedsParkThenEndAndComeBackWithWork) {
  Loops loops(1, 100ms);
  loops.Start();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch holding(4);
    std::function<void(int)> job = [&](int left) {
      auto held = loops.threads().Hold(0);
      if (left > 1) loops.Post(0, [&job, left] { job(left - 1); });
      holding.count_down();
      released.wait();
    };
    loops.Post(0, [&] { job(4); });
    EXPECT_TRUE(Eventually([&] { return holding.try_wait(); }));
    // Four held threads plus the one still serving the shard.
    EXPECT_EQ(loops.threads().threads(), 5u);
    release.set_value();
    // The shard keeps one thread; the others park, and end after the idle time.
    EXPECT_TRUE(Eventually([&] { return loops.threads().parked() >= 3; }));
    EXPECT_TRUE(Eventually([&] { return loops.threads().threads() == 1; }));
  }
  // The single remaining thread still serves new work.
  std::promise<void> served;
  loops.Post(0, [&] { served.set_value(); });
  EXPECT_EQ(served.get_future().wait_for(5s), std::future_status::ready);
}

TEST(ServingThreads, TheStandInParksAndTheShardsOwnThreadServesOn) {
  Loops loops(1, 10s);
  std::thread::id own;
  std::promise<void> release;
  std::promise<void> holding;
  loops.Start();
  loops.Post(0, [&] {
    own = std::this_thread::get_id();
    auto held = loops.threads().Hold(0);
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  // The stand-in serves meanwhile.
  std::promise<std::thread::id> beside;
  loops.Post(0, [&] { beside.set_value(std::this_thread::get_id()); });
  auto stand_in = beside.get_future();
  ASSERT_EQ(stand_in.wait_for(5s), std::future_status::ready);
  EXPECT_NE(stand_in.get(), own);
  release.set_value();
  // Once the shard's own thread is free again, the stand-in parks.
  EXPECT_TRUE(Eventually([&] { return loops.threads().parked() == 1; }));
  for (int i = 0; i < 3; ++i) {
    std::promise<std::thread::id> next;
    loops.Post(0, [&] { next.set_value(std::this_thread::get_id()); });
    auto id = next.get_future();
    ASSERT_EQ(id.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(id.get(), own);
  }
}

TEST(ServingThreads, ARequestAloneOnItsShardWakesNobodyUntilWorkComes) {
  Loops loops(1, 10s);
  loops.Start();
  std::promise<void> release;
  std::promise<void> holding;
  loops.Post(0, [&] {
    // With alone set and 1 thread for 1 held, no thread is added.
    auto held = loops.threads().Hold(0, /*alone=*/true);
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  EXPECT_EQ(loops.threads().threads(), 1u);
  // New work for the shard: a thread is made free for it.
  loops.threads().Ensure(0);
  std::promise<void> served;
  loops.Post(0, [&] { served.set_value(); });
  EXPECT_EQ(served.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(loops.threads().threads(), 2u);
  release.set_value();
}

TEST(ServingThreads, AShardsLastFreeThreadNeverLeavesIt) {
  // The 20ms idle time is far shorter than the sleep below.
  Loops loops(1, 20ms);
  loops.Start();
  std::promise<void> release;
  std::promise<void> holding;
  loops.Post(0, [&] {
    auto held = loops.threads().Hold(0);
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  // Far beyond the idle time the shard is still served beside the held thread.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(loops.threads().threads(), 2u);
  std::promise<void> served;
  loops.Post(0, [&] { served.set_value(); });
  EXPECT_EQ(served.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
}

TEST(ServingThreads, ServeReturnsOnceEveryThreadHasEnded) {
  std::atomic<bool> finished{false};
  std::promise<void> started;
  {
    Loops loops(2, 10s);
    loops.Start();
    loops.Post(1, [&] {
      auto held = loops.threads().Hold(1);
      started.set_value();
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    started.get_future().wait();
    // Stop comes while shard 1's thread is still held; leaving the scope joins the thread running
    // Serve, which returns only after that held thread has ended, so finished is already set.
    loops.Stop();
  }  // joins the thread in Serve
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace lumora::http
