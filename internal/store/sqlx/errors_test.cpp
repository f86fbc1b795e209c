/*
 * Checks, with a table of cases, which errors IsConstraintError counts as violations, then the
 * NotFoundError message and the primary code NewDbError derives.
 */
#include "internal/store/sqlx/errors.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace lumora::sqlx {
namespace {

TEST(IsConstraintError, TellsViolationsFromOtherFailures) {
  struct Case {
    Error err;
    bool want;
  };
  // NOT NULL and busy errors stay false even with a DbError kind, while wrapped errors and plain
  // texts with the violation wording are found.
  std::vector<Case> cases = {
      {Error(), false},
      {NewDbError("UNIQUE constraint failed: t.a", SQLITE_CONSTRAINT_UNIQUE), true},
      {NewDbError("anything", SQLITE_CONSTRAINT_PRIMARYKEY), true},
      {NewDbError("anything", SQLITE_CONSTRAINT_FOREIGNKEY), true},
      {NewDbError("anything", SQLITE_CONSTRAINT_CHECK), true},
      {NewDbError("NOT NULL constraint failed: t.a", SQLITE_CONSTRAINT_NOTNULL), false},
      {NewDbError("database is locked", SQLITE_BUSY), false},
      {Error("wrapped: FOREIGN KEY constraint failed"), true},
      {Error("CHECK constraint failed: x"), true},
      {Wrap("insert: ", NewDbError("x", SQLITE_CONSTRAINT_UNIQUE)), true},
      {Error::Typed("own kind", ConstraintError{}), true},
      {NewNotFoundError("7", "t"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsConstraintError(c.err), c.want) << c.err.message();
  Error nf = NewNotFoundError("7", "things");
  EXPECT_EQ(nf.message(), "record with id 7 not found in table things");
  EXPECT_EQ(nf.As<NotFoundError>()->table, "things");
  // The low byte of the unique code is SQLITE_CONSTRAINT.
  EXPECT_EQ(NewDbError("x", SQLITE_CONSTRAINT_UNIQUE).As<DbError>()->code, SQLITE_CONSTRAINT);
}

}  // namespace
}  // namespace lumora::sqlx
