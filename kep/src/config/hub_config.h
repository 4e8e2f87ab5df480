#pragma once

// Everything the hub takes from its environment. There is no configuration file: the entry builds one
// HubConfig before the daemon exists and the daemon hands its values on. Reading never fails: a value that
// does not parse falls back to its default.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_platform.h"

namespace kep {

// The environment as a map of name to value; an absent name is an unset variable.
using Environment = std::map<std::string, std::string, std::less<>>;

// The process environment as such a map.
Environment processEnvironment();

enum class HubMode { standalone };
std::string_view toString(HubMode mode) noexcept;  // "HubMode.standalone"

// The media engine's ports.
struct Go2rtcPorts {
  int api = 1984;   // its HTTP API on 127.0.0.1
  int rtsp = 8554;  // the restream port
  int srtp = 8445;
  int webrtc = 8555;
  bool rtspOnLan = true;
  bool operator==(const Go2rtcPorts&) const = default;
};

using UpdateAuthorityKey = std::array<std::uint8_t, 32>;

struct HubConfig {
  int port = 8443;
  std::string address = "0.0.0.0";
  std::string stateDirectory = "/var/lib/nvhub";
  HubMode mode = HubMode::standalone;
  std::optional<std::string> go2rtcBinary;  // none: the media engine is not configured
  HostPlatform platform = HostPlatform::linux;
  std::optional<std::string> wallRendererBinary;
  std::optional<std::string> recordings;
  std::optional<std::string> updateFeed;  // none: no update feed is configured
  std::optional<UpdateAuthorityKey> updateAuthorityKey;
  std::optional<std::string> updateToken;
  std::optional<std::string> signalUrl;  // none: no remote-access relay is configured
  bool recordOnBootDevice = false;
  Go2rtcPorts go2rtcPorts;
  bool advertise = true;
  bool tls = true;

  // The port from the command line, when given, replaces NVHUB_PORT.
  static HubConfig fromEnvironment(std::optional<int> port = std::nullopt);
  static HubConfig fromEnvironment(const Environment& env, std::optional<int> port = std::nullopt);

  std::string recordingsDirectory() const;  // `recordings`, else the state directory + "/recordings"
  std::string wallRendererPath() const;     // the configured renderer, else /usr/local/bin/nvwall_render
  std::string hostProfilePath() const;      // the state directory + "/host-profile.json"
  // The key updates must be signed with: the configured one, else the one a packager built in (NV_UPDATE_AUTHORITY
  // at configure time), else none at all: this build carries no key of its own.
  std::vector<UpdateAuthorityKey> updateAuthorityKeys() const;
};

// Surrounding white space ignored, then an optional sign and decimal digits, or "0x"/"0X" and hexadecimal
// digits. Anything else (the empty text included, or a value beyond int) does not parse.
std::optional<int> parseInteger(std::string_view text);

Go2rtcPorts go2rtcPortsFromEnvironment(const Environment& env);

// NVHUB_GO2RTC when set (and only there: none when that file is missing), else "go2rtc" beside the hub's own
// executable, else "vendor/go2rtc" below the working directory. `executablePath` stands in for the hub's own
// resolved executable.
std::optional<std::string> findGo2rtc(const Environment& env, std::optional<std::string> executablePath = std::nullopt);

// Standard base64 of exactly 32 bytes, surrounding blanks ignored; anything else gives none.
std::optional<UpdateAuthorityKey> decodeUpdateAuthority(std::optional<std::string_view> value);

}  // namespace kep
