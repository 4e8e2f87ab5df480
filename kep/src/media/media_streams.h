#pragma once

// How cameras become media-engine streams: names, loopback URLs, the engine's sources and configuration
// file, and the restream account that the engine's RTSP server asks of every reader from elsewhere.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/hub_config.h"
#include "nv_core/models/camera.h"

namespace kep {

// The engine's own roles, apart from the camera's: "main", "sub" and "s" (extra) in stream names.
enum class StreamRole { main, sub, extra };
std::string_view roleName(StreamRole role) noexcept;  // "main", "sub", "extra"

// One camera stream as the engine knows it; made on demand, never stored.
struct MediaStream {
  std::string cameraId;  // the camera's identity value, else its address
  StreamRole role = StreamRole::main;
  std::optional<int> number;  // extra streams only: the 1-based position in the camera's list
  std::string label;          // the stream's name as the camera gave it
  std::string url;            // credentials included
  std::optional<nv::StreamTransport> transport;
  bool operator==(const MediaStream&) const = default;
};

struct RestreamCredentials {
  std::string username;
  std::string password;
  bool operator==(const RestreamCredentials&) const = default;
};

// Engine stream name to the engine's source text.
using EngineSources = std::map<std::string, std::string>;

std::size_t subStreamIndex(const std::vector<nv::CameraStream>& streams);
std::vector<MediaStream> cameraMediaStreams(const nv::Camera& camera);
// The media streams of every camera, in the cameras' order.
std::vector<MediaStream> mediaStreamsOf(const std::vector<nv::Camera>& cameras);
// The name-safe form of a camera id: bounded and one-to-one (nv::boundedIdName); the usual ids keep their old slug.
std::string streamSlug(std::string_view text);
std::string mediaStreamName(const MediaStream& stream);
// The unreserved characters of RFC 3986 (letters, digits, "-._~") by byte: writers of many paths test every byte.
inline constexpr std::array<bool, 256> kUriUnreserved = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '~';
  return table;
}();
// As a URI component: only the unreserved characters stay; every other byte is %XX, so that neither the engine
// nor ffmpeg reads a quote or parenthesis of a password.
std::string uriComponent(std::string_view text);
// The same, appended to `out`.
void appendUriComponent(std::string& out, std::string_view text);
std::string loopbackRestreamUrl(const MediaStream& stream, const RestreamCredentials& credentials, int rtspPort);

// Why a stream's URL is not handed to the engine, or none when it may be: only rtsp and rtsps, and nothing
// the engine would read as its own options ("#"), nor blanks, quotes or control characters.
std::optional<std::string> unusableSourceReason(std::string_view url);

EngineSources go2rtcSources(const std::vector<MediaStream>& streams);
std::string go2rtcYaml(const std::vector<MediaStream>& streams, const std::optional<std::string>& ffmpegPath,
                       const Go2rtcPorts& ports, const RestreamCredentials& credentials);
std::string yamlQuote(std::string_view text);

// The account in "restream" of the keys folder, made when it is missing or unreadable.
RestreamCredentials loadRestreamCredentials(const std::filesystem::path& keysDirectory);
// A new password; every restream URL handed out before stops working once the engine has it.
RestreamCredentials rotateRestreamCredentials(const std::filesystem::path& keysDirectory);

// Writes a file readable by its owner alone: a 0600 temporary file beside it, then a rename, so the text is
// never readable by others, not even for a moment. Throws std::system_error or std::runtime_error.
void writeOwnerOnlyFile(const std::filesystem::path& path, std::string_view text);
// Creates the folder and its missing parents, each new one 0700.
void createOwnerOnlyDirectories(const std::filesystem::path& dir);

}  // namespace kep
