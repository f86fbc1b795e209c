/*
 * Checks the encoders and decoders against exact strings, checks that a path segment built from
 * every awkward byte decodes back to the original, and checks that a form survives encoding and
 * parsing with its pairs in sorted order.
 */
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
  EXPECT_EQ(PercentDecodeKeepingMalformed("100%25 a+b %zz %4"), "100% a+b %zz %4");

  // A path segment: only the unreserved characters stay, and the segment decodes back exactly.
  const std::string every =
      std::string("a b/c?d#e%f+g&h=i;j:k@l\\m\"n'o<p>q{r}s|t^u`v[w]x!y$z*(),") + "\x01\x7f\xff" +
      "é-_.~AZ09";
  const std::string seg = PathSegmentEscape(every);
  EXPECT_EQ(seg.find_first_not_of("abcdefghijklmnopqrstuvwxyzAZ09%-_.~0123456789ABCDEF"),
            std::string::npos)
      << seg;
  // The round trip decodes with plus_as_space off. This is safe because PathSegmentEscape never
  // emits a "+"; it writes a literal "+" as %2B.
  EXPECT_EQ(PercentDecode(seg, false), every);
  EXPECT_EQ(PathSegmentEscape("SCT 1/2%"), "SCT%201%2F2%25");
  EXPECT_EQ(PercentEncode("/a b:c", "/:"), "/a%20b:c");
}

TEST(UrlCode, FormRoundTripAndMalformedPairs) {
  const Fields form{{"state", "ab=="}, {"code", "x y"}, {"code", "2"}};
  const std::string encoded = EncodeForm(form);
  EXPECT_EQ(encoded, "code=x+y&code=2&state=ab%3D%3D");
  EXPECT_EQ(ParseQuery(encoded), (Fields{{"code", "x y"}, {"code", "2"}, {"state", "ab=="}}));
  // "a=%zz" is dropped because it will not decode, the empty pair from "&&" is skipped, and
  // "d=1;e=2" is dropped for its ";", which leaves only b and c.
  EXPECT_EQ(ParseQuery("a=%zz&b=1&&c&d=1;e=2"), (Fields{{"b", "1"}, {"c", ""}}));
}

}  // namespace
}  // namespace lumora
