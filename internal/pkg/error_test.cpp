#include "internal/pkg/error.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

struct NotFound : ErrorKind {
  std::string label;
  explicit NotFound(std::string l) : label(std::move(l)) {}
};

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  EXPECT_FALSE(ok.cause());
  EXPECT_EQ(ok.As<NotFound>(), nullptr);
}

TEST(Error, WrapKeepsCauseAndTypedKindIsFoundThroughTheChain) {
  const Error root = Error::Typed("ent: schedule not found", NotFound("schedule"));
  const Error wrapped = Wrap("failed to get schedule: ", Wrap("outer: ", root).cause());
  const Error twice = Wrap("b: ", Wrap("a: ", root));

  EXPECT_EQ(twice.message(), "b: a: ent: schedule not found");
  EXPECT_EQ(twice.cause().cause(), root);
  ASSERT_NE(twice.As<NotFound>(), nullptr);
  EXPECT_EQ(twice.As<NotFound>()->label, "schedule");
  EXPECT_TRUE(twice.Is(root));
  EXPECT_TRUE(wrapped.Is(root));
  EXPECT_FALSE(root.Is(twice));
}

TEST(Error, EqualityIsIdentityNotText) {
  const Error a("same"), b("same");
  const Error copy = a;
  EXPECT_EQ(a, copy);
  EXPECT_NE(a, b);
  EXPECT_FALSE(Wrap("x: ", b).Is(a));
}

TEST(Result, HoldsValueOrError) {
  Result<int> v = 7;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  Result<int> e = Error("boom");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "boom");
  EXPECT_EQ(e.value_or(3), 3);
}

}  // namespace
}  // namespace lumora
