/*
 * Seals and opens the text frames of one app connection and handles the hello messages that set it
 * up. RemoteSession::make turns the hub key, the app key, the connection id and an optional hub
 * nonce into the AES key both directions use. After that seal and open each work with a counter
 * and cipher context of their own, so sending does not disturb receiving. A session's counters and
 * contexts change with each frame and have no lock here, so calls on one session must not overlap.
 */
#include "nv_core/hub/relay_session.h"

#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

#include "nv_core/hub/relay_labels.h"
#include "nv_core/pair/base64.h"

namespace nv {

namespace {

using Json = nlohmann::ordered_json;

// One deleter for both OpenSSL types, so early returns and throws release them.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Extract and expand in one run; a failing step or a length other than 32 throws, so a partly
// filled key is never returned.
std::array<std::uint8_t, 32> hkdfSha256(std::string_view secret, std::string_view salt, std::string_view info) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytes(salt), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes(secret), static_cast<int>(secret.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    throw std::runtime_error("HKDF failed");
  return out;
}

bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The base64 of a frame written as {"e":"..."}, blanks between its parts allowed, with nothing to unescape;
// none for any other text, which the JSON parser reads instead.
std::optional<std::string_view> plainSealedText(std::string_view frame) {
  auto skip = [&frame] {
    while (!frame.empty() && isJsonBlank(frame.front())) frame.remove_prefix(1);
  };
  // A failed take may already have dropped blanks from the front, which does no harm because the
  // caller then gives up on this route.
  auto take = [&frame, &skip](std::string_view word) {
    skip();
    if (!frame.starts_with(word)) return false;
    frame.remove_prefix(word.size());
    return true;
  };
  if (!take("{") || !take("\"e\"") || !take(":") || !take("\"")) return std::nullopt;
  // The closing quote, and no escape before it (find_first_of would look each character up in its set with a
  // call of its own).
  const std::size_t close = frame.find('"');
  if (close == std::string_view::npos || frame.substr(0, close).find('\\') != std::string_view::npos)
    return std::nullopt;
  // This is a view into the caller's text, valid only as long as that text.
  const std::string_view inner = frame.substr(0, close);
  frame.remove_prefix(close + 1);
  if (!take("}")) return std::nullopt;
  skip();
  if (!frame.empty()) return std::nullopt;
  return inner;
}

}  // namespace

bool GcmContext::start(bool encrypt, const std::array<std::uint8_t, 32>& key, const unsigned char* nonce) {
  // With cipher and key passed as null, OpenSSL keeps the key schedule it has and takes only the
  // new nonce. The key argument therefore counts on the first call alone.
  if (ctx_) return EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce, encrypt ? 1 : 0) == 1;
  ctx_.reset(EVP_CIPHER_CTX_new());
  if (ctx_ && EVP_CipherInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce, encrypt ? 1 : 0) == 1)
    return true;
  // A context that failed its first setup must go, or the next call would take it for a keyed one.
  ctx_.reset();
  return false;
}

bool isStrictUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight bytes of ASCII at a time: a frame's text is mostly that.
    if (i + 8 <= s.size()) {
      // The copy avoids an unaligned read. The mask tests the top bit of all eight bytes at once;
      // if one is set, a single character is decoded below and the fast test is tried again after
      // it.
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 = 233,
      // which is U+00E9.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::optional<std::string> x25519SharedSecret(EVP_PKEY* own, std::string_view peerPublicText) {
  auto peerBytes = decodeBase64(peerPublicText);
  if (!own || !peerBytes || peerBytes->size() != 32) return std::nullopt;
  std::unique_ptr<EVP_PKEY, CtxFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(*peerBytes), peerBytes->size()));
  if (!peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(own, nullptr));
  std::string secret(32, '\0');
  std::size_t len = secret.size();
  // OpenSSL refuses a peer key of small order (an all-zero secret) here.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1 || len != 32)
    return std::nullopt;
  return secret;
}

std::array<std::uint8_t, 32> deriveSessionKey(EVP_PKEY* hubKey, std::string_view appPublicText,
                                              std::string_view connectionId,
                                              const std::optional<std::string>& hubNonce) {
  if (hubNonce && hubNonce->size() != 32) throw std::invalid_argument("hubNonce: must be 32 bytes");
  auto secret = x25519SharedSecret(hubKey, appPublicText);
  if (!secret) throw std::runtime_error("the app key cannot be used");
  // Without a hub nonce the connection id alone is the salt. With one, the salt is the id, a zero
  // byte and the 32 nonce bytes, so an 8-byte id gives 41 bytes. The label differs too, which
  // keeps the keys of the two modes apart.
  if (!hubNonce) return hkdfSha256(*secret, connectionId, kRelayKdfLabel1);
  std::string salt(connectionId);
  salt += '\0';
  salt += *hubNonce;
  return hkdfSha256(*secret, salt, kRelayKdfLabel2);
}

RemoteSession RemoteSession::make(std::string_view appPublicText, std::string_view connectionId,
                                  const std::optional<std::string>& hubNonce, EVP_PKEY* hubKey) {
  RemoteSession s;
  s.key = deriveSessionKey(hubKey, appPublicText, connectionId, hubNonce);
  s.kdf2 = hubNonce.has_value();
  return s;
}

