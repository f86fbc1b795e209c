#include "internal/pkg/mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace lumora {
namespace {

using std::chrono::steady_clock;

// A thread that must be able to take mu now; it would hang the test if mu were held.
void TakeOnAnotherThread(Mutex& mu) {
  std::thread([&] { MutexLock lock(mu); }).join();
}

TEST(MutexTest, ALockLetGoForAWhileIsTakenBackAndLetGoOnceAtTheEnd) {
  Mutex mu;
  {
    MutexLock lock(mu);
    lock.Unlock();
    TakeOnAnotherThread(mu);
    lock.Lock();
  }
  TakeOnAnotherThread(mu);
  {
    // Let go early and not taken again: the end of the scope leaves it alone.
    MutexLock lock(mu);
    lock.Unlock();
  }
  TakeOnAnotherThread(mu);
  // The standard's scoped locks take a Mutex too.
  { std::lock_guard lock(mu); }
  TakeOnAnotherThread(mu);
}

TEST(CondVarTest, AWaitLetsGoOfTheMutexUntilNotifiedAndHoldsItAgainAfter) {
  Mutex mu;
  CondVar cv;
  bool ready = false;  // under mu
  int seen = 0;        // under mu
  std::thread waiter([&] {
    MutexLock lock(mu);
    while (!ready) cv.Wait(mu);
    ++seen;
    ready = false;
    cv.NotifyOne();
    while (!ready) cv.Wait(mu);
    ++seen;
  });
  {
    MutexLock lock(mu);  // only while the waiter waits, or before it has started
    ready = true;
    cv.NotifyOne();
    while (ready) cv.Wait(mu);
    EXPECT_EQ(seen, 1);
    ready = true;
    cv.NotifyOne();
  }
  waiter.join();
  EXPECT_EQ(seen, 2);
}

TEST(CondVarTest, AWaitUntilADeadlineSaysWhetherItWasNotified) {
  Mutex mu;
  CondVar cv;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(cv.WaitUntil(mu, steady_clock::now() - std::chrono::seconds(1)));
  }
  // Held again after the deadline, and let go once by the scope.
  TakeOnAnotherThread(mu);

  bool waiting = false, ready = false;  // under mu
  bool notified = false;
  std::thread waiter([&] {
    MutexLock lock(mu);
    waiting = true;
    cv.NotifyAll();
    const auto deadline = steady_clock::now() + std::chrono::minutes(5);
    while (!ready) notified = cv.WaitUntil(mu, deadline);
  });
  {
    MutexLock lock(mu);
    while (!waiting) cv.Wait(mu);
    ready = true;
    cv.NotifyAll();
  }
  waiter.join();
  EXPECT_TRUE(notified);
  TakeOnAnotherThread(mu);
}

}  // namespace
}  // namespace lumora
