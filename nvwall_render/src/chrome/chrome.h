// The overlay layer of one screen: per-tile state borders, recording badges, name cards, debug lines and status
// badges, the clock and network capsules, the notice banner and the setup card, drawn with cairo into an image
// surface and uploaded into a screen-sized GL texture that the compositor draws over the tiles. A redraw key makes
// almost every call a no-op; the layer is redrawn about once a second and uploaded only when it changed.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <cairo.h>

#include "nvwall_render/src/chrome/text.h"
#include "nvwall_render/src/config.h"

namespace nvwall {

struct ChromeLayer {
    std::string key;                     // redraw key of the last redraw; empty when built
    cairo_surface_t* surface = nullptr;  // ARGB32, width x height; made at the first redraw
    double gap = 0.0;                    // device pixels
    double radius = 0.0;                 // device pixels
    double ui_scale = 1.0;
    cairo_surface_t* lockup = nullptr;  // the lockup at its current size
    std::uint32_t texture = 0;          // RGBA texture of width x height receiving the layer
    std::int32_t width = 0, height = 0;
    bool lockup_failed = false;

    ChromeLayer() = default;
    ChromeLayer(const ChromeLayer&) = delete;
    ChromeLayer& operator=(const ChromeLayer&) = delete;
    ChromeLayer(ChromeLayer&& o) noexcept;
    ChromeLayer& operator=(ChromeLayer&& o) noexcept;
    ~ChromeLayer();  // releases the surfaces; the texture is deleted by release_chrome_texture
};

// Creates the layer's texture on the current context (linear, clamped, width x height, no data).
std::uint32_t create_chrome_texture(std::int32_t width, std::int32_t height);
// Deletes the texture on the current context.
void release_chrome_texture(ChromeLayer& layer);

struct ChromeInputs {
    std::span<const TileSpec> tiles;
    std::span<const StateEntry> states;        // parallel to tiles; shorter means no state
    std::span<const std::string> debug_lines;  // parallel to tiles; may be shorter or empty
    double rx_mbps = 0.0, tx_mbps = 0.0;
    const SetupSpec* setup = nullptr;
    const ChromeTexts* texts = nullptr;
};

// Redraws and uploads the layer when its key changed. The screen's context must be current.
void draw_chrome(ChromeLayer& layer, const ChromeInputs& in);

// Pieces of the redraw, for tests.
struct LocalNow {
    std::time_t seconds = 0;    // since the epoch
    std::int64_t local_ms = 0;  // milliseconds since the epoch in local time (UTC offset added)
    std::tm tm{};               // local broken-down time
};
LocalNow local_now();
std::string redraw_key(const ChromeInputs& in, const LocalNow& now);
int spinner_phase(const LocalNow& now);
std::string clock_text(const ChromeTexts& texts, const std::tm& local);
std::string english_clock(const std::tm& local);
std::string locale_key(std::string_view locale);
std::string rate_text(double mbps);

}  // namespace nvwall
