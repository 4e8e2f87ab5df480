#pragma once

// The update feed's signed manifest: a compact JWS (header, payload and signature in base64url, joined by dots)
// signed with Ed25519 by the update authority, and the rules that decide what a manifest may name.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kep {

struct UpdateArtifact {
  std::string url;
  std::string sha256;      // lower-cased when read
  std::int64_t bytes = 0;  // 0 when the manifest gives none
  std::string kind = "deb";

  // None unless `url` and `sha256` are text, `bytes` an integer or absent and `kind` text or absent.
  static std::optional<UpdateArtifact> fromJson(const nlohmann::ordered_json& j);
  nlohmann::ordered_json toJson() const;
};

struct UpdateManifest {
  std::string version;
  std::string notes;
  std::vector<std::pair<std::string, UpdateArtifact>> artifacts;  // in the payload's order

  // The manifest when the text is a JWS whose header says "EdDSA" and whose signature verifies with the
  // 32-byte key over the header and payload exactly as written; none for anything else.
  static std::optional<UpdateManifest> verify(std::string_view text, std::span<const std::uint8_t> authorityKey);
  const UpdateArtifact* artifactFor(std::string_view platform) const;
};

// Three integers of digits joined by dots, after trimming; none for anything else.
std::optional<std::array<std::uint64_t, 3>> parseVersion(std::string_view text);
// Both parse and the candidate is larger at the first position where they differ.
bool isNewerThan(std::string_view candidate, std::string_view running);
bool isNewerThanRunning(std::string_view candidate);

// "linux-arm64", "linux-arm" or "linux-x64" from a description of the platform ("aarch64", "armv7l", ...).
std::string platformKey(std::string_view description);
// The key of the platform this hub program was built for.
std::string platformKey();
// "msi" for a windows key, else "deb".
std::string artifactKind(std::string_view platform);
// The URL's last path segment, lower-cased, has no dot or ends in "." and the kind.
bool artifactUrlFits(std::string_view url, std::string_view kind);
// A version and kind that may become part of a file name: exactly three numbers, and lower-case letters and
// digits.
bool nameableVersion(std::string_view version);
bool nameableKind(std::string_view kind);

}  // namespace kep
