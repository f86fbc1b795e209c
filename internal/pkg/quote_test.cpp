/*
 * Table tests that pin the exact output of Quote and AppendControlsEscaped for plain text, quotes
 * and backslashes, each named control, other C0 and DEL bytes, non-ASCII text, bytes that are not
 * UTF-8, and non-printable code points. The two tables differ mainly in what stays: Quote escapes
 * quotes, backslashes and non-printables, while AppendControlsEscaped keeps all of them and
 * escapes only controls and bad bytes.
 */
#include "internal/pkg/quote.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(Quote, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"任务名称", "\"任务名称\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff"
       "a"
       "\xc3",
       R"("\xffa\xc3")"},                     // invalid UTF-8, byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong form
      {"\xc2\x85|\xc2\xa0|\xe2\x80\x8b", R"("\u0085|\u00a0|\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
      {"/static/../x?a=1", R"("/static/../x?a=1")"},
  };
  // The input is streamed on failure, so a mismatch shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(AppendControlsEscaped, EscapesControlsAndKeepsEverythingElse) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"rpc error: code = Unavailable", "rpc error: code = Unavailable"},
      // Quotes, backslashes, non-ASCII and non-printable characters that are no controls stay.
      {R"(say "hi" \n \x41 \ bye)", R"(say "hi" \n \x41 \ bye)"},
      {"任务名称 caf\xc3\xa9 \xf0\x9f\x98\x80", "任务名称 caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xc2\xa0|\xe2\x80\x8b|\xe2\x80\xae|\xef\xbb\xbf",
       "\xc2\xa0|\xe2\x80\x8b|\xe2\x80\xae|\xef\xbb\xbf"},
      {"x\r\n[ACCESS] forged", R"(x\r\n[ACCESS] forged)"},
      {"\a\b\f\n\r\t\v", R"(\a\b\f\n\r\t\v)"},
      {std::string("\x00\x01\x1b[2J\x1f\x7f", 8), R"(\x00\x01\x1b[2J\x1f\x7f)"},
      {"\xc2\x80|\xc2\x85|\xc2\x9b|\xc2\x9f", R"(\u0080|\u0085|\u009b|\u009f)"},  // C1
      {"\x9b"
       "1m|\xff|\xc3",
       R"(\x9b1m|\xff|\xc3)"},  // not UTF-8
  };
  for (const auto& c : cases) {
    // A non-empty starting string checks that the function appends and leaves what out already
    // holds untouched.
    std::string out = "Error #01: ";
    AppendControlsEscaped(out, c.in);
    EXPECT_EQ(out, "Error #01: " + c.want) << c.in;
  }
}

}  // namespace
}  // namespace lumora
