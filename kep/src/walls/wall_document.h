#pragma once
// The wall document the renderer reads: its three shapes (one screen, several screens, a card), how it is
// written, and how two documents compare.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "nv_core/models/camera.h"
#include "walls/tv_card.h"
#include "walls/wall_screens.h"

namespace kep {

struct DocumentSources {
  std::vector<nv::Camera> cameras;
  // The URL a tile plays at that size in pixels, or none to leave the tile out.
  std::function<std::optional<std::string>(const nv::Camera&, const nv::HubWallTile&, int width, int height)> tileUrl;
  // The pixel size of a screen; unset: 3840 x 2160.
  std::function<ScreenSize(const std::string& output)> screenSize;
  // The camera's `state` member: link, motion, recording.
  std::function<nlohmann::ordered_json(const nv::Camera&)> cameraState;
  std::optional<int> engineStarts;                                   // set only while the media engine runs
  nlohmann::ordered_json labels = nlohmann::ordered_json::object();  // TvStrings::labels
};

nlohmann::ordered_json screenDocument(const nv::HubWall& wall, const std::string& output, const DocumentSources& s);
// A tile's size in pixels on a screen of that size, each side to the nearest integer.
std::pair<int, int> tilePixels(const nv::HubWallTile& tile, const ScreenSize& screen);
std::string multiScreenDocument(const std::vector<WallPlacement>& placements, const DocumentSources& s);
std::string cardDocument(const TvCard& card, const std::string& output, bool wake, bool busy,
                         const nlohmann::ordered_json& labels);

// Written beside the path under ".new" (created owner-only, flushed), then renamed over it. The document carries
// the restream account: a ".new" that cannot be made owner-only fails the write. Throws std::system_error.
void writeDocument(const std::filesystem::path& path, const std::string& text);

// (output, tiles) per screen the document asks for; a single-screen document's output is not part of its pair.
std::vector<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>> documentScreens(const std::string& text);
bool sameLayout(const std::string& a, const std::string& b);
std::size_t documentTileCount(const std::string& text);
std::set<std::string> documentOutputs(const std::string& text);

}  // namespace kep
