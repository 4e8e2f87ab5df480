#pragma once

// The hub's one X25519 key pair for remote access. Its public half names the hub to the relay and is the static
// key with which paired apps seal their sessions; apps learn it at home, from the pairing answer. The seed lives
// in keys/remote.json, made once and never rewritten.

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kep {

class RemoteKeys {
 public:
  // Loads keys/remote.json from `keysDir`, or makes it on the first start (the folder 0700, the file 0600 from
  // its first byte). A damaged file throws std::runtime_error naming the fault and is left as it is.
  static RemoteKeys load(const std::filesystem::path& keysDir);
  // The key pair of a 32-byte seed; throws std::invalid_argument for another length.
  static RemoteKeys fromSeed(std::string_view seed);

  EVP_PKEY* keyPair() const { return key_.get(); }
  // The 32 public-key bytes in standard base64 with padding: 44 characters.
  const std::string& publicKeyText() const { return publicKeyText_; }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::shared_ptr<EVP_PKEY> key_;
  std::string publicKeyText_;
};

// "k" and the first 40 lower-case hex digits of the SHA-256 of the public key's bytes: 41 characters.
// Throws std::invalid_argument when the text is not base64.
std::string relayKeyId(std::string_view publicKeyText);

}  // namespace kep
