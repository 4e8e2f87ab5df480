// Pairing the document's screen plans with the screens that run, and the sizes a screen's tiles get.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nvwall_render/src/config.h"

namespace nvwall {

// What the matching sees of one slot.
struct RunningScreen {
    std::string output;
    ScreenPlan plan;
    bool dark = false;
};

struct ScreenMatch {
    std::vector<std::pair<std::size_t, std::size_t>> kept;  // slot, plan; in plan order
    std::vector<std::size_t> to_close;                      // slots, ascending
    std::vector<std::size_t> to_open;                       // plans, in order
};

ScreenMatch match_screens(const std::vector<RunningScreen>& running, const std::vector<ScreenPlan>& plans, bool multi);

// A kept running slot whose plan's tiles differ from a new plan that has at least one tile.
bool tiles_changed(const ScreenMatch& match, const std::vector<RunningScreen>& running,
                   const std::vector<ScreenPlan>& plans);

// Texture side for a tile fraction of a screen side: rounded, at least 16 and at most the screen side.
std::int32_t tile_pixels(std::uint32_t screen_side, double fraction);

struct ScreenScale {
    double ui_scale = 1.0;
    double gap = 4.0;      // pixels, scaled
    double radius = 10.0;  // pixels, scaled
};

// NVWALL_UI_SCALE, NVWALL_GAP and NVWALL_RADIUS for a screen of this size.
ScreenScale screen_scale(std::uint32_t width, std::uint32_t height);

// A text parsed whole as a decimal real number.
std::optional<double> parse_decimal(const std::string& text);

}  // namespace nvwall
