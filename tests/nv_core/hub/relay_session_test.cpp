/*
 * Plays both ends of an encrypted relay session: the hub's side is the session under test, and the
 * app's side is written here directly on OpenSSL, so the two check each other's frame format. Both
 * key pairs come from a published test vector, and the app's end takes the key the session
 * derived. A frame travels as JSON with one base64 field holding nonce, ciphertext and tag.
 * Received counters must rise, so the order of frames within a test matters, and a refused frame
 * must leave the session usable.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "nv_core/hub/relay_session.h"
#include "nv_core/pair/base64.h"

namespace {

// Reads two digits per byte and needs an even number of them: a lone last digit would become a
// byte of its own. stoi throws if a pair does not begin with a hex digit.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// RFC 7748, section 6.1.
const std::string kAlicePrivate = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const std::string kBobPrivate = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const std::string kBobPublic = fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

// An EVP_PKEY must go back through OpenSSL's own release call, so unique_ptr needs this deleter
// instead of delete.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// X25519 takes exactly 32 raw bytes; for another length OpenSSL returns null and the Key is empty.
Key privateKey(const std::string& raw) {
  return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()),
                                          raw.size()));
}

std::string publicText(EVP_PKEY* k) {
  unsigned char pub[32];
  // Goes in as the room available and comes back as the number of bytes written.
  std::size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(k, pub, &len);
  return nv::encodeBase64(std::string_view(reinterpret_cast<const char*>(pub), len));
}

// The app's side of a session: the same key, sealing in the app's direction.
struct AppEnd {
  std::array<std::uint8_t, 32> key;
  // The caller picks the counter and the direction, so a test can repeat, skip or reverse them.
  // The result is 12 bytes of nonce, the ciphertext at the length of the text, and a 16-byte tag.
  std::string seal(std::uint64_t counter, std::string_view text, std::uint8_t direction = 1) {
    // The first byte is the direction and the next three stay zero.
    unsigned char nonce[12] = {direction};
    // The counter fills bytes 4 to 11, highest byte first: counter 5 gives seven zero bytes and
    // then 5.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(counter >> (56 - 8 * i));
    std::string out(reinterpret_cast<char*>(nonce), 12);
    out.resize(12 + text.size() + 16);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // No nonce length is set, because 12 bytes is the GCM default in OpenSSL.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
    EVP_EncryptUpdate(ctx, o + 12, &len, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
    EVP_EncryptFinal_ex(ctx, o + 12 + len, &len);
    // The tag exists only once the final call is done, so this order is fixed.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + text.size());
    EVP_CIPHER_CTX_free(ctx);
    return nlohmann::json{{"e", nv::encodeBase64(out)}}.dump();
  }
  // The plaintext of a frame the hub sealed, or none.
  std::optional<std::string> open(const std::string& frame) {
    auto raw = *nv::decodeBase64(nlohmann::json::parse(frame)["e"].get<std::string>());
    // 28 bytes are the nonce and tag of an empty text. Direction 2 marks a frame from the hub; one
    // sealed by this side is not accepted.
    if (raw.size() < 28 || raw[0] != 2) return std::nullopt;
    const std::size_t n = raw.size() - 28;
    auto* p = reinterpret_cast<unsigned char*>(raw.data());
    std::string plain(n, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The tag has to be set before the final call, which is the step that compares it. Each call
    // runs only if the one before it succeeded.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), p) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, p + 12,
                                static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, p + 12 + n) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // By now plain may already hold decrypted bytes; they must not be returned when the tag did
    // not match.
    if (!ok) return std::nullopt;
    return plain;
  }
};

class RelaySession : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared: both keys must precede the session,
  // and the session must precede appEnd, which copies its key.
  Key hub = privateKey(kAlicePrivate);
  Key app = privateKey(kBobPrivate);
  nv::RemoteSession session = nv::RemoteSession::make(publicText(app.get()), "c7", std::nullopt, hub.get());
  AppEnd appEnd{session.key};
};

TEST(RelaySecret, MatchesTheRfcVector) {
  Key alice = privateKey(kAlicePrivate);
  auto secret = nv::x25519SharedSecret(alice.get(), nv::encodeBase64(kBobPublic));
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, fromHex("4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47"));
  // One byte short: the key has to decode to 32 bytes.
  EXPECT_FALSE(nv::x25519SharedSecret(alice.get(), nv::encodeBase64(kBobPublic.substr(1))));
  EXPECT_FALSE(nv::x25519SharedSecret(alice.get(), "not base64!"));
  // A key of small order gives the all-zero secret, which is refused.
  EXPECT_FALSE(nv::x25519SharedSecret(alice.get(), nv::encodeBase64(std::string(32, '\0'))));
}

TEST_F(RelaySession, CountersOnlyRise) {
  EXPECT_FALSE(session.open(appEnd.seal(0, "{}")));  // the first frame carries 1 or more
  EXPECT_EQ(session.open(appEnd.seal(1, "{\"a\":1}")), "{\"a\":1}");
  // A jump from 1 to 5 is fine; counters need to rise, not to be consecutive.
  EXPECT_TRUE(session.open(appEnd.seal(5, "{}")));
  const std::string nine = appEnd.seal(9, "{}");
  EXPECT_TRUE(session.open(nine));
  // The identical frame a second time is refused, and so is 7 after 9.
  EXPECT_FALSE(session.open(nine));
  EXPECT_FALSE(session.open(appEnd.seal(7, "{}")));
  EXPECT_FALSE(session.open(appEnd.seal(0x8000000000000001ULL, "{}")));  // reads as negative
  // None of the refused frames moved the counter.
  EXPECT_EQ(session.lastReceived, 9);
}

TEST_F(RelaySession, RefusesTamperedAndReflectedFrames) {
  // The hub's own frame sent back carries direction byte 2.
  nv::RemoteSession other = session;
  EXPECT_FALSE(session.open(other.seal("{}")));
  // Key and tag are valid here, so it is the direction byte alone that gets the frame refused.
  EXPECT_FALSE(session.open(appEnd.seal(3, "{}", 2)));
  std::string frame = appEnd.seal(4, "{\"x\":1}");
  auto raw = *nv::decodeBase64(nlohmann::json::parse(frame)["e"].get<std::string>());
  // Flips one bit in the last byte, which belongs to the tag.
  raw.back() ^= 1;
  EXPECT_FALSE(session.open(nlohmann::json{{"e", nv::encodeBase64(raw)}}.dump()));
  // The counter moves only for a frame whose tag matched. Otherwise a forged frame with a huge
  // counter would shut out all the real ones after it.
  EXPECT_EQ(session.lastReceived, 0);
  EXPECT_EQ(session.open(appEnd.seal(6, "{\"x\":1}")), "{\"x\":1}");
  // Not JSON, no `e`, fewer than 28 bytes.
  EXPECT_FALSE(session.open("nope"));
  EXPECT_FALSE(session.open("{\"f\":\"x\"}"));
  // One byte less than a nonce and a tag need.
  EXPECT_FALSE(session.open(nlohmann::json{{"e", nv::encodeBase64(std::string(27, '\1'))}}.dump()));
  // Exactly 28 bytes: the empty text.
  EXPECT_EQ(session.open(appEnd.seal(7, "")), "");
}

TEST_F(RelaySession, NonUtf8PlaintextFailsAfterTheCounterMoved) {
  // This frame is genuine, so its counter is used up before the text is examined; the failure is
  // an exception and not an empty result.
  EXPECT_THROW(session.open(appEnd.seal(2, "\xff\xfe")), nv::RelayFrameNotUtf8);
  EXPECT_EQ(session.lastReceived, 2);
}

// The session keeps one cipher per direction: every frame after the first must still seal and open under its
// own nonce, also after a frame that failed to open.
TEST_F(RelaySession, EveryFrameOfALongSessionOpensAtTheOtherEnd) {
  // Frames to the session use even counters, and the odd one after each is sealed in the wrong
  // direction. For n = 1, 2 opens, 3 is refused, and the next round must still open 4.
  for (std::uint64_t n = 1; n <= 4; ++n) {
    const std::string text = "{\"n\":" + std::to_string(n) + "}";
    EXPECT_EQ(appEnd.open(session.seal(text)), text);
    EXPECT_EQ(session.open(appEnd.seal(2 * n, text)), text);
    EXPECT_FALSE(session.open(appEnd.seal(2 * n + 1, text, 2)));
  }
  // A copy seals under a cipher of its own, with the same key.
  nv::RemoteSession copy = session;
  EXPECT_EQ(appEnd.open(copy.seal("{}")), "{}");
}

TEST_F(RelaySession, ReadsTheFrameAsJsonWhateverItsSpelling) {
  const std::string frame = appEnd.seal(1, "{\"a\":1}");
  const std::string e = nlohmann::json::parse(frame)["e"].get<std::string>();
  // Its first character written as a JSON escape, as another writer may.
  char first[7];
  std::snprintf(first, sizeof first, "\\u%04x", static_cast<unsigned char>(e[0]));
  const std::string escaped = first + e.substr(1);
  EXPECT_EQ(session.open("{\"e\":\"" + escaped + "\"}"), "{\"a\":1}");
  // Blanks around the tokens are allowed too. The counter is 2 because the escaped frame above
  // used up 1.
  EXPECT_EQ(
      session.open(" { \"e\" : \"" + nlohmann::json::parse(appEnd.seal(2, "{}"))["e"].get<std::string>() + "\" }"),
      "{}");
  EXPECT_FALSE(session.open("{\"e\":\"" + e + "\",\"e\":\"x\"}"));
  EXPECT_FALSE(session.open("{\"e\":\"\"}"));
}

TEST_F(RelaySession, SealsWithRisingCountersInTheHubsDirection) {
  for (std::uint64_t n = 1; n <= 2; ++n) {
    auto raw = *nv::decodeBase64(nlohmann::json::parse(session.seal("hi"))["e"].get<std::string>());
    // Nonce, the two bytes of "hi", and the tag.
    ASSERT_EQ(raw.size(), 12u + 2 + 16);
    const auto nonce = nv::sessionNonce(n);
    // The hub's first frame carries counter 1, in line with the receiving side, which refuses 0.
    EXPECT_EQ(raw.substr(0, 12), std::string(nonce.begin(), nonce.end()));
  }
  EXPECT_EQ(static_cast<unsigned char>(nv::sessionNonce(1)[0]), 2);
}

TEST_F(RelaySession, KeysDependOnModeNonceAndConnection) {
  const std::string appKey = publicText(app.get());
  const std::string n1(32, 'a'), n2(32, 'b');
  // No hub nonce selects the first way of deriving the key, a nonce the second. The comparisons
  // below change one input at a time: the mode, the nonce, the connection id.
  auto first = nv::deriveSessionKey(hub.get(), appKey, "c7", std::nullopt);
  auto second = nv::deriveSessionKey(hub.get(), appKey, "c7", n1);
  EXPECT_NE(first, second);
  EXPECT_NE(second, nv::deriveSessionKey(hub.get(), appKey, "c7", n2));
  EXPECT_NE(first, nv::deriveSessionKey(hub.get(), appKey, "c8", std::nullopt));
  EXPECT_EQ(first, session.key);
  // Passing a nonce is what switches the session to the second mode.
  EXPECT_TRUE(nv::RemoteSession::make(appKey, "c7", n1, hub.get()).kdf2);
  // Written as try and catch because the message is checked as well; EXPECT_THROW looks at the
  // type only. FAIL covers the case that nothing is thrown.
  try {
    nv::deriveSessionKey(hub.get(), appKey, "c7", std::string(31, 'a'));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "hubNonce: must be 32 bytes");
  }
  // "AAAA" is valid base64 but decodes to three bytes, which is no X25519 key.
  EXPECT_THROW(nv::deriveSessionKey(hub.get(), "AAAA", "c7", std::nullopt), std::runtime_error);
}

TEST(RelayHello, FramesAndFingerprints) {
  // Compared as text, so the order of the fields is fixed. Without a nonce the kdf and n fields
  // are left out altogether.
  EXPECT_EQ(nv::helloFrame("c1", std::nullopt), R"({"t":"hello","v":1,"c":"c1"})");
  EXPECT_EQ(nv::helloFrame("c1", std::string(32, '\0')),
            R"({"t":"hello","v":1,"c":"c1","kdf":2,"n":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
  EXPECT_EQ(nv::helloAppKey(nlohmann::json::parse(R"({"t":"hello","epk":"k"})")), "k");
  EXPECT_FALSE(nv::helloAppKey(nlohmann::json::parse(R"({"t":"hello","epk":""})")));
  EXPECT_FALSE(nv::helloAppKey(nlohmann::json::parse(R"({"t":"req","epk":"k"})")));
  // A frame that is JSON but no object must be turned down, not throw.
  EXPECT_FALSE(nv::helloAppKey(nlohmann::json::parse(R"(["hello"])")));
  EXPECT_TRUE(nv::isKdf2Hello(nlohmann::json::parse(R"({"t":"hello","kdf":2})")));
  // The number 2 is required; the string "2" does not count.
  EXPECT_FALSE(nv::isKdf2Hello(nlohmann::json::parse(R"({"t":"hello","kdf":"2"})")));

  std::string key = kBobPublic;
  // X25519 ignores the top bit of the last byte, so both spellings are the same key. They must
  // share a fingerprint, or one app could appear as two.
  key[31] = static_cast<char>(static_cast<unsigned char>(key[31]) | 0x80);
  EXPECT_EQ(nv::appKeyFingerprint(nv::encodeBase64(key)), nv::appKeyFingerprint(nv::encodeBase64(kBobPublic)));
  EXPECT_EQ(nv::appKeyFingerprint(nv::encodeBase64(kBobPublic))->size(), 64u);
  // Bad lengths and undecodable texts have no fingerprint at all.
  EXPECT_FALSE(nv::appKeyFingerprint(nv::encodeBase64(kBobPublic.substr(2))));
  EXPECT_FALSE(nv::appKeyFingerprint("%%%"));
}

}  // namespace