std::array<std::uint8_t, 12> sessionNonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  n[0] = 2;
  // The counter fills bytes 4 to 11, highest byte first: 258 leaves 1 in byte 10 and 2 in byte 11.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return n;
}

void RemoteSession::sealBase64(std::string& out, std::string_view text) {
  // The counter rises before anything can fail, so a throw costs a number but never lets a nonce
  // serve twice under this key.
  const std::uint64_t counter = ++sendCounter;
  auto nonce = sessionNonce(counter);
  // Both directions share one key; the differing first byte keeps their nonces apart when their
  // counters are equal.
  nonce[0] = ownDirection;
  // The layout is 12 bytes of nonce, the ciphertext, as long as the text, and 16 bytes of tag.
  sealed.resize(12 + text.size() + 16);
  auto* o = reinterpret_cast<unsigned char*>(sealed.data());
  std::copy(nonce.begin(), nonce.end(), o);
  int len = 0;
  EVP_CIPHER_CTX* ctx = nullptr;
  if (!sealer.start(true, key, nonce.data()) || !(ctx = sealer.get()) ||
      EVP_EncryptUpdate(ctx, o + 12, &len, bytes(text), static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, o + 12 + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + text.size()) != 1)
    throw std::runtime_error("AES-GCM sealing failed");
  appendBase64(out, sealed);
}

std::string RemoteSession::seal(std::string_view text) {
  // The JSON text {"e": ...} written as it is: base64 holds nothing a JSON string escapes.
  std::string frame;
  // Base64 of n + 28 bytes takes (n + 30) / 3 * 4 characters, so the frame is built without
  // growing.
  frame.reserve(10 + (text.size() + 30) / 3 * 4);
  frame += "{\"e\":\"";
  sealBase64(frame, text);
  frame += "\"}";
  return frame;
}

std::optional<std::string> RemoteSession::open(std::string_view frameText) {
  std::optional<std::string> raw;
  if (auto plainText = plainSealedText(frameText)) {
    raw = decodeBase64(*plainText);
  } else {
    const auto j = Json::parse(frameText, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto e = j.find("e");
    if (e == j.end() || !e->is_string()) return std::nullopt;
    raw = decodeBase64(e->get_ref<const std::string&>());
  }
  // 28 is nonce plus tag, so an empty text still passes.
  if (!raw || raw->size() < 28) return std::nullopt;
  const auto* p = bytes(*raw);
  if (p[0] != peerDirection) return std::nullopt;
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[4 + i];
  const auto counter = static_cast<std::int64_t>(u);
  // Gaps are fine, repeats are not: after 5, a 9 opens and a later 7 is refused. Counting starts
  // above 0, and a value with the top bit set turns negative and fails here.
  if (counter <= lastReceived) return std::nullopt;

  const std::size_t n = raw->size() - 28;
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  unsigned char tag[16];
  std::copy(p + 12 + n, p + 28 + n, tag);
  EVP_CIPHER_CTX* ctx = nullptr;
  // EVP_DecryptFinal_ex checks the tag, so the tag must be set before it, and the decrypted bytes
  // mean nothing until it succeeds.
  if (!opener.start(false, key, p) || !(ctx = opener.get()) ||
      EVP_DecryptUpdate(ctx, out, &len, p + 12, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1 || EVP_DecryptFinal_ex(ctx, out + len, &len) != 1)
    return std::nullopt;
  // Moved only once the tag has matched, so a forged frame with a high counter cannot shut out the
  // genuine ones that follow.
  lastReceived = counter;
  if (!isStrictUtf8(plain)) throw RelayFrameNotUtf8();
  return plain;
}

std::string helloFrame(std::string_view connectionId, const std::optional<std::string>& hubNonce) {
  Json j = Json::object();
  j["t"] = "hello";
  j["v"] = 1;
  j["c"] = std::string(connectionId);
  if (hubNonce) {
    j["kdf"] = 2;
    j["n"] = encodeBase64(*hubNonce);
  }
  return j.dump();
}

// Checks only the shape of the hello; whether the text is base64 of 32 bytes is decided in
// x25519SharedSecret.
std::optional<std::string> helloAppKey(const nlohmann::json& frame) {
  if (!frame.is_object()) return std::nullopt;
  auto t = frame.find("t");
  auto epk = frame.find("epk");
  if (t == frame.end() || *t != "hello" || epk == frame.end() || !epk->is_string()) return std::nullopt;
  const auto& text = epk->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

bool isKdf2Hello(const nlohmann::json& frame) {
  if (!frame.is_object()) return false;
  auto t = frame.find("t");
  auto kdf = frame.find("kdf");
  // The integer test comes first because the JSON library would find 2.0 equal to 2.
  return t != frame.end() && *t == "hello" && kdf != frame.end() && kdf->is_number_integer() && *kdf == 2;
}

// Key texts whose last byte is 0x85 or 0x05, otherwise alike, are the same X25519 key and get the
// same fingerprint.
std::optional<std::string> appKeyFingerprint(std::string_view appPublicText) {
  auto raw = decodeBase64(appPublicText);
  if (!raw || raw->size() != 32) return std::nullopt;
  (*raw)[31] = static_cast<char>(static_cast<unsigned char>((*raw)[31]) & 0x7F);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes(*raw), raw->size(), digest);
  return hex(digest, sizeof digest);
}

}  // namespace nv
