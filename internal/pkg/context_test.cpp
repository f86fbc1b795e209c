/*
 * Tests Context values, deadlines and cancellation. The cancellation tests check that callbacks
 * run once, that cancelling reaches children only, and that unregistering waits for a callback
 * running on another thread.
 */
#include "internal/pkg/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace lumora {
namespace {

TEST(Context, ValuesShadowAndDoNotLeakToParents) {
  const Context bg = Context::Background();
  const Context a = bg.WithValue("user_id", std::string("alice"));
  const Context b = a.WithValue("user_id", std::string("bob")).WithValue("n", 3);

  EXPECT_EQ(bg.Value("user_id"), nullptr);
  EXPECT_EQ(*a.Get<std::string>("user_id"), "alice");
  EXPECT_EQ(*b.Get<std::string>("user_id"), "bob");
  EXPECT_EQ(*b.Get<int>("n"), 3);
  EXPECT_EQ(b.Get<std::string>("n"), nullptr);  // wrong type
  EXPECT_EQ(a.Value("n"), nullptr);
}

TEST(Context, DeadlineKeepsTheEarlierOne) {
  const auto now = Context::Clock::now();
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Deadline());
  const Context soon = bg.WithDeadline(now + std::chrono::seconds(1));
  EXPECT_EQ(*soon.WithDeadline(now + std::chrono::seconds(9)).Deadline(),
            now + std::chrono::seconds(1));
  EXPECT_EQ(*soon.WithDeadline(now).Deadline(), now);
  EXPECT_EQ(*soon.WithValue("k", 1).Deadline(), now + std::chrono::seconds(1));
}

TEST(Context, CancelRunsEachCallbackOnceAndReachesChildrenOnly) {
  EXPECT_FALSE(Context::Background().Cancelled());
  int never = 0;
  {
    // Background has no CancelState, so the registration is empty and dropping it at once is
    // harmless; never must stay 0.
    auto none = Context::Background().OnCancel([&] { ++never; });
  }

  auto [parent, cancel_parent] = Context::Background().WithValue("k", 1).WithCancel();
  auto [child, cancel_child] = parent.WithTimeout(std::chrono::seconds(5)).WithCancel();
  int parent_runs = 0, child_runs = 0, dropped_runs = 0;
  auto on_parent = parent.OnCancel([&] { ++parent_runs; });
  auto on_child = child.OnCancel([&] { ++child_runs; });
  {
    // The registration is destroyed before any Cancel, which erases the callback from the map, so
    // dropped_runs stays 0.
    auto dropped = child.OnCancel([&] { ++dropped_runs; });
  }

  // The child's state only registers with the parent's, never the reverse, so parent_runs stays 0.
  cancel_child.Cancel();  // the child alone
  EXPECT_TRUE(child.Cancelled());
  EXPECT_FALSE(parent.Cancelled());
  EXPECT_EQ(child_runs, 1);
  EXPECT_EQ(parent_runs, 0);

  auto [other, cancel_other] = parent.WithCancel();
  const Context derived = other.WithValue("j", 2);  // shares the cancellation
  cancel_parent.Cancel();
  // The second Cancel returns at once through the exchange in CancelState::Cancel, so parent_runs
  // stays 1.
  cancel_parent.Cancel();
  EXPECT_TRUE(parent.Cancelled());
  EXPECT_TRUE(derived.Cancelled());
  EXPECT_EQ(*derived.Get<int>("k"), 1);
  EXPECT_EQ(parent_runs, 1);
  // The parent's cancel reaches the child's Cancel, which returns early because the child is
  // already cancelled.
  EXPECT_EQ(child_runs, 1);
  EXPECT_EQ(dropped_runs, 0);
  EXPECT_EQ(never, 0);

  int late = 0;
  auto after = derived.OnCancel([&] { ++late; });  // already cancelled: at once
  EXPECT_EQ(late, 1);
}

TEST(Context, UnregisteringWaitsForACallbackRunningElsewhere) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> returned{false};
  auto registration = std::make_unique<CancelRegistration>(ctx.OnCancel([&] {
    entered.set_value();
    release.get_future().wait();
    returned = true;
  }));
  // Cancel runs on its own thread, so the callback blocks there on release while this thread
  // carries on.
  std::thread canceller([c = cancel] { c.Cancel(); });
  entered.get_future().wait();
  // Destroying the registration here must block in Unregister until the callback returns;
  // otherwise returned would still be false.
  std::thread unregister([&] {
    registration.reset();
    EXPECT_TRUE(returned.load());
  });
  // The pause gives the unregister thread time to reach its wait before the callback is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  unregister.join();
  canceller.join();

  // A callback may drop its own registration.
  auto [self, cancel_self] = Context::Background().WithCancel();
  CancelRegistration own;
  // The callback replaces own, destroying the old registration on the cancelling thread. The
  // same-thread check in Unregister keeps this from waiting on itself.
  own = self.OnCancel([&] { own = CancelRegistration(); });
  cancel_self.Cancel();
}

}  // namespace
}  // namespace lumora
