/*
 * Checks the Base64 coder in both directions: known vectors, a long round trip, and texts that the
 * decoder must refuse. Padding may be present or missing as a whole, but anything else that the
 * encoder would not write gives an empty optional.
 */
#include "nv_core/pair/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using nv::Base64Alphabet;

// RFC 4648's vectors, and bytes that differ between the two alphabets.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string bytes, padded, unpadded;
    Base64Alphabet alphabet;
  };
  // "f" is 01100110: its first six bits give Z, the other two are filled with zeros and give g,
  // and "==" completes the four. The bytes fb ff bf split into 62, 63, 62, 63, the two values on
  // which the alphabets differ. The zero byte needs an explicit length, or the string would end
  // there.
  const Case cases[] = {
      {"", "", "", Base64Alphabet::standard},
      {"f", "Zg==", "Zg", Base64Alphabet::standard},
      {"fo", "Zm8=", "Zm8", Base64Alphabet::standard},
      {"foo", "Zm9v", "Zm9v", Base64Alphabet::standard},
      {"foob", "Zm9vYg==", "Zm9vYg", Base64Alphabet::standard},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", Base64Alphabet::standard},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", Base64Alphabet::standard},
      {"\xfb\xff\xbf", "+/+/", "+/+/", Base64Alphabet::standard},
      {"\xfb\xff\xbf", "-_-_", "-_-_", Base64Alphabet::url},
      {std::string("\0\x01\xfe", 3), "AAH+", "AAH+", Base64Alphabet::standard},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nv::encodeBase64(c.bytes, c.alphabet), c.padded);
    EXPECT_EQ(nv::encodeBase64(c.bytes, c.alphabet, false), c.unpadded);
    EXPECT_EQ(nv::decodeBase64(c.padded, c.alphabet), c.bytes) << c.padded;
    EXPECT_EQ(nv::decodeBase64(c.unpadded, c.alphabet), c.bytes) << c.unpadded;
  }
}

TEST(Base64, EveryByteValueSurvivesTheRoundTrip) {
  std::string all;
  // 7 is odd, so i * 7 passes through all 256 byte values. 769 bytes leave one over after the
  // groups of three, so the padded tail is covered too.
  for (int i = 0; i < 256 * 3 + 1; ++i) all += static_cast<char>(i * 7);
  for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url})
    EXPECT_EQ(nv::decodeBase64(nv::encodeBase64(all, alphabet), alphabet), all);
}

TEST(Base64, RefusesWhatIsNotExactlyBase64) {
  // The reasons differ: incomplete padding, a lone last character, spare bits that are not zero,
  // white space, text after the padding, and letters of the other alphabet.
  for (const char* text : {"Zg=", "Z", "Zm9vY", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zg==Zg==", "-_-_"})
    EXPECT_FALSE(nv::decodeBase64(text).has_value()) << text;
  EXPECT_FALSE(nv::decodeBase64("+/+/", Base64Alphabet::url).has_value());
}

}  // namespace
