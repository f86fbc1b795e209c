#include "internal/pkg/http/wait_slots.h"

#include <gtest/gtest.h>

#include <string>

namespace lumora::http {
namespace {

TEST(WaitSlots, RequestsInLineGetTheSlotsGivenBackInTheOrderTheyCame) {
  WaitSlots slots(2);
  std::string started;
  EXPECT_TRUE(slots.TryTake());
  EXPECT_TRUE(slots.TryTake());
  EXPECT_FALSE(slots.TryTake());
  slots.Queue([&] { started += 'a'; });
  slots.Queue([&] { started += 'b'; });
  EXPECT_EQ(started, "");
  EXPECT_EQ(slots.queued(), 2u);

  slots.Release();  // to a
  EXPECT_EQ(started, "a");
  slots.Release();  // to b
  EXPECT_EQ(started, "ab");
  EXPECT_FALSE(slots.TryTake());  // a and b hold both

  slots.Release();
  slots.Queue([&] { started += 'c'; });  // a slot is free: at once
  EXPECT_EQ(started, "abc");
  EXPECT_FALSE(slots.TryTake());
  slots.Release();
  slots.Release();
  EXPECT_TRUE(slots.TryTake());
  EXPECT_TRUE(slots.TryTake());
  EXPECT_EQ(slots.queued(), 0u);
}

}  // namespace
}  // namespace lumora::http
