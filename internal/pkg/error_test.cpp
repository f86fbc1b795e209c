/*
 * Tests that the empty Error means success, that wrapping chains causes and typed kinds, that
 * equality is identity, and that Result separates value, failure and neither. Every Result
 * accessor is checked to throw.
 */
#include "internal/pkg/error.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

// A typed kind with data; As finds it with dynamic_cast on each node's kind.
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
  // The outer Wrap's cause is root itself, so wrapped chains directly onto root and Is(root)
  // holds.
  const Error wrapped = Wrap("failed to get schedule: ", Wrap("outer: ", root).cause());
  const Error twice = Wrap("b: ", Wrap("a: ", root));

  EXPECT_EQ(twice.message(), "b: a: ent: schedule not found");
  // Each Wrap adds one node, so root sits two causes below twice, and comparing it is an identity
  // check.
  EXPECT_EQ(twice.cause().cause(), root);
  ASSERT_NE(twice.As<NotFound>(), nullptr);
  EXPECT_EQ(twice.As<NotFound>()->label, "schedule");
  EXPECT_TRUE(twice.Is(root));
  EXPECT_TRUE(wrapped.Is(root));
  // Is only walks down the causes: root's chain never reaches the nodes wrapped around it.
  EXPECT_FALSE(root.Is(twice));
}

TEST(Error, EqualityIsIdentityNotText) {
  // Equal text does not make equal errors: a and b are separate nodes, while copy shares a's node.
  const Error a("same"), b("same");
  const Error copy = a;
  EXPECT_EQ(a, copy);
  EXPECT_NE(a, b);
  // The chain holds b's node, not a's, even though both read "same".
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

// Reading the value of a failure throws the failure's text through every accessor, whatever
// the build type; a result made from success holds no value and throws too.
TEST(Result, ReadingTheValueOfAFailureThrowsItsText) {
  struct Payload {
    int n = 0;
  };
  // Fails the test when read returns normally, and compares what() with the expected failure text.
  auto expect_throw = [](auto&& read, const std::string& text) {
    try {
      read();
      ADD_FAILURE() << "no exception for " << text;
    } catch (const BadResultAccess& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };
  const Error cause("ent: schedule not found");
  Result<Payload> failed = cause;
  const Result<Payload>& constant = failed;
  expect_throw([&] { return failed.value().n; }, cause.message());
  expect_throw([&] { return constant.value().n; }, cause.message());
  expect_throw([&] { return (*failed).n; }, cause.message());
  expect_throw([&] { return (*constant).n; }, cause.message());
  expect_throw([&] { return failed->n; }, cause.message());
  expect_throw([&] { return constant->n; }, cause.message());
  // This covers the rvalue value() overload on a temporary Result.
  expect_throw([&] { return Result<Payload>(cause).value().n; }, cause.message());
  try {
    (void)failed.value();
  } catch (const BadResultAccess& e) {
    EXPECT_EQ(e.error(), cause);
  }
  EXPECT_EQ(failed.value_or(Payload{4}).n, 4);

  // Built from success, this Result is ok() yet has no value, so readers must test has_value().
  Result<Payload> neither = Error();
  EXPECT_TRUE(neither.ok());
  EXPECT_FALSE(neither.has_value());
  expect_throw([&] { return neither.value().n; }, "result holds neither a value nor an error");
  EXPECT_EQ(neither.value_or(Payload{5}).n, 5);

  Result<Payload> held = Payload{3};
  EXPECT_TRUE(held.has_value());
  EXPECT_EQ(held->n, 3);
}

}  // namespace
}  // namespace lumora
