#pragma once
// The HKDF info labels of the relay sessions. The phone app builds in the same two, and the app stand-in of the
// tests reads them from this file, so they are written here only.

#include <string_view>

namespace nv {

inline constexpr std::string_view kRelayKdfLabel1 = "nvhub-relay-session1";       // 20 bytes: the first mode
inline constexpr std::string_view kRelayKdfLabel2 = "nvhub-relay-session2nonce";  // 25 bytes: with a hub nonce

static_assert(kRelayKdfLabel1.size() == 20 && kRelayKdfLabel2.size() == 25);

}  // namespace nv
