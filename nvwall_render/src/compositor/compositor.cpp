/*
 * Draws a screen's tiles as textured quads over the background colour, then the overlay across the
 * whole screen. create_compositor builds two programs that share a vertex shader: one fades the
 * corners, the other copies the texture. compose_screen uses the corner program only near corners,
 * while compose_screen_whole puts every pixel through it. Every step works on the current GL
 * context and leaves program, texture and uniform state behind, so each draw sets what it needs.
 */
#include "nvwall_render/src/compositor/compositor.h"

#include <GLES2/gl2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace nvwall {
namespace {

constexpr const char* vertex_source = R"(#version 100
attribute vec2 a_pos;
attribute vec2 a_tex;
varying vec2 v_tex;
void main() {
    v_tex = a_tex;
    gl_Position = vec4(a_pos, 0.0, 1.0);
}
)";

// Rounded corners: inside a corner square the colour (alpha too, so it stays premultiplied) fades out over
// two pixels around the arc of radius u_radius.
constexpr const char* fragment_source = R"(#version 100
precision mediump float;
uniform sampler2D u_tex;
uniform vec2 u_size;
uniform float u_radius;
varying vec2 v_tex;
void main() {
    vec4 c = texture2D(u_tex, v_tex);
    if (u_radius > 0.0) {
        vec2 p = v_tex * u_size;
        vec2 near = min(p, u_size - p);
        if (near.x < u_radius && near.y < u_radius) {
            float d = distance(vec2(u_radius, u_radius), near);
            c *= 1.0 - smoothstep(u_radius - 1.0, u_radius + 1.0, d);
        }
    }
    gl_FragColor = c;
}
)";

// Must give the same colour as the corner shader does outside the corner squares, since draw_tile
// puts the output of both side by side in one tile.
constexpr const char* copy_fragment_source = R"(#version 100
precision mediump float;
uniform sampler2D u_tex;
varying vec2 v_tex;
void main() {
    gl_FragColor = texture2D(u_tex, v_tex);
}
)";

// Both programs read the same vertex arrays.
constexpr GLuint pos_location = 0;
constexpr GLuint tex_location = 1;

// Sampler uniforms go to the program in use, so the caller selects it first and passes that
// program's location. The vertices are read from client memory during the draw, four floats (16
// bytes) per corner: position, then texture coordinate. No buffer may be bound to GL_ARRAY_BUFFER,
// or the pointers would be taken as offsets into it.
void draw_quad(GLint u_tex, const float (&vertices)[16], GLuint texture) {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glUniform1i(u_tex, 0);
    glVertexAttribPointer(pos_location, 2, GL_FLOAT, GL_FALSE, 16, vertices);
    glVertexAttribPointer(tex_location, 2, GL_FLOAT, GL_FALSE, 16, vertices + 2);
    glEnableVertexAttribArray(pos_location);
    glEnableVertexAttribArray(tex_location);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

Result<GLuint> link_program(GLuint vs, GLuint fs) {
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    // Attribute locations take effect at link time, so they are bound before it; that lets
    // draw_quad use the same two indices for both programs.
    glBindAttribLocation(program, pos_location, "a_pos");
    glBindAttribLocation(program, tex_location, "a_tex");
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked == 0) return Result<GLuint>::fail("shader link failed");
    return {program, {}};
}

// One tile's rectangle: the vertices and, in window pixels (origin bottom left), its edges.
struct TileGeometry {
    float vertices[16];
    float size_x, size_y;
    float left, right, bottom, top;
};

// Tiles come in fractions of the screen with the origin at the top left, and the gap is taken off
// on every side, so two touching tiles end up two gaps apart. On 1920 x 1080 with a gap of 8, the
// top left quarter gets a size of 944 x 524, left 8, right 952, bottom 548 and top 1072.
TileGeometry tile_geometry(const TileQuad& t, float W, float H, float gap) {
    const float gx = gap / W;
    const float gy = gap / H;
    const float x = t.x + gx;
    const float y = t.y + gy;
    // A gap wider than the tile would turn the quad inside out; the floor keeps a sliver instead.
    const float w = std::max(t.w - 2.0f * gx, 0.001f);
    const float h = std::max(t.h - 2.0f * gy, 0.001f);
    const float l = 2.0f * x - 1.0f, r = 2.0f * (x + w) - 1.0f;
    // Screen y runs down and clip space y runs up, hence the flip.
    const float top = 1.0f - 2.0f * y, bottom = 1.0f - 2.0f * (y + h);
    // Strip order: top left, top right, bottom left, bottom right. Texture v is 0 at the top, so
    // the first row of the image is shown uppermost.
    return TileGeometry{{l, top, 0, 0, r, top, 1, 0, l, bottom, 0, 1, r, bottom, 1, 1},
                        std::max(w * W, 1.0f),
                        std::max(h * H, 1.0f),
                        x * W,
                        (x + w) * W,
                        (1.0f - y - h) * H,
                        (1.0f - y) * H};
}

