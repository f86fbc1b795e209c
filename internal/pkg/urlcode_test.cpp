#include "internal/pkg/urlcode.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(UrlCode, EscapeAndDecode) {
  EXPECT_EQ(QueryEscape("a b+c/é~._-"), "a+b%2Bc%2F%C3%A9~._-");
  EXPECT_EQ(PercentDecode("a+b%2Bc%2f", true), "a b+c/");
  EXPECT_EQ(PercentDecode("a+b", false), "a+b");
  EXPECT_EQ(PercentDecode("%zz", true), std::nullopt);
  EXPECT_EQ(PercentDecode("ab%4", true), std::nullopt);  // truncated escape
}

TEST(UrlCode, FormRoundTripAndMalformedPairs) {
  const Fields form{{"state", "ab=="}, {"code", "x y"}, {"code", "2"}};
  const std::string encoded = EncodeForm(form);
  EXPECT_EQ(encoded, "code=x+y&code=2&state=ab%3D%3D");
  EXPECT_EQ(ParseQuery(encoded), (Fields{{"code", "x y"}, {"code", "2"}, {"state", "ab=="}}));
  EXPECT_EQ(ParseQuery("a=%zz&b=1&&c&d=1;e=2"), (Fields{{"b", "1"}, {"c", ""}}));
}

}  // namespace
}  // namespace lumora
