#include "internal/platform/waiter.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <thread>

namespace lumora::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

std::chrono::nanoseconds ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The waits of one thread share its eventfd: a cancellation must end the wait it was meant for,
// and leave none of the thread's later waits woken before their time.
TEST(WaiterTest, TheThreadsLaterWaitsOutliveAnEarlierCancellation) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const auto cancelled_after = [&](milliseconds delay) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    Waiter waiter(ctx, steady_clock::now() + seconds(10));
    std::thread later([&, cancel = cancel] {
      std::this_thread::sleep_for(delay);
      cancel.Cancel();
    });
    const auto start = steady_clock::now();
    const Woken woken = waiter.Wait(pair[0], POLLIN);
    const auto took = steady_clock::now() - start;
    later.join();
    EXPECT_EQ(woken, Woken::kCancelled);
    EXPECT_LT(took, seconds(5));
  };
  cancelled_after(milliseconds(20));
  cancelled_after(milliseconds(20));  // the eventfd still wakes once emptied

  // A context that is never cancelled: the wait sleeps until its bound, woken by nothing old.
  auto [ctx, cancel] = Context::Background().WithCancel();
  Waiter waiter(ctx, steady_clock::now() + seconds(10));
  const auto start = steady_clock::now();
  const auto cpu_start = ThreadCpu();
  EXPECT_EQ(waiter.Wait(pair[0], POLLIN, start + milliseconds(100)), Woken::kTimedOut);
  EXPECT_GE(steady_clock::now() - start, milliseconds(100));
  EXPECT_LT(ThreadCpu() - cpu_start, milliseconds(20)) << "the wait did not sleep";

  ASSERT_EQ(write(pair[1], "x", 1), 1);
  EXPECT_EQ(waiter.Wait(pair[0], POLLIN), Woken::kReady);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
}  // namespace lumora::platform