void begin_frame(const Screen& output) {
    glBindFramebuffer(GL_FRAMEBUFFER, output.framebuffer);
    glViewport(0, 0, static_cast<GLsizei>(output.width), static_cast<GLsizei>(output.height));
    glClearColor(background_rgb[0], background_rgb[1], background_rgb[2], 1.0f);
    // A scissor box would limit the clear too, so this counts on draw_tile having switched the
    // test off again.
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);  // everything is premultiplied
}

void draw_rounded(const Compositor& comp, const TileGeometry& g, float radius, GLuint texture) {
    glUseProgram(comp.program);
    glUniform2f(comp.u_size, g.size_x, g.size_y);
    glUniform1f(comp.u_radius, radius);
    draw_quad(comp.u_tex, g.vertices, texture);
}

void draw_chrome_quad(const Compositor& comp, GLuint texture) {
    static constexpr float whole[16] = {-1, 1, 0, 0, 1, 1, 1, 0, -1, -1, 0, 1, 1, -1, 1, 1};
    glUseProgram(comp.copy_program);
    draw_quad(comp.copy_u_tex, whole, texture);
}

// Draws one tile with the corner shader only where a pixel can lie in a corner square. The whole quad is drawn
// each time, clipped by scissor boxes that split its pixels without overlap, so every fragment gets exactly the
// varyings it gets from one draw and the copied interior matches the shader's output there bit for bit. Boxes
// keep a margin around the corner squares for the rounding of the shader's medium-precision arithmetic.
void draw_tile(const Compositor& comp, const TileGeometry& g, float radius, GLuint texture) {
    constexpr int margin = 3;
    // Written as a negation so that a NaN radius also takes the plain copy.
    if (!(radius > 0.0f)) {
        glUseProgram(comp.copy_program);
        draw_quad(comp.copy_u_tex, g.vertices, texture);
        return;
    }
    // The outer edges round outwards, so pixels that the quad covers only partly stay inside a
    // box.
    const int a0 = static_cast<int>(std::floor(g.left)), a3 = static_cast<int>(std::ceil(g.right));
    const int b0 = static_cast<int>(std::floor(g.bottom)), b3 = static_cast<int>(std::ceil(g.top));
    // With edges at 8, 952, 548 and 1072 and radius 16 the cuts are a1 = 27, a2 = 933, b1 = 567
    // and b2 = 1053.
    const int a1 = static_cast<int>(std::floor(g.left + radius)) + margin;
    const int a2 = static_cast<int>(std::ceil(g.right - radius)) - margin;
    const int b1 = static_cast<int>(std::floor(g.bottom + radius)) + margin;
    const int b2 = static_cast<int>(std::ceil(g.top - radius)) - margin;
    // When the corner squares and their margins meet there is no interior left to copy. With
    // radius 16 that holds up to a width or height of 38 pixels.
    if (a1 >= a2 || b1 >= b2) {
        draw_rounded(comp, g, radius, texture);
        return;
    }
    auto box = [](int x0, int x1, int y0, int y1) {
        // Empty boxes are skipped, as glScissor rejects a negative size and would leave the
        // previous box in force.
        if (x1 <= x0 || y1 <= y0) return false;
        glScissor(x0, y0, x1 - x0, y1 - y0);
        return true;
    };
    glEnable(GL_SCISSOR_TEST);
    glUseProgram(comp.copy_program);
    // The full-height middle column, then the left and right strips between the corners. No pixel
    // may fall in two boxes, because blending would apply a translucent texture twice.
    if (box(a1, a2, b0, b3)) draw_quad(comp.copy_u_tex, g.vertices, texture);
    if (box(a0, a1, b1, b2)) draw_quad(comp.copy_u_tex, g.vertices, texture);
    if (box(a2, a3, b1, b2)) draw_quad(comp.copy_u_tex, g.vertices, texture);
    glUseProgram(comp.program);
    // Uniforms belong to a program and keep their values, so this tile's size and radius replace
    // those of the last one.
    glUniform2f(comp.u_size, g.size_x, g.size_y);
    glUniform1f(comp.u_radius, radius);
    if (box(a0, a1, b0, b1)) draw_quad(comp.u_tex, g.vertices, texture);
    if (box(a2, a3, b0, b1)) draw_quad(comp.u_tex, g.vertices, texture);
    if (box(a0, a1, b2, b3)) draw_quad(comp.u_tex, g.vertices, texture);
    if (box(a2, a3, b2, b3)) draw_quad(comp.u_tex, g.vertices, texture);
    glDisable(GL_SCISSOR_TEST);
}

}  // namespace

