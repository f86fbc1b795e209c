#include "internal/pkg/context.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lumora
