// Turns one screen's tile textures and chrome layer into its frame: background, tiles inset by the gap with
// rounded anti-aliased corners, then the overlay over the whole screen. One GL program serves every screen.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "nvwall_render/src/display/display.h"

namespace nvwall {

// One tile as the compositor draws it: its rectangle in screen fractions (origin top left) and its texture.
struct TileQuad {
    float x = 0.f, y = 0.f, w = 1.f, h = 1.f;
    std::uint32_t texture = 0;
};

// What the compositor reads of a screen besides its output.
struct ScreenLayers {
    float gap_px = 0.f;
    float radius_px = 0.f;
    std::span<const TileQuad> tiles;   // drawn in order
    std::uint32_t chrome_texture = 0;  // the overlay, screen-sized and premultiplied; 0 draws none
};

struct Compositor {
    std::uint32_t program = 0;  // rounded corners; run only on the corner squares
    std::int32_t a_pos = -1, a_tex = -1;
    std::int32_t u_tex = -1, u_size = -1, u_radius = -1;
    std::uint32_t copy_program = 0;  // a plain textured copy: tile interiors and the chrome
    std::int32_t copy_u_tex = -1;
};

// Background colour of the wall (linear RGB as cleared).
inline constexpr float background_rgb[3] = {0.027f, 0.043f, 0.086f};

// Builds the program on the current context; errors "shader compile failed" / "shader link failed".
Result<Compositor> create_compositor();

// Compiles one shader (35633 vertex, 35632 fragment); error "shader compile failed".
Result<std::uint32_t> compile_shader(std::uint32_t kind, const char* source);

// Draws the screen's frame into its framebuffer; the output's surface must be current.
void compose_screen(const Compositor& compositor, const Screen& output, const ScreenLayers& layers, bool draw_chrome);

// The same frame with the corner shader run over every pixel of every tile: the slow form whose pixels
// compose_screen reproduces, kept to check that it does.
void compose_screen_whole(const Compositor& compositor, const Screen& output, const ScreenLayers& layers,
                          bool draw_chrome);

}  // namespace nvwall
