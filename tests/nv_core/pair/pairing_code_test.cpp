/*
 * Checks the texts by which a phone is paired with the hub, from the code itself up to its QR
 * picture. A code is a prefix, Base64url of a JSON object and a two-digit check; a link wraps it
 * percent-encoded, and parse() takes either form. The setup and login links are compared character
 * by character, because order and escaping are part of their format. Everything is computed from
 * fixed values, without a hub or a phone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nv_core/pair/base64.h"
#include "nv_core/pair/pairing_code.h"
#include "nv_core/pair/qr_svg.h"

namespace {

// 32 bytes in hex, the length of a SHA-256 fingerprint.
const std::string kFp =
    "ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:ab:cd:ef:01:23:45:67:89";

nv::PairingCode sample() { return {"hub-1", {"192.168.1.20", "10.0.0.5"}, 8443, kFp, "c0deC0de_-xyz"}; }

// A code over an arbitrary JSON payload, built the way the hub builds it.
std::string codeOf(const std::string& json) {
  // The check is taken over the Base64 text, not over the JSON. Broken payloads built here
  // therefore pass the check and are refused for their content.
  const std::string b = nv::encodeBase64(json, nv::Base64Alphabet::url, true);
  return "NVHUB1:" + b + nv::pairingCheck(b);
}

TEST(PairingCheck, MatchesKnownValues) {
  EXPECT_EQ(nv::pairingCheck(""), "00");
  // Each step is hash x 31 + letter: 97, then 3105, then 96354, which is 30818 (0x7862) modulo
  // 65536. The low byte, 62, is the check.
  EXPECT_EQ(nv::pairingCheck("abc"), "62");
  // (31 x 0x00E9 + 0x0041) mod 65536 = 7288 (0x1C78): a non-ASCII letter counts as one UTF-16 unit.
  EXPECT_EQ(nv::pairingCheck("\xC3\xA9"
                             "A"),
            "78");
}

TEST(PairingCode, TextIsPrefixPaddedBase64OfOrderedJsonAndCheck) {
  const std::string text = sample().text();
  ASSERT_TRUE(text.starts_with("NVHUB1:"));
  // 7 is the length of "NVHUB1:"; the last two characters are the check and all between them is
  // Base64.
  const std::string rest = text.substr(7);
  const std::string b = rest.substr(0, rest.size() - 2);
  EXPECT_EQ(rest.substr(rest.size() - 2), nv::pairingCheck(b));
  EXPECT_EQ(b.size() % 4, 0u);
  auto json = nv::decodeBase64(b, nv::Base64Alphabet::url);
  ASSERT_TRUE(json);
  // Compared as text, since the order of the keys and the absence of blanks are part of the
  // format.
  EXPECT_EQ(*json, "{\"hubId\":\"hub-1\",\"addresses\":[\"192.168.1.20\",\"10.0.0.5\"],\"port\":8443,\"fp\":\"" + kFp +
                       "\",\"code\":\"c0deC0de_-xyz\"}");
  EXPECT_EQ(nv::PairingCode::parse(text), sample());
}

TEST(PairingCode, ParseToleratesCopyingAndRefusesDamage) {
  const std::string text = sample().text();
  const std::string rest = text.substr(7), b = rest.substr(0, rest.size() - 2), check = rest.substr(rest.size() - 2);
  std::string spaced = text;
  // The later position is changed first, so position 9 still means the same place afterwards. One
  // insertion falls inside the Base64, and parse() has to drop white space there too.
  spaced.insert(20, " \n\t");
  spaced.insert(9, "\r\n");
  EXPECT_EQ(nv::PairingCode::parse("  " + spaced + "\n"), sample());

  std::string stripped = b;
  while (stripped.ends_with('=')) stripped.pop_back();
  // The check belongs to the text as it stands, so it is computed anew once the padding is gone.
  EXPECT_EQ(nv::PairingCode::parse("NVHUB1:" + stripped + nv::pairingCheck(stripped)), sample());

  std::string upper = check;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string offByOne = check;
  // Picks a digit that is sure to differ from the one there.
  offByOne[1] = offByOne[1] == '0' ? '1' : '0';
  // The first entries fail on check, prefix or length. The codeOf() ones carry a valid check and
  // fail later: a port that is text or a fraction, an address that is a number, a null or missing
  // field, an array, no JSON, and bytes that are not UTF-8.
  for (const std::string& bad :
       {"NVHUB1:" + b + offByOne, "nvhub1:" + rest, std::string("NVHUB1:ab"), std::string("NVHUB1:"), std::string(""),
        codeOf("{\"hubId\":\"h\",\"addresses\":[],\"port\":\"1\",\"fp\":\"f\",\"code\":\"c\"}"),
        codeOf("{\"hubId\":\"h\",\"addresses\":[1],\"port\":1,\"fp\":\"f\",\"code\":\"c\"}"),
        codeOf("{\"hubId\":\"h\",\"addresses\":[],\"port\":1.5,\"fp\":\"f\",\"code\":\"c\"}"),
        codeOf("{\"hubId\":\"h\",\"addresses\":[],\"port\":1,\"fp\":null,\"code\":\"c\"}"),
        codeOf("{\"hubId\":\"h\",\"addresses\":[],\"port\":1,\"fp\":\"f\"}"), codeOf("[1,2]"), codeOf("not json"),
        codeOf("\xff\xfe")}) {
    EXPECT_FALSE(nv::PairingCode::parse(bad)) << bad;
  }
  // A check made of digits alone looks the same in capitals, so the refusal can be tested only if
  // there is a letter.
  if (upper != check) {
    EXPECT_FALSE(nv::PairingCode::parse("NVHUB1:" + b + upper));
  }
  // Unknown keys are ignored.
  auto extra = nv::PairingCode::parse(
      codeOf("{\"v\":2,\"hubId\":\"h\",\"addresses\":[\"a\"],\"port\":1,\"fp\":\"f\",\"code\":\"c\"}"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->code, "c");
}

TEST(OfferLink, WrapsAndUnwrapsTheCode) {
  // Payload lengths giving two "=" of padding.
  std::string json = "{\"hubId\":\"h\",\"addresses\":[],\"port\":1,\"fp\":\"f\",\"code\":\"c\"}";
  // The JSON starts with 57 bytes, a multiple of 3 and so without padding. One x inside the value
  // of "code" makes 58, which leaves one byte over and gives "==".
  while (nv::encodeBase64(json, nv::Base64Alphabet::url).size() -
             nv::encodeBase64(json, nv::Base64Alphabet::url, false).size() !=
         2)
    json.insert(json.find("\"c\"}") + 2, "x");
  const std::string code = codeOf(json);
  const std::string link = nv::offerLink(code);
  EXPECT_TRUE(link.starts_with("norvalight://pair?c=NVHUB1%3A"));
  // Both "=" must be escaped, as a bare one could be taken for a separator in the query.
  EXPECT_TRUE(link.ends_with("%3D%3D" + code.substr(code.size() - 2))) << link;
  EXPECT_EQ(nv::pairLinkCode(link), code);
  // The scheme is matched in any case, c may stand among other parameters, and the escaped blank
  // is trimmed after decoding.
  EXPECT_EQ(nv::pairLinkCode("  NORVALIGHT://pair?x=1&c=" + code.substr(0, 7) + "%20&z"), "NVHUB1:");
  EXPECT_EQ(nv::pairLinkCode("norvalight:pair?c=abc"), "abc");
  // Text that is not a pairing link, or has no c, comes back trimmed but otherwise unchanged, so a
  // bare code can go through the same function.
  EXPECT_EQ(nv::pairLinkCode("norvalight://other?c=abc"), "norvalight://other?c=abc");
  EXPECT_EQ(nv::pairLinkCode(" norvalight://pair?d=abc "), "norvalight://pair?d=abc");
  EXPECT_TRUE(nv::PairingCode::parse(link));
  EXPECT_FALSE(nv::PairingCode::parse("norvalight://pair?d=" + code));
}

TEST(Fingerprint, Base64UrlOfItsBytes) {
  // 32 bytes are 256 bits, which need 43 characters of 6 bits without padding.
  EXPECT_EQ(nv::fingerprintBase64Url(kFp).size(), 43u);
  // fb ff splits into 62, 63 and 60, the last filled up with two zero bits: "-", "_" and "8".
  EXPECT_EQ(nv::fingerprintBase64Url("fb:ff"), "-_8");
  EXPECT_EQ(nv::fingerprintBase64Url("fb:ff:1"), "-_8");  // a lone last digit is dropped
  EXPECT_THROW(nv::fingerprintBase64Url("zz:00"), std::invalid_argument);
}

TEST(SetupLink, BrowserAndAppForms) {
  nv::SetupLink l{"192.168.1.20", 8443, "tok/en+=", true, "fb:ff", "hub 1", {"192.168.1.20", "10.0.0.5", "10.0.0.5"}};
  // The token stands behind the "#", a part that browsers do not send to the server.
  EXPECT_EQ(l.link(), "https://192.168.1.20:8443/#setup=tok%2Fen%2B%3D");
  EXPECT_EQ(l.appLink(),
            "norvalight://pair?u=https%3A%2F%2F192.168.1.20%3A8443%2F%23setup%3Dtok%252Fen%252B%253D&fp=-_8&hub=hub+1"
            "&a=10.0.0.5");
  l.https = false;
  l.host = "[fe80::1]";
  l.addresses = {};
  EXPECT_EQ(l.link(), "http://[fe80::1]:8443/#setup=tok%2Fen%2B%3D");
  // With no addresses the parameter is left out rather than written empty.
  EXPECT_EQ(l.appLink().find("&a="), std::string::npos);
  l.host = "nvhub.local";
  l.addresses = {"192.168.1.20", "[::1]"};
  // The host is a name now, so no address is skipped. The comma between them stays bare, while
  // brackets and colons are escaped.
  EXPECT_TRUE(l.appLink().ends_with("&a=192.168.1.20,%5B%3A%3A1%5D"));
}

TEST(HubLoginLink, QueryInOrder) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((nv::HubLoginLink{"hub 1", "req/1", "fb:ff"}.uri()), "norvalight://hub-login?hub=hub+1&fp=-_8&req=req%2F1");
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(nv::decodeBase64("aGk="), "hi");
  EXPECT_EQ(nv::decodeBase64("aGk"), "hi");
  EXPECT_FALSE(nv::decodeBase64("aGl="));  // spare bits set
  EXPECT_FALSE(nv::decodeBase64("a=Gk"));
  EXPECT_FALSE(nv::decodeBase64("aGk-"));
  EXPECT_FALSE(nv::decodeBase64("aGk_", nv::Base64Alphabet::standard));
  EXPECT_FALSE(nv::decodeBase64("a"));
}

// Every length of tail (none, two or three characters after the last whole four), in both alphabets, with and
// without padding, and with every byte value.
TEST(Base64, EncodesAndDecodesEveryLength) {
  std::string bytes;
  // 167 is odd, so any 256 consecutive values of n give every byte once; 300 of them cover the
  // whole range.
  for (int n = 0; n < 300; ++n) bytes += static_cast<char>((n * 167 + 13) & 0xff);
  for (std::size_t length = 0; length <= 12; ++length)
    for (auto alphabet : {nv::Base64Alphabet::standard, nv::Base64Alphabet::url})
      for (bool pad : {true, false}) {
        // Every length starts at a different offset, so the tails hold different bytes. The last
        // slice ends at 96, well within the 300.
        const std::string in = bytes.substr(length * 7, length);
        EXPECT_EQ(nv::decodeBase64(nv::encodeBase64(in, alphabet, pad), alphabet), in) << length << " " << pad;
      }
  EXPECT_EQ(nv::decodeBase64(nv::encodeBase64(bytes)), bytes);
  EXPECT_FALSE(nv::decodeBase64("aGk=aGk="));  // "=" only at the end
  EXPECT_FALSE(nv::decodeBase64("aGVsbG8*"));  // a bad character in the last whole four
}

TEST(CodeSvg, SizeFollowsTheSymbol) {
  const std::string svg = nv::codeSvg("HELLO");  // fits version 1
  // Version 1 has 21 modules per side; 4 empty ones on either side make 29, and 6 units each give
  // 174. The first dark module therefore starts at 4 x 6 = 24.
  EXPECT_TRUE(
      svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"174\" height=\"174\" "
                      "viewBox=\"0 0 174 174\" role=\"img\" aria-label=\"Pairing code\">"
                      "<rect width=\"174\" height=\"174\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"M24 24h6v6h-6z"))
      << svg.substr(0, 300);
  EXPECT_TRUE(svg.ends_with("\"/></svg>"));
  const auto symbol = nv::makeQrSymbol(nv::offerLink(nv::PairingCode{"hub", {"192.168.1.2"}, 8443, kFp, "x"}.text()));
  // A real pairing link does not fit version 1, whose side is 21, so the symbol has to grow with
  // the text.
  EXPECT_GT(symbol.size, 21);
  EXPECT_EQ(symbol.rows().size(), static_cast<std::size_t>(symbol.size));
  EXPECT_EQ(symbol.rows()[0].substr(0, 7), "1111111");  // the finder pattern's top edge
  // 3000 bytes are more than the largest QR symbol holds, and that is reported by an exception
  // rather than a shortened code.
  EXPECT_THROW(nv::makeQrSymbol(std::string(3000, 'x')), std::length_error);
}

}  // namespace

TEST(PairLinkCode, AnEmptyQueryBeforeAFragmentIsReadSafely) {
  // Found by the fuzzer: Boost.URL's parameter view read past the end of this query.
  EXPECT_EQ(nv::pairLinkCode("NORVALIGHT:/pair/?#;RRRRRRRR"), "NORVALIGHT:/pair/?#;RRRRRRRR");
  // The "+" inside the value becomes a blank, the blanks at its ends are trimmed, and the fragment
  // does not belong to it.
  EXPECT_EQ(nv::pairLinkCode("norvalight://pair?x=1&c=%20NVHUB1%3Aab+cd%20#frag"), "NVHUB1:ab cd");
  // A c without "=" counts as missing and the text comes back as it is. With "=" an empty value
  // counts as given, and the first c wins over a later one.
  EXPECT_EQ(nv::pairLinkCode("norvalight://pair?c"), "norvalight://pair?c");
  EXPECT_EQ(nv::pairLinkCode("norvalight://pair?c=&c=x"), "");
}
