#include "internal/pkg/http/throw_site.h"

#include <gtest/gtest.h>

#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumora::http {
namespace {

std::string LastThrowStack() {
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace::from_dump(
      last_throw.frames, last_throw.count * sizeof(void*)));
}

[[gnu::noinline]] void ThrowOurOwn() { throw std::runtime_error("ours"); }

// The throw itself happens inside the C++ runtime, which this program may have built in or not.
// The frame that calls it ends with that call, so its return address may name no function; its
// caller's does.
[[gnu::noinline]] int ThrowFromTheRuntime(const std::vector<int>& values) { return values.at(3); }
[[gnu::noinline]] int CallTheRuntime(const std::vector<int>& values) {
  const int value = ThrowFromTheRuntime(values);
  asm volatile("");
  return value;
}

TEST(ThrowSite, EveryThrowRecordsTheStackItWasThrownFrom) {
  last_throw.count = 0;
  EXPECT_THROW(ThrowOurOwn(), std::runtime_error);
  ASSERT_GT(last_throw.count, 0u);
  EXPECT_NE(LastThrowStack().find("ThrowOurOwn"), std::string::npos) << LastThrowStack();

  last_throw.count = 0;
  EXPECT_THROW(CallTheRuntime({1, 2}), std::out_of_range);
  ASSERT_GT(last_throw.count, 0u);
  const std::string stack = LastThrowStack();
  EXPECT_NE(stack.find("CallTheRuntime"), std::string::npos) << stack;
  // It starts at the throw, not inside the hook.
  EXPECT_EQ(stack.find("cxa_throw"), std::string::npos) << stack;
  EXPECT_EQ(stack.find("RecordThrowSite"), std::string::npos) << stack;
}

}  // namespace
}  // namespace lumora::http
