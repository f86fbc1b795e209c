/*
 * Checks three things. First, the text, fields and cause that each constructor gives. Second, that
 * each kind test finds its kind through any number of Wrap layers, but not from a plain error that
 * only shares the text. Third, that Must throws an Abort carrying the error and passes a
 * successful value through.
 */
#include "internal/store/errors.h"

#include <gtest/gtest.h>

namespace lumora::store {
namespace {

TEST(StoreErrors, TextsFieldsAndCauses) {
  // A validation error keeps its cause's text unchanged, with no "ent:" prefix of its own.
  const Error cause("ent: missing required field \"Schedule.name\"");
  const Error validation = NewValidationError("name", cause);
  EXPECT_EQ(validation.message(), cause.message());
  EXPECT_EQ(validation.cause(), cause);
  ASSERT_NE(validation.As<ValidationError>(), nullptr);
  EXPECT_EQ(validation.As<ValidationError>()->Name, "name");

  EXPECT_EQ(NewNotFoundError("schedule").message(), "ent: schedule not found");
  EXPECT_EQ(NewNotFoundError("server_chan_config").message(), "ent: server_chan_config not found");
  // Not-found errors carry no cause, and an absent cause tests false.
  EXPECT_FALSE(NewNotFoundError("schedule").cause());
  EXPECT_EQ(NewNotSingularError("schedule").message(), "ent: schedule not singular");

  const Error db("UNIQUE constraint failed: schedules.uuid");
  const Error constraint = NewConstraintError(db);
  EXPECT_EQ(constraint.message(),
            "ent: constraint failed: UNIQUE constraint failed: schedules.uuid");
  EXPECT_EQ(constraint.cause(), db);
  EXPECT_EQ(constraint.As<ConstraintError>()->msg, db.message());
}

TEST(StoreErrors, KindTestsWalkTheChain) {
  const Error nf = NewNotFoundError("schedule");
  // Each row gives an error and the four answers expected from IsNotFound, IsNotSingular,
  // IsValidationError and IsConstraintError. The last row has the exact text of a not-found error
  // but is a plain Error, so every test answers false: kinds are found by type, not by message.
  struct Case {
    Error err;
    bool not_found, not_singular, validation, constraint;
  } cases[] = {
      {Error(), false, false, false, false},
      {nf, true, false, false, false},
      {Wrap("failed to get schedule: ", nf), true, false, false, false},
      {Wrap("b: ", Wrap("a: ", nf)), true, false, false, false},
      {NewNotSingularError("schedule"), false, true, false, false},
      {NewValidationError("id", Error("x")), false, false, true, false},
      {Wrap("w: ", NewConstraintError(Error("CHECK constraint failed"))), false, false, false,
       true},
      {Error("ent: schedule not found"), false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(IsNotFound(c.err), c.not_found);
    EXPECT_EQ(IsNotSingular(c.err), c.not_singular);
    EXPECT_EQ(IsValidationError(c.err), c.validation);
    EXPECT_EQ(IsConstraintError(c.err), c.constraint);
  }
}

TEST(StoreErrors, MustThrowsAbortCarryingTheError) {
  const Error nf = NewNotFoundError("schedule");
  try {
    Must(Result<int>(nf));
    // Reached only if Must returned instead of throwing.
    FAIL() << "no abort";
  } catch (const Abort& a) {
    EXPECT_EQ(a.error(), nf);
    EXPECT_STREQ(a.what(), "ent: schedule not found");
  }
  // On success Must hands back the contained value and throws nothing.
  EXPECT_EQ(Must(Result<int>(7)), 7);
}

}  // namespace
}  // namespace lumora::store
