#pragma once

// A still image straight from a camera: its snapshot URL (ONVIF GetSnapshotUri, typed and then the hub's own
// body, else the camera database's paths) and one HTTP fetch of it with a size cap. Credentials go out only
// when the camera asks for them (Basic after a Basic challenge, Digest after a Digest one), only to the host
// the hub reached, and redirects are not followed.

#include "nv_core/onvif/onvif_session.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nv {

inline constexpr std::size_t kStillLimit = 12 * 1024 * 1024;  // 12,582,912 bytes
inline constexpr std::chrono::seconds kDatabaseStillLimit{3};

namespace SnapshotSoap {
std::string getSnapshotUri(std::string_view profileToken);  // Media1, default namespace
// The first Uri element (any prefix) whose text starts with "http", depth first; none otherwise.
std::optional<std::string> readSnapshotUri(const pugi::xml_node& answer);
}  // namespace SnapshotSoap

// Typed: the GetSnapshotUriResponse's MediaUri (Media1) or Uri (Media2) as the schema gives it; throws
// OnvifTypeError for an answer that breaks the schema's types. An empty URI is an empty text.
std::string readTypedSnapshotUri(const SoapAnswer& answer, bool media2);

// JPEG (FF D8 FF, at least 6 bytes) or PNG (its 8-byte signature, at least 16 bytes).
bool isStillImage(std::string_view bytes);

// The URL with its host replaced by the host part of `reached` (its port and path kept); unchanged when it does
// not parse.
std::string onReachedHost(std::string_view url, std::string_view reached);

class CameraSnapshotService {
 public:
  // Never throws: every failure is logged and gives none.
  boost::asio::awaitable<std::optional<std::string>> findSnapshotUri(std::string host, std::string username,
                                                                     std::string password) const;
  boost::asio::awaitable<std::optional<std::string>> fetchStill(std::string url, std::string username,
                                                                std::string password, std::chrono::milliseconds timeout,
                                                                bool stillOnly = false) const;
};

}  // namespace nv
