#pragma once

// Names made from a camera id for places that take only a small alphabet: the media engine's stream names and
// the footage folders. The id comes from the camera itself (its endpoint reference or MAC), so such a name must
// stay short whatever the camera sends, and two ids must never share one name.

#include <cstddef>
#include <string>
#include <string_view>

namespace nv {

enum class IdNameKind {
  stream,  // the engine's alphabet: letters, digits, "_", "." and "-"
  folder,  // a folder's alphabet: letters, digits, "_" and "-" (dots become "-" as well)
};

// Longest name kept as it always was; longer ones are cut and get the hash.
inline constexpr std::size_t kIdNameKeptMax = 64;
// What stays of a cut name before its hash.
inline constexpr std::size_t kIdNameCutTo = 40;

// `plain` is the id after the kind's own character replacements: the name such a camera has always had. It is
// kept when it is at most 64 bytes and reads back as this id alone (the id itself, or the usual spellings of an
// endpoint reference "urn:uuid:...", a MAC with colons and, for folders, a dotted IPv4 address). Any other id
// gets the first 40 bytes of `plain` followed by "_h" and 12 hexadecimal digits of the SHA-256 of the id; no
// kept name ends that way, so a kept name and a hashed one never meet.
std::string boundedIdName(std::string_view id, std::string_view plain, IdNameKind kind);

}  // namespace nv
