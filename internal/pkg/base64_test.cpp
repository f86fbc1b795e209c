#include "internal/pkg/base64.h"

#include <gtest/gtest.h>

namespace lumora::base64 {
namespace {

TEST(Base64, RfcVectorsRoundTrip) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(Encode(plain, Alphabet::kStandard, true), coded);
    EXPECT_EQ(Decode(coded, Alphabet::kStandard, true), plain);
    std::string unpadded(coded);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(Encode(plain, Alphabet::kUrlSafe, false), unpadded);
    EXPECT_EQ(Decode(unpadded, Alphabet::kUrlSafe, false), plain);
  }
  // The two alphabets differ in their last two letters only.
  EXPECT_EQ(Encode("\xfb\xff", Alphabet::kStandard, true), "+/8=");
  EXPECT_EQ(Encode("\xfb\xff", Alphabet::kUrlSafe, true), "-_8=");
}

TEST(Base64, DecodeRejects) {
  const std::tuple<std::string_view, Alphabet, bool> bad[] = {
      {"Zg==", Alphabet::kUrlSafe, false},    // padding where none is allowed
      {"Zg", Alphabet::kStandard, true},      // missing padding
      {"Z", Alphabet::kUrlSafe, false},       // impossible length
      {"+/8", Alphabet::kUrlSafe, false},     // letters of the other alphabet
      {"-_8=", Alphabet::kStandard, true},    //
      {"Zm9v\n", Alphabet::kUrlSafe, false},  // whitespace
      {"Z===", Alphabet::kStandard, true},    // too much padding
      {"Zg=a", Alphabet::kStandard, true},    // padding inside
      {"Zh==", Alphabet::kStandard, true},    // unused bits set: "Zg==" is the spelling
      {"Zm9=", Alphabet::kStandard, true},    // "Zm8="
      {"Zm9", Alphabet::kUrlSafe, false},     // "Zm8"
      {"Zm9vYh", Alphabet::kUrlSafe, false},  // "Zm9vYg"
  };
  for (const auto& [text, alphabet, padded] : bad)
    EXPECT_FALSE(Decode(text, alphabet, padded).has_value()) << text;
}

}  // namespace
}  // namespace lumora::base64
