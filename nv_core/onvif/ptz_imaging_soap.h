#pragma once

// The hub's own PTZ and imaging bodies: the day/night (IR cut filter) switch with its lenient reader, and the
// PTZ presets, moves and stops with the presets' typed and lenient readers.

#include "nv_core/models/camera.h"
#include "nv_core/onvif/soap.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv {

enum class PtzDirection { up, down, left, right, zoomIn, zoomOut };
std::string_view ptzDirectionName(PtzDirection direction);  // "up" ...
std::optional<PtzDirection> ptzDirectionFromName(std::string_view name);

struct PtzPreset {
  std::string token;
  std::string name;
  bool operator==(const PtzPreset&) const = default;
};

// At most this many presets come from the typed GetPresets reading.
inline constexpr std::size_t kTypedPresetLimit = 100;

namespace ImagingSoap {
// Only the IR cut filter is sent, so the camera keeps its brightness, exposure and the rest.
std::string setImagingSettings(IrCutMode mode, std::string_view videoSourceToken);
std::string getImagingSettings(std::string_view videoSourceToken);
// The text of the first element (depth first) whose local name ends with "ircutfilter", trimmed.
std::optional<std::string> readIrCutFilter(const pugi::xml_node& answer);
std::optional<IrCutMode> parseIrCutMode(std::optional<std::string_view> text);
}  // namespace ImagingSoap

namespace PtzSoap {
std::string getPresets(std::string_view profileToken);
std::string stop(std::string_view profileToken);
std::string gotoPreset(std::string_view profileToken, std::string_view presetToken);
std::string gotoHomePosition(std::string_view profileToken);
// The direction's velocity (pan-tilt or zoom, never both) for one second.
std::string continuousMove(std::string_view profileToken, PtzDirection direction);
// Zero pan-tilt and zero zoom velocity, no time-out: a stop for cameras that ignore Stop.
std::string zeroMove(std::string_view profileToken);

// (name, token) of every Preset (any prefix, any case) with a token, in document order; a missing name is empty.
std::vector<std::pair<std::string, std::string>> readPresets(const pugi::xml_node& answer);
// The same from a GetPresetsResponse as the schema has it; throws OnvifTypeError otherwise.
std::vector<std::pair<std::string, std::string>> readTypedPresets(const SoapAnswer& answer);
}  // namespace PtzSoap

// "Preset <token>" when the camera gave no name or only white space; else the name trimmed.
PtzPreset presetOf(const std::string& name, const std::string& token);

}  // namespace nv
