#pragma once
// One app connection's sealed channel through the relay: the plain hello exchange, the key derivation from the
// hub's static X25519 key and the app's key of that connection, and AES-256-GCM frames with counter nonces
// that only rise, so a frame the relay replays or reorders never opens twice.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nv {

// The 32-byte X25519 shared secret of a private key and a peer's public key given as standard base64; none when
// the text is not base64 of 32 bytes or the agreement fails.
std::optional<std::string> x25519SharedSecret(EVP_PKEY* own, std::string_view peerPublicText);

// Throws std::invalid_argument ("hubNonce: must be 32 bytes") for a nonce of another length and
// std::runtime_error when the app key cannot be used.
std::array<std::uint8_t, 32> deriveSessionKey(EVP_PKEY* hubKey, std::string_view appPublicText,
                                              std::string_view connectionId,
                                              const std::optional<std::string>& hubNonce);

// Plaintext of an opened frame that is not UTF-8; the counter has moved past the frame.
class RelayFrameNotUtf8 : public std::runtime_error {
 public:
  RelayFrameNotUtf8() : std::runtime_error("a sealed frame held text that is not UTF-8") {}
};

// One direction's AES-256-GCM context: keyed once, then given only each frame's nonce, so that a frame does not
// set up a cipher of its own. A copy keys a context of its own on first use.
class GcmContext {
 public:
  GcmContext() = default;
  GcmContext(const GcmContext&) {}
  GcmContext& operator=(const GcmContext&) {
    ctx_.reset();
    return *this;
  }
  GcmContext(GcmContext&&) noexcept = default;
  GcmContext& operator=(GcmContext&&) noexcept = default;

  // Ready for a frame under this nonce; false when OpenSSL fails.
  bool start(bool encrypt, const std::array<std::uint8_t, 32>& key, const unsigned char* nonce);
  EVP_CIPHER_CTX* get() const { return ctx_.get(); }

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
};

struct RemoteSession {
  bool kdf2 = false;
  std::array<std::uint8_t, 32> key{};
  std::uint8_t ownDirection = 2;
  std::uint8_t peerDirection = 1;
  std::uint64_t sendCounter = 0;
  std::int64_t lastReceived = 0;
  // Keyed from `key` on first use; the key is not changed after.
  GcmContext sealer;
  GcmContext opener;
  // Room for the sealed bytes before their base64, kept from frame to frame.
  std::string sealed;

  // Derives the key; kdf2 is set exactly when a hub nonce is given. Throws what deriveSessionKey throws.
  static RemoteSession make(std::string_view appPublicText, std::string_view connectionId,
                            const std::optional<std::string>& hubNonce, EVP_PKEY* hubKey);

  // {"e": base64(nonce | ciphertext | tag)} with the next counter.
  std::string seal(std::string_view text);
  // Only the base64 of that frame, onto the end of `out`: for a frame written straight into a larger text.
  void sealBase64(std::string& out, std::string_view text);
  // The plaintext, or none for a frame that is not authentic, not new or not well formed (nothing changes then).
  // Throws RelayFrameNotUtf8 for an authentic frame whose plaintext is not UTF-8.
  std::optional<std::string> open(std::string_view frameText);
};

// {"t":"hello","v":1,"c":...} and in the second mode "kdf":2 and "n": the hub nonce in base64.
std::string helloFrame(std::string_view connectionId, const std::optional<std::string>& hubNonce);
std::optional<std::string> helloAppKey(const nlohmann::json& frame);
bool isKdf2Hello(const nlohmann::json& frame);
// The nonce of a hub-to-app frame.
std::array<std::uint8_t, 12> sessionNonce(std::uint64_t counter);
// Lower-case hex SHA-256 of the 32 key bytes with the bit X25519 ignores cleared; none for a bad key text.
std::optional<std::string> appKeyFingerprint(std::string_view appPublicText);

bool isStrictUtf8(std::string_view s);

}  // namespace nv
