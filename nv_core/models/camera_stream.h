#pragma once

// One video stream of a camera and the rule that gives roles to the streams of a camera whose document has none.

#include "nv_core/models/enum_names.h"
#include "nv_core/strings.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

// `manual` is never given by the hub; a document that carries it keeps it.
enum class StreamRole { main, sub, extra, manual };
template <>
struct EnumNames<StreamRole> {
  static constexpr std::string_view type = "StreamRole";
  static constexpr std::array<std::string_view, 4> names{"main", "sub", "extra", "manual"};
};
std::optional<StreamRole> streamRoleFromName(std::string_view name);

// What `CameraStream::labelled` takes besides the role and URL.
struct StreamDetails {
  std::optional<int> streamNumber{};
  std::optional<int> lensNumber{};
  std::optional<std::string> sourceToken{};
  std::optional<int> width{};
  std::optional<int> height{};
};

// What `CameraStream::copyWith` may replace; absent members keep the old value.
struct StreamChanges {
  std::optional<std::string> url{};
  std::optional<StreamRole> role{};
  std::optional<int> streamNumber{};
  std::optional<int> lensNumber{};
  std::optional<int> width{};
  std::optional<int> height{};
};

struct CameraStream {
  std::string name{};  // empty when not known
  std::string url{};   // RTSP as a rule; user name and password ride in its user information
  std::optional<StreamRole> role{};
  std::optional<int> streamNumber{};  // of an extra stream among its lens's streams, from 1
  std::optional<int> lensNumber{};    // of a multi-lens camera, from 1
  std::optional<int> width{};
  std::optional<int> height{};
  std::optional<std::string> sourceToken{};  // the camera's token of the video source (lens) behind the stream

  // Numbers may be any JSON number and are cut toward zero. A wrong JSON type under name, url, sourceToken or a
  // number throws JsonTypeError; under role it reads as none.
  static CameraStream fromJson(const nlohmann::ordered_json& j);
  nlohmann::ordered_json toJson() const;

  // A stream named by `streamDisplayName` from its role and numbers.
  static CameraStream labelled(const CoreStrings& l, StreamRole role, std::string url, StreamDetails details = {});

  // The name and source token are always kept; nothing can be cleared this way.
  CameraStream copyWith(const StreamChanges& changes) const;

  bool operator==(const CameraStream&) const = default;
};

// "Main", "Sub", "Manual", or the strings' stream label for an extra stream (stream 1 when no number); with a lens
// number, the strings' lens label around that name ("Lens 2 Sub").
std::string streamDisplayName(const CoreStrings& l, std::optional<int> lensNumber, StreamRole role,
                              std::optional<int> streamNumber);

// Gives roles (and lens and stream numbers) to a list in which no stream has a role yet: per video source, the
// largest picture is main, the smallest sub, those between extra. A list in which any stream has a role, and the
// empty list, come back unchanged. The order of the list never changes.
std::vector<CameraStream> assignStreamRoles(std::vector<CameraStream> streams);

}  // namespace nv

template <>
struct std::hash<nv::CameraStream> {
  std::size_t operator()(const nv::CameraStream& s) const noexcept;
};
