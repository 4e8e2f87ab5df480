// The screens the wall drives and the tiles each plays: built from the document's plans, brought up to date by
// a new document, and closed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "nvwall_render/src/chrome/chrome.h"
#include "nvwall_render/src/config.h"
#include "nvwall_render/src/display/display.h"
#include "nvwall_render/src/health/health.h"
#include "nvwall_render/src/player.h"
#include "nvwall_render/src/plans.h"
#include "nvwall_render/src/supervision.h"

namespace nvwall {

// A screen plays at most this many tiles; the rest of its plan stays dark. Each player holds a few megabytes
// even while its stream is dead, and the hub's walls have a few dozen tiles at most.
inline constexpr std::size_t max_tiles_per_screen = 64;

// A driven output with what the wall plays on it.
struct WallScreen {
    Screen out;
    ScreenPlan plan;
    DrmDisplayParams drm{};
    std::vector<TilePlayer> players;
    std::vector<TileSpec> specs;
    std::vector<TileBook> books;         // one per player
    std::vector<StateEntry> tile_infos;  // one per player
    std::vector<DarkTile> dark;          // the plan's tiles that play nothing, in plan order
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

std::string plan_name(const ScreenPlan& plan);

// Opens a screen for a plan beside the screens already driven, offering the remembered mode when the plan asks
// to wake its screen.
Result<Screen> open_screen_for_plan(Card& card, const std::vector<const Screen*>& in_use, const ScreenPlan& plan,
                                    bool multi, const std::optional<std::string>& memory_path);

// Builds a driven screen's tiles and overlay; tiles are queued for their first load.
Result<WallScreen> build_screen(Card& card, Screen&& out, ScreenPlan plan, ReopenQueue& queue, bool several);

void close_tiles(Card& card, WallScreen& ws);
void close_screen(Card& card, WallScreen&& ws);

std::size_t tile_count(const std::vector<ScreenSlot>& slots);
bool any_running(const std::vector<ScreenSlot>& slots);
std::vector<RunningScreen> running_screens(const std::vector<ScreenSlot>& slots);

// Applies a new document's plans: screens switched off and on, kept screens' tiles brought up to date.
void apply_document(std::vector<ScreenSlot>& slots, const Doc& doc, Card& card, ReopenQueue& queue,
                    const std::optional<std::string>& memory_path);

// The once-a-second reading: texts, cards, link states and media-engine restarts; whether the layout changed.
void take_document(std::vector<ScreenSlot>& slots, const Doc& doc, EngineWatch& engine, ReopenQueue& queue,
                   ChromeTexts& texts, bool& layout_changed);

}  // namespace nvwall
