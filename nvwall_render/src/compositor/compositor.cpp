#include "nvwall_render/src/compositor/compositor.h"

#include <GLES2/gl2.h>

#include <algorithm>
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

void draw_quad(const Compositor& comp, const float (&vertices)[16], GLuint texture) {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture);
    glUniform1i(comp.u_tex, 0);
    const auto a_pos = static_cast<GLuint>(comp.a_pos);
    const auto a_tex = static_cast<GLuint>(comp.a_tex);
    glVertexAttribPointer(a_pos, 2, GL_FLOAT, GL_FALSE, 16, vertices);
    glVertexAttribPointer(a_tex, 2, GL_FLOAT, GL_FALSE, 16, vertices + 2);
    glEnableVertexAttribArray(a_pos);
    glEnableVertexAttribArray(a_tex);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

}  // namespace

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
    Compositor comp;
    comp.program = glCreateProgram();
    glAttachShader(comp.program, *vs);
    glAttachShader(comp.program, *fs);
    glLinkProgram(comp.program);
    GLint linked = 0;
    glGetProgramiv(comp.program, GL_LINK_STATUS, &linked);
    if (linked == 0) return Result<Compositor>::fail("shader link failed");
    glDeleteShader(*vs);
    glDeleteShader(*fs);
    comp.a_pos = glGetAttribLocation(comp.program, "a_pos");
    comp.a_tex = glGetAttribLocation(comp.program, "a_tex");
    comp.u_tex = glGetUniformLocation(comp.program, "u_tex");
    comp.u_size = glGetUniformLocation(comp.program, "u_size");
    comp.u_radius = glGetUniformLocation(comp.program, "u_radius");
    if (GLenum err = glGetError(); err != GL_NO_ERROR) {
        char line[64];
        std::snprintf(line, sizeof line, "compositor: GL error 0x%x building the program", err);
        std::fprintf(stderr, "%s\n", line);
    }
    return {comp, {}};
}

void compose_screen(const Compositor& comp, const Screen& output, const ScreenLayers& layers, bool draw_chrome) {
    const float W = static_cast<float>(output.width);
    const float H = static_cast<float>(output.height);
    glBindFramebuffer(GL_FRAMEBUFFER, output.framebuffer);
    glViewport(0, 0, static_cast<GLsizei>(output.width), static_cast<GLsizei>(output.height));
    glClearColor(background_rgb[0], background_rgb[1], background_rgb[2], 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glUseProgram(comp.program);
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);  // everything is premultiplied

    const float gx = layers.gap_px / W;
    const float gy = layers.gap_px / H;
    for (const TileQuad& t : layers.tiles) {
        const float x = t.x + gx;
        const float y = t.y + gy;
        const float w = std::max(t.w - 2.0f * gx, 0.001f);
        const float h = std::max(t.h - 2.0f * gy, 0.001f);
        glUniform2f(comp.u_size, std::max(w * W, 1.0f), std::max(h * H, 1.0f));
        glUniform1f(comp.u_radius, layers.radius_px);
        const float l = 2.0f * x - 1.0f, r = 2.0f * (x + w) - 1.0f;
        const float top = 1.0f - 2.0f * y, bottom = 1.0f - 2.0f * (y + h);
        const float vertices[16] = {l, top, 0, 0, r, top, 1, 0, l, bottom, 0, 1, r, bottom, 1, 1};
        draw_quad(comp, vertices, t.texture);
    }
    // Drawn every pass, also when the overlay has nothing to show (its texture is then transparent).
    if (draw_chrome && layers.chrome_texture != 0) {
        glUniform2f(comp.u_size, 1.0f, 1.0f);
        glUniform1f(comp.u_radius, 0.0f);
        static constexpr float whole[16] = {-1, 1, 0, 0, 1, 1, 1, 0, -1, -1, 0, 1, 1, -1, 1, 1};
        draw_quad(comp, whole, layers.chrome_texture);
    }
}

}  // namespace nvwall
