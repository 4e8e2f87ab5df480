#pragma once

// A camera's video encoder configurations over ONVIF Media1: the hub's own GetVideoEncoderConfigurations,
// GetVideoEncoderConfigurationOptions and SetVideoEncoderConfiguration bodies, their lenient readers (any
// prefix, any case, missing elements), changes merged into a configuration, and the choices offered for one.

#include "nv_core/models/camera_capabilities.h"  // Resolution

#include <pugixml.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv {

struct EncoderMulticast {
  std::string type;
  std::optional<std::string> ipv4Address;
  int port = 0;
  int ttl = 0;
  bool autoStart = false;
  bool operator==(const EncoderMulticast&) const = default;
};

struct EncoderChanges {
  std::optional<int> width, height, frameRate, govLength;
  bool empty() const { return !width && !height && !frameRate && !govLength; }
};

struct EncoderConfig {
  std::string token;
  std::string name;
  int useCount = 1;
  std::string encoding = "H264";
  int width = 0;
  int height = 0;
  std::optional<std::string> quality;  // as the camera wrote it, so that 4.5 goes back as 4.5
  std::optional<int> frameRateLimit, encodingInterval, bitrateLimit;
  std::optional<int> govLength;
  std::optional<std::string> h264Profile;
  std::optional<EncoderMulticast> multicast;
  std::optional<std::string> sessionTimeout;

  // Width, height, frame rate limit and GOV length replaced where requested; everything else as read.
  EncoderConfig withChanges(const EncoderChanges& changes) const;
  // Every requested value is held (each compared only when requested).
  bool holds(const EncoderChanges& changes) const;
  bool operator==(const EncoderConfig&) const = default;
};

struct EncoderOptions {
  std::vector<Resolution> resolutions;  // distinct, largest area first
  std::vector<int> frameRates;          // ascending
  std::optional<std::pair<int, int>> govLengthRange;
};

struct EncoderChoices {
  std::vector<int> frameRates;
  std::vector<int> govLengths;
  std::vector<Resolution> resolutions;
};

namespace EncoderSoap {

std::string getConfigurations();
std::string getOptions(std::string_view configurationToken);
// The whole configuration with the changes applied, then ForcePersistence true.
std::string setConfiguration(const EncoderConfig& config, const EncoderChanges& changes);

std::vector<EncoderConfig> readConfigurations(const pugi::xml_node& answer);
EncoderOptions readOptions(const pugi::xml_node& answer);
// By width x height, largest first; equal areas keep their order.
void largestFirst(std::vector<EncoderConfig>& configs);
void largestFirst(std::vector<Resolution>& resolutions);

}  // namespace EncoderSoap

// What the camera-control screens offer for one configuration: the options when the camera gave them, else
// built-in ladders, with the configuration's own values always among them.
EncoderChoices encoderChoices(const EncoderConfig& config, const std::optional<EncoderOptions>& options);

}  // namespace nv
