#pragma once
// Where walls go: the kernel's view of the screens (sysfs), the screen the renderer last drew on, and the rules
// that place walls on screens.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nv_core/models/hub_wall.h"

namespace kep {

struct WallPlacement {
  std::string output;
  nv::HubWall wall;
};

struct ScreenSize {
  int width = 3840;
  int height = 2160;
  bool operator==(const ScreenSize&) const = default;
};

// One reading of the connectors: the connected outputs (sorted) and their first modes (listing order).
struct ScreenReading {
  std::vector<std::string> outputs;
  std::vector<std::pair<std::string, std::string>> modes;
  // The output's own mode, else the first connected screen's that parses, else 3840 x 2160.
  ScreenSize sizeOf(const std::string& output) const;
  bool operator==(const ScreenReading&) const = default;
};

// The display connectors under one sysfs folder ("/sys/class/drm" on a real hub).
class SysfsScreens {
 public:
  // Outputs and modes in one pass over the folder.
  ScreenReading read() const;
  explicit SysfsScreens(std::filesystem::path root = "/sys/class/drm") : root_(std::move(root)) {}
  // Connectors whose status is "connected", by name (card0-HDMI-A-1 is HDMI-A-1), sorted.
  std::vector<std::string> outputs() const;
  // Connected connector to the first line of its mode list, in listing order.
  std::vector<std::pair<std::string, std::string>> modes() const;
  // The output's own mode, else the first connected screen's that parses, else 3840 x 2160.
  ScreenSize screenSize(const std::string& output) const;

 private:
  std::filesystem::path root_;
};

// "1920x1080" as a size; none for anything else (an interlaced "1920x1080i" included).
std::optional<ScreenSize> parseMode(std::string mode);

// The connector named by "wall-screen.json" beside the document; never throws.
std::optional<std::string> lastDrawnOutput(const std::filesystem::path& documentPath);

// Several screens at once: every wall whose output is connected or busy (the first wall per output), else the
// first standing wall on the first connected output.
std::vector<WallPlacement> pairScreens(const std::vector<std::string>& connected,
                                       const std::vector<nv::HubWall>& standing, const std::set<std::string>& busy,
                                       const std::vector<nv::HubWall>& all);

// The single pickers; `connected` is sorted.
std::optional<WallPlacement> pickForStart(const std::vector<std::string>& connected,
                                          const std::vector<nv::HubWall>& all,
                                          const std::vector<nv::HubWall>& standing);
std::optional<WallPlacement> firstConnectedWall(const std::vector<std::string>& connected,
                                                const std::vector<nv::HubWall>& all);
std::optional<WallPlacement> pickWhileDrawing(const std::vector<nv::HubWall>& all,
                                              const std::vector<nv::HubWall>& standing);
std::optional<WallPlacement> firstAssignedWall(const std::vector<nv::HubWall>& all);

}  // namespace kep
