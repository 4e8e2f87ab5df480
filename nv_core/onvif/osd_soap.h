#pragma once

// The on-screen overlay vocabulary of ONVIF Media1: the hub's own GetOSDs, GetOSDOptions, CreateOSD, SetOSD
// and DeleteOSD bodies, the lenient readers of overlays and options, the rules that find a free place for the
// hub's overlay, and the refusal value with its texts.

#include <pugixml.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nv {

enum class OsdPosition { upperLeft, upperRight, lowerLeft, lowerRight, custom };
std::string_view osdWireName(OsdPosition position);  // "UpperLeft" ...

struct CameraOsd {
  std::string token;
  std::optional<std::string> videoSourceConfigurationToken;
  std::optional<std::string> type;
  std::optional<OsdPosition> position;
  std::optional<double> x, y;  // a custom position's coordinates, -1..1, y upwards
  std::optional<std::string> text;
  std::optional<int> fontSize;
  std::optional<std::string> textType;

  bool isPlainText() const;
  // A named position, or the quadrant of a custom one with both coordinates.
  std::optional<OsdPosition> corner() const;
  std::string toString() const;  // for log lines
};

struct OsdOptions {
  std::optional<int> total, plainText;
  std::vector<OsdPosition> positions;  // the camera's order; empty offers every position
  std::vector<std::string> textTypes;
  std::optional<int> fontSizeMin, fontSizeMax;
  std::optional<bool> backgroundColor;  // none: the answer had no text options

  bool offers(OsdPosition position) const;
  std::string toString() const;
};

struct OnvifOsdState {
  std::vector<CameraOsd> overlays;
  OsdOptions options;
};

enum class OsdFailureReason {
  full,
  positionUnsupported,
  notReported,
  keptOld,
  deleteIgnored,
  noNameOverlay,
  dateTimeOverlay,
  media2Only,
  noMediaService,
  noVideoSourceConfig,
};
std::string_view osdFailureName(OsdFailureReason reason);  // "full" ...

// An overlay write or delete the camera cannot do, or accepted and did not carry out.
class OsdWriteFailure : public std::runtime_error {
 public:
  explicit OsdWriteFailure(OsdFailureReason reason, std::optional<int> total = std::nullopt,
                           std::optional<int> plainText = std::nullopt,
                           std::optional<std::string> position = std::nullopt,
                           std::optional<std::string> kept = std::nullopt);
  static std::string message(OsdFailureReason reason, std::optional<int> total, std::optional<int> plainText,
                             const std::optional<std::string>& position, const std::optional<std::string>& kept);
  OsdFailureReason reason;
  std::optional<int> total, plainText;
  std::optional<std::string> position, kept;
};

// A named position without coordinates, or custom with both.
struct OsdPlace {
  OsdPosition position = OsdPosition::upperLeft;
  std::optional<double> x, y;
  bool operator==(const OsdPlace&) const = default;
};

namespace OsdSoap {

std::string getOsds(const std::optional<std::string>& configurationToken);
std::string getOsdOptions(std::string_view configurationToken);
// `position` and the coordinates may be absent; with both coordinates the position is written as Custom.
std::string createOsd(bool background, std::optional<double> x, std::optional<double> y,
                      std::optional<OsdPosition> position, std::string_view text,
                      std::string_view videoSourceConfigurationToken);
std::string setOsd(bool background, std::optional<double> x, std::optional<double> y, std::string_view token,
                   std::optional<OsdPosition> position, std::string_view text,
                   std::string_view videoSourceConfigurationToken);
std::string deleteOsd(std::string_view token);

std::vector<CameraOsd> readOsds(const pugi::xml_node& answer);
OsdOptions readOsdOptions(const pugi::xml_node& answer);
std::optional<OsdPosition> parsePosition(std::optional<std::string_view> text);

// "0.9", "-0.9", "1.0": the shortest text that reads back as the number, a whole one with ".0".
std::string coordinateText(double v);

}  // namespace OsdSoap

OsdPlace cornerPoint(OsdPosition corner);
bool positionOffered(const OsdOptions& options, OsdPosition position);
std::optional<OsdPosition> quadrantOf(const CameraOsd& overlay);
bool samePlace(const CameraOsd& a, const CameraOsd& b);
// Where the hub's overlay goes when the wanted place is not offered or taken; none when nowhere fits.
std::optional<OsdPlace> choosePosition(OsdPosition wanted, const OsdOptions& options,
                                       const std::optional<CameraOsd>& current, const std::vector<CameraOsd>& others);

}  // namespace nv
