// The renderer's working life: screens, tiles, supervision and the passes that present them.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "nvwall_render/src/chrome/chrome.h"
#include "nvwall_render/src/config.h"
#include "nvwall_render/src/display/display.h"
#include "nvwall_render/src/player.h"
#include "nvwall_render/src/plans.h"
#include "nvwall_render/src/supervision.h"

namespace nvwall {

// Set only by the signal handlers.
extern volatile std::atomic<unsigned char> stop_flag;
extern volatile std::atomic<unsigned char> reload_flag;

void on_stop_signal(int);
void on_reload_signal(int);

// A driven output with what the wall plays on it.
struct WallScreen {
    Screen out;
    ScreenPlan plan;
    DrmDisplayParams drm{};
    std::vector<TilePlayer> players;
    std::vector<TileSpec> specs;
    std::vector<TileBook> books;         // one per player
    std::vector<StateEntry> tile_infos;  // one per player
    std::uint64_t composites = 0;
    ScreenScale scale;
    float gap_px = 0.f;
    float radius_px = 0.f;
    ChromeLayer chrome;
};

// One per plan: running (a screen) or dark (its plan, output text and the reason).
struct ScreenSlot {
    std::optional<WallScreen> screen;
    ScreenPlan plan;
    std::string output;
    std::string reason;

    bool running() const { return screen.has_value(); }
};

// Runs the wall until a stop, the memory limit, a capture or a fatal display failure; the exit status.
int run_wall(std::vector<ScreenPlan> plans, bool multi, std::optional<std::string> doc_path);

std::vector<RunningScreen> running_screens(const std::vector<ScreenSlot>& slots);

}  // namespace nvwall
