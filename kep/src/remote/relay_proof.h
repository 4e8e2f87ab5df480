#pragma once
// The proof that opens every relay line: an HMAC over the relay's nonce and the hub's key id, keyed with the
// X25519 secret of the hub's key and the relay's key of this challenge.

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kep {

inline constexpr int kRelayProtocolVersion = 4;

// The 32 MAC bytes; none when the relay key cannot be used or the nonce is not 32 bytes.
std::optional<std::string> relayProofMac(std::string_view keyId, EVP_PKEY* keyPair, std::string_view nonce,
                                         std::string_view relayPublicText);
// {"t":"proof","v":4,"pk":...,"mac":...}, or none when the challenge is not one this hub can answer.
std::optional<nlohmann::ordered_json> relayProof(const nlohmann::json& challenge, std::string_view keyId,
                                                 EVP_PKEY* keyPair, std::string_view publicKeyText);

}  // namespace kep
