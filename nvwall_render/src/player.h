// One libmpv player per tile, rendering its stream into a GL texture of the tile's pixel size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <mpv/client.h>
#include <mpv/render_gl.h>

namespace nvwall {

using DrmDisplayParams = mpv_opengl_drm_params_v2;

struct TileRect {
    float x = 0.f, y = 0.f, w = 1.f, h = 1.f;
};

struct TilePlayer {
    std::string label;
    std::string url;
    mpv_handle* mpv = nullptr;
    mpv_render_context* render_context = nullptr;
    DrmDisplayParams* drm_params = nullptr;  // owned; the render context refers to it
    TileRect rect;
    std::uint64_t key = 0;
    std::uint32_t texture = 0;
    std::uint32_t framebuffer = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The fit rule: keepaspect and panscan for a tile's fit text.
std::pair<const char*, const char*> fit_options(std::string_view fit);

// The fixed option list (name, value) a player is created with, hwdec and log options from the environment.
std::vector<std::pair<std::string, std::string>> tile_options(std::string_view fit);

struct TileOpened {
    std::optional<TilePlayer> player;
    std::string error;
};

// Creates a player with its render context, texture and framebuffer; it plays nothing until "loadfile".
// The screen's surface must be current.
TileOpened open_tile(const std::string& url, std::string label, TileRect rect, std::int32_t width, std::int32_t height,
                     std::string_view fit, const DrmDisplayParams& drm);

void close_tile(TilePlayer& player);

// Sends a command; the arguments are passed as an array, so a URL is never read as further commands.
int tile_command(TilePlayer& player, const std::vector<std::string>& args);

std::optional<std::string> property_string(TilePlayer& player, const char* name);
int set_property_string(TilePlayer& player, const char* name, const std::string& value);
std::optional<std::string> property_text(TilePlayer& player, const char* name);
std::string hwdec_current(TilePlayer& player);
void set_speed(TilePlayer& player, double speed);

// Loads (or reloads) the tile's stream from the start of the live edge.
void load_tile(TilePlayer& player);

// Re-specifies the texture at a new size; the framebuffer keeps it attached.
void resize_tile(TilePlayer& player, std::int32_t width, std::int32_t height);

// Takes libmpv's queued events without waiting (at most 64), then renders up to `drain` new frames.
// True when at least one frame was rendered.
bool render_tile(TilePlayer& player, std::uint64_t drain);

// The GL lookup libmpv gets: no buffer storage, fences always null, the rest from EGL.
void* mpv_gl_lookup(void* ctx, const char* name);

}  // namespace nvwall