// On success the caller owns the shader. kind is the GL shader type.
Result<std::uint32_t> compile_shader(std::uint32_t kind, const char* source) {
    const GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == 0) return Result<std::uint32_t>::fail("shader compile failed");
    return {shader, {}};
}

Result<Compositor> create_compositor() {
    auto vs = compile_shader(GL_VERTEX_SHADER, vertex_source);
    if (!vs) return Result<Compositor>::fail(vs.error);
    auto fs = compile_shader(GL_FRAGMENT_SHADER, fragment_source);
    if (!fs) return Result<Compositor>::fail(fs.error);
    auto copy_fs = compile_shader(GL_FRAGMENT_SHADER, copy_fragment_source);
    if (!copy_fs) return Result<Compositor>::fail(copy_fs.error);
    auto rounded = link_program(*vs, *fs);
    if (!rounded) return Result<Compositor>::fail(rounded.error);
    auto copy = link_program(*vs, *copy_fs);
    if (!copy) return Result<Compositor>::fail(copy.error);
    // Deleting an attached shader only marks it; GL keeps it until the programs using it are gone.
    glDeleteShader(*vs);
    glDeleteShader(*fs);
    glDeleteShader(*copy_fs);
    Compositor comp;
    comp.program = *rounded;
    comp.copy_program = *copy;
    comp.a_pos = glGetAttribLocation(comp.program, "a_pos");
    comp.a_tex = glGetAttribLocation(comp.program, "a_tex");
    comp.u_tex = glGetUniformLocation(comp.program, "u_tex");
    comp.u_size = glGetUniformLocation(comp.program, "u_size");
    comp.u_radius = glGetUniformLocation(comp.program, "u_radius");
    comp.copy_u_tex = glGetUniformLocation(comp.copy_program, "u_tex");
    // An error is logged without failing the creation. GL holds the flag until it is read, so it
    // can also stem from an earlier call on this context.
    if (GLenum err = glGetError(); err != GL_NO_ERROR) {
        char line[64];
        std::snprintf(line, sizeof line, "compositor: GL error 0x%x building the program", err);
        std::fprintf(stderr, "%s\n", line);
    }
    return {comp, {}};
}

// Tiles are blended in list order, so a later one covers an earlier one where they overlap, and
// the overlay goes over them all.
void compose_screen(const Compositor& comp, const Screen& output, const ScreenLayers& layers, bool draw_chrome) {
    const float W = static_cast<float>(output.width);
    const float H = static_cast<float>(output.height);
    begin_frame(output);
    for (const TileQuad& t : layers.tiles)
        draw_tile(comp, tile_geometry(t, W, H, layers.gap_px), layers.radius_px, t.texture);
    // Drawn every pass, also when the overlay has nothing to show (its texture is then transparent).
    if (draw_chrome && layers.chrome_texture != 0) draw_chrome_quad(comp, layers.chrome_texture);
}

// Gives the tiles the same picture as compose_screen, with one draw per tile and no scissor boxes,
// but runs the corner test on every fragment.
void compose_screen_whole(const Compositor& comp, const Screen& output, const ScreenLayers& layers, bool draw_chrome) {
    const float W = static_cast<float>(output.width);
    const float H = static_cast<float>(output.height);
    begin_frame(output);
    for (const TileQuad& t : layers.tiles)
        draw_rounded(comp, tile_geometry(t, W, H, layers.gap_px), layers.radius_px, t.texture);
    if (draw_chrome && layers.chrome_texture != 0) {
        glUseProgram(comp.program);
        glUniform2f(comp.u_size, 1.0f, 1.0f);
        // The radius of the last tile would still be set and would cut the overlay's corners; at 0
        // the shader skips the corner code and does not use u_size.
        glUniform1f(comp.u_radius, 0.0f);
        static constexpr float whole[16] = {-1, 1, 0, 0, 1, 1, 1, 0, -1, -1, 0, 1, 1, -1, 1, 1};
        draw_quad(comp.u_tex, whole, layers.chrome_texture);
    }
}

}  // namespace nvwall
