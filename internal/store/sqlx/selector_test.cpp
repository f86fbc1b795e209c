/*
 * Checks the SQL text and argument list a Selector renders for each clause, and that Query on a
 * selector being moved from gives the same; a second test checks identifier quoting, that only the
 * first error is kept, and that a Clone changes apart from its source.
 */
#include "internal/store/sqlx/selector.h"

#include <gtest/gtest.h>

namespace lumora::sqlx {
namespace {

TEST(Selector, RendersEveryClauseWithBoundValues) {
  struct Case {
    std::function<void(Selector&)> build;
    std::string sql;
    Args args;
  };
  std::vector<Case> cases = {
      {[](Selector&) {}, "SELECT * FROM `t`", {}},
      {[](Selector& s) {
         s.Select({s.C("a"), s.C("b")}).Distinct();
       },
       "SELECT DISTINCT `t`.`a`, `t`.`b` FROM `t`",
       {}},
      {[](Selector& s) {
         // Two Where calls are joined with AND, each wrapped in parentheses; the quoted value
         // never reaches the SQL text, only the argument list.
         s.Where(EQ(s.C("a"), Arg("x'; DROP TABLE t; --"))).Where(EQ(s.C("b"), Arg(2)));
       },
       "SELECT * FROM `t` WHERE (`t`.`a` = ?) AND (`t`.`b` = ?)",
       {Arg("x'; DROP TABLE t; --"), Arg(2)}},
      {[](Selector& s) {
         s.Where(Or({EQ("x", Arg(1)), Not(EQ("y", Arg(2)))}));
       },
       "SELECT * FROM `t` WHERE (x = ?) OR (NOT (y = ?))",
       {Arg(1), Arg(2)}},
      {[](Selector& s) { s.Offset(5); }, "SELECT * FROM `t` LIMIT 2147483647 OFFSET 5", {}},
      {[](Selector& s) { s.Offset(5).Limit(0); }, "SELECT * FROM `t` LIMIT 0 OFFSET 5", {}},
      {[](Selector& s) {
         s.Select({s.C("a"), Count()(s)}).GroupBy({s.C("a")}).OrderBy({s.C("a") + " DESC"});
       },
       "SELECT `t`.`a`, COUNT(*) FROM `t` GROUP BY `t`.`a` ORDER BY `t`.`a` DESC",
       {}},
      {[](Selector& s) {
         s.Select({Sum("n")(s), Mean("n")(s)});
       },
       "SELECT SUM(`t`.`n`), AVG(`t`.`n`) FROM `t`",
       {}},
      {[](Selector& s) {
         Selector sub("u");
         sub.Where(EQ(sub.C("k"), Arg("inner")));
         // Arguments follow their place in the text: the subquery's come before the outer WHERE's,
         // and a single Where renders without parentheses.
         s.From(sub).Where(EQ("x", Arg(2)));
       },
       "SELECT * FROM (SELECT * FROM `u` WHERE `u`.`k` = ?) AS `t` WHERE x = ?",
       {Arg("inner"), Arg(2)}},
  };
  for (auto& c : cases) {
    Selector s("t");
    c.build(s);
    auto [sql, args] = s.Query();
    EXPECT_EQ(sql, c.sql);
    EXPECT_EQ(args, c.args) << c.sql;
    // A selector done with gives the same, its arguments moved out.
    auto [moved_sql, moved_args] = std::move(s).Query();
    EXPECT_EQ(moved_sql, c.sql);
    EXPECT_EQ(moved_args, c.args) << c.sql;
  }
}

TEST(Selector, QuotesIdentifiersAndRecordsErrorsAndClonesApart) {
  // A backtick inside a name is doubled.
  EXPECT_EQ(QuoteIdent("we`ird"), "`we``ird`");
  Selector s("t");
  EXPECT_FALSE(s.Err());
  Selector c = s.Clone();
  c.Limit(3).AddError(Error("first"));
  c.AddError(Error("second"));
  EXPECT_EQ(c.Err().message(), "first");
  EXPECT_FALSE(s.Err());
  EXPECT_EQ(s.Query().first, "SELECT * FROM `t`");
}

}  // namespace
}  // namespace lumora::sqlx
