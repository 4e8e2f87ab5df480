/*
 * Checks a relay's challenge, derives a shared secret from its `epk` and the hub's key pair, and
 * turns an HMAC-SHA256 into the JSON answer. relayProof() reads the challenge and does the base64
 * of nonce and MAC, while relayProofMac() works on the raw nonce bytes. A check or step that fails
 * gives nullopt, and no state is kept between calls.
 */
#include "remote/relay_proof.h"

#include <openssl/hmac.h>

#include "nv_core/hub/relay_session.h"
#include "nv_core/pair/base64.h"

namespace kep {

std::optional<std::string> relayProofMac(std::string_view keyId, EVP_PKEY* keyPair, std::string_view nonce,
                                         std::string_view relayPublicText) {
  if (nonce.size() != 32) return std::nullopt;
  auto secret = nv::x25519SharedSecret(keyPair, relayPublicText);
  if (!secret) return std::nullopt;
  // The nonce comes first and is exactly 32 bytes here, so the key id starts at byte 32 and needs
  // no separator. Swapping the two would change the MAC.
  std::string message(nonce);
  message += keyId;
  unsigned char mac[32];
  unsigned int len = sizeof mac;
  if (!HMAC(EVP_sha256(), secret->data(), static_cast<int>(secret->size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len) ||
      len != sizeof mac)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

std::optional<nlohmann::ordered_json> relayProof(const nlohmann::json& challenge, std::string_view keyId,
                                                 EVP_PKEY* keyPair, std::string_view publicKeyText) {
  if (!challenge.is_object()) return std::nullopt;
  auto v = challenge.find("v");
  // The type is tested before the value because the library compares 4.0 equal to 4; only an
  // integer 4 passes.
  if (v == challenge.end() || !v->is_number_integer() || *v != kRelayProtocolVersion) return std::nullopt;
  auto nonce = challenge.find("nonce");
  auto epk = challenge.find("epk");
  if (nonce == challenge.end() || epk == challenge.end() || !nonce->is_string() || !epk->is_string())
    return std::nullopt;
  auto nonceBytes = nv::decodeBase64(nonce->get_ref<const std::string&>());
  if (!nonceBytes || nonceBytes->size() != 32) return std::nullopt;
  auto mac = relayProofMac(keyId, keyPair, *nonceBytes, epk->get_ref<const std::string&>());
  if (!mac) return std::nullopt;
  nlohmann::ordered_json proof = nlohmann::ordered_json::object();
  proof["t"] = "proof";
  proof["v"] = kRelayProtocolVersion;
  proof["pk"] = std::string(publicKeyText);
  proof["mac"] = nv::encodeBase64(*mac);
  return proof;
}

}  // namespace kep
