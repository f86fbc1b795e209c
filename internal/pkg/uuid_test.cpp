/*
 * Checks Uuid end to end: random draws carry the version and variant bits and survive a String and
 * Parse round trip, Parse takes every accepted spelling and refuses near misses, and zero and
 * raw-byte values print as expected.
 */
#include "internal/pkg/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace lumora {
namespace {

TEST(Uuid, NewRandomHasVersionAndVariantAndIsUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto u = Uuid::NewRandom();
    ASSERT_TRUE(u.ok());
    // The high nibble of byte 6 is the version, 4; the top two bits of byte 8 are the variant,
    // binary 10, so 2.
    EXPECT_EQ(u->bytes[6] >> 4, 4);
    EXPECT_EQ(u->bytes[8] >> 6, 2);
    const std::string s = u->String();
    ASSERT_EQ(s.size(), 36u);
    // Byte 6 stands at text offset 14 in the 8-4-4-4-12 layout, so its high nibble, the version,
    // is the fifteenth character.
    EXPECT_EQ(s[14], '4');
    // insert returns false on a repeat, so any duplicate among the 1000 draws fails the test.
    EXPECT_TRUE(seen.insert(s).second);
    EXPECT_EQ(*Uuid::Parse(s), *u);
  }
}

TEST(Uuid, ParseAcceptsTheFourForms) {
  const std::string canon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Upper case, bare, braced and both urn spellings must all print back as the lower-case
  // canonical text.
  for (const std::string& text : {canon, std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"),
                                  std::string("6ba7b8109dad11d180b400c04fd430c8"),
                                  std::string("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"),
                                  std::string("urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
                                  std::string("URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8")}) {
    auto u = Uuid::Parse(text);
    ASSERT_TRUE(u.ok()) << text << ": " << u.error().message();
    EXPECT_EQ(u->String(), canon);
  }
}

TEST(Uuid, ParseRefusesMalformedText) {
  // Covers each length branch: the wrong lengths (0, 10 and 37 characters) fail at once, and the
  // others have an accepted length but a bad digit, separator, bracket or prefix.
  for (const std::string& text :
       {std::string(""), std::string("not-a-uuid"),
        std::string("6ba7b810-9dad-11d1-80b4-00c04fd430cg"),  // bad digit
        std::string("xba7b810-9dad-11d1-80b4-00c04fd430c8"),  // bad first digit
        std::string("6ba7b810-9dad-11d1-80"
                    "\xb4"
                    "4-00c04fd430c8"),                        // a byte beyond ASCII
        std::string("6ba7b810x9dad-11d1-80b4-00c04fd430c8"),  // bad separator
        std::string("6ba7b8109dad11d180b400c04fd430cz"),
        std::string("(6ba7b810-9dad-11d1-80b4-00c04fd430c8)"),
        std::string("urn:uid::6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
        std::string("6ba7b810-9dad-11d1-80b4-00c04fd430c8-")}) {
    EXPECT_FALSE(Uuid::Parse(text).ok()) << text;
  }
}

TEST(Uuid, ZeroAndRawBytes) {
  EXPECT_EQ(Uuid{}.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid{}.IsZero());
  // Sixteen bytes of 0x11 print as "11" in every digit pair.
  const std::string raw(16, '\x11');
  EXPECT_EQ(Uuid::FromBytes(raw)->String(), "11111111-1111-1111-1111-111111111111");
  std::string text = "id=";
  Uuid::FromBytes(raw)->AppendTo(text);
  EXPECT_EQ(text, "id=11111111-1111-1111-1111-111111111111");
  EXPECT_FALSE(Uuid::FromBytes("short").ok());
}

}  // namespace
}  // namespace lumora
