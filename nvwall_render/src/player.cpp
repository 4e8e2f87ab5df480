/*
 * Runs a libmpv player for each tile and has it draw into an OpenGL texture through a framebuffer.
 * open_tile builds the player, render context and texture and hands them over in a TilePlayer;
 * load_tile then starts the stream, render_tile draws the frames that are due, and close_tile
 * releases it all. Opening, resizing, rendering and closing make OpenGL calls, so the context the
 * tile was opened in must be current for them.
 */
#include "nvwall_render/src/player.h"

#include <EGL/egl.h>
#include <GLES2/gl2.h>

#include <atomic>
#include <cstring>
#include <set>

#include "nvwall_render/src/env.h"
#include "nvwall_render/src/log.h"

namespace nvwall {
namespace {

std::atomic<std::uint64_t> next_key{1};

void* fence_sync_stub(void*, unsigned, unsigned) { return nullptr; }

// Names this libmpv may know only under an older spelling.
const char* older_name(std::string_view option) {
    if (option == "load-console") return "load-osd-console";
    return nullptr;
}

// Logs an unknown option once per process rather than once per tile.
void note_skipped(const std::string& option) {
    static std::set<std::string> noted;
    if (noted.insert(option).second) log_line("wall: libmpv does not know the option " + option + "; left out");
}

// The checked strings go to libmpv as C strings, which would end silently at an embedded NUL.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// Stretch gives no and 0.0; fill gives yes and 1.0, which crops to cover the tile; other values
// give yes and 0.0, which leaves bars. The pointers are to string literals, so they outlive fit.
std::pair<const char*, const char*> fit_options(std::string_view fit) {
    return {fit == "stretch" ? "no" : "yes", fit == "fill" ? "1.0" : "0.0"};
}

std::vector<std::pair<std::string, std::string>> tile_options(std::string_view fit) {
    std::string hwdec = env_text("NVWALL_HWDEC").value_or("vaapi,vaapi-copy");
    bool verbose = env_flag("NVWALL_MPV_LOG");
    auto [keepaspect, panscan] = fit_options(fit);
    // The vo entry has to be libmpv for frames to reach the render context instead of a window.
    // Several others trade buffering for low delay: no cache, a short stream probe and 0.2 seconds
    // of readahead.
    return {
        {"vo", "libmpv"},
        {"hwdec", hwdec},
        {"rtsp-transport", "tcp"},
        {"audio", "no"},
        {"keep-open", "yes"},
        {"terminal", verbose ? "yes" : "no"},
        {"msg-level", verbose ? "all=error,vd=v,vo=v" : "all=no"},
        {"cache", "no"},
        {"demuxer-max-bytes", "8MiB"},
        {"demuxer-max-back-bytes", "2MiB"},
        {"cache-pause", "no"},
        {"demuxer-lavf-o", "fflags=+discardcorrupt"},
        {"demuxer-lavf-analyzeduration", "0.2"},
        {"demuxer-readahead-secs", "0.2"},
        {"stream-buffer-size", "4k"},
        {"vd-lavc-threads", "2"},
        {"vd-lavc-check-hw-profile", "no"},
        {"keepaspect", keepaspect},
        {"panscan", panscan},
        {"osc", "no"},
        {"osd-level", "0"},
        {"load-scripts", "no"},
        {"load-console", "no"},
        {"load-stats-overlay", "no"},
        {"load-auto-profiles", "no"},
        {"ytdl", "no"},
        {"sub-auto", "no"},
        {"sid", "no"},
        {"config", "no"},
        {"dither", "no"},
        {"correct-downscaling", "no"},
        {"sigmoid-upscaling", "no"},
        {"deband", "no"},
        {"scale", "bilinear"},
        {"dscale", "bilinear"},
        {"framedrop", "vo"},
        {"network-timeout", "5"},
    };
}

void* mpv_gl_lookup(void*, const char* name) {
    if (!name || !valid_utf8(name)) return nullptr;
    std::string_view n(name);
    // Null tells libmpv that these functions are missing, so it has to do without them.
    if (n == "glBufferStorage" || n == "glBufferStorageEXT") return nullptr;
    if (n == "glFenceSync") return reinterpret_cast<void*>(&fence_sync_stub);
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

// Each failure returns only a message, after releasing what was made up to that point; on success
// the caller owns the TilePlayer and ends it with close_tile.
TileOpened open_tile(const std::string& url, std::string label, TileRect rect, std::int32_t width, std::int32_t height,
                     std::string_view fit, const DrmDisplayParams& drm) {
    auto fail = [](std::string why) { return TileOpened{std::nullopt, "mpv init: " + why}; };
    unsigned long version = mpv_client_api_version();
    // The major version sits in the upper 16 bits: 0x20001 is 2.1. A different minor version
    // passes.
    if ((version >> 16) != 2) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "client API version mismatch: built for %lu.%lu, libmpv has %lu.%lu",
                      static_cast<unsigned long>(MPV_CLIENT_API_VERSION >> 16),
                      static_cast<unsigned long>(MPV_CLIENT_API_VERSION & 0xFFFF), version >> 16, version & 0xFFFF);
        return fail(buf);
    }
    mpv_handle* mpv = mpv_create();
    if (!mpv) return fail("null result (no handle)");
    // Applied before mpv_initialize, because settings such as config matter during initialisation.
    for (const auto& [name, value] : tile_options(fit)) {
        if (has_nul(name) || has_nul(value)) {
            mpv_terminate_destroy(mpv);
            return fail("null result (option " + name + ")");
        }
        int rc = mpv_set_option_string(mpv, name.c_str(), value.c_str());
        // An unknown option is retried under its older name if it has one; if that is unknown too,
        // it is skipped and counted as success. Other errors, such as a rejected value, still fail
        // the tile.
        if (rc == MPV_ERROR_OPTION_NOT_FOUND) {
            const char* older = older_name(name);
            if (older) rc = mpv_set_option_string(mpv, older, value.c_str());
            if (rc == MPV_ERROR_OPTION_NOT_FOUND) {
                note_skipped(name);
                rc = 0;
            }
        }
        if (rc < 0) {
            mpv_terminate_destroy(mpv);
            return fail("libmpv error " + std::to_string(rc) + " (" + mpv_error_string(rc) + ") setting " + name);
        }
    }
    if (int rc = mpv_initialize(mpv); rc < 0) {
        mpv_terminate_destroy(mpv);
        return fail("libmpv error " + std::to_string(rc) + " (" + mpv_error_string(rc) + ") initialising");
    }

    // Kept on the heap so that the address given to libmpv stays the same when the TilePlayer is
    // moved.
    auto* params = new DrmDisplayParams(drm);
    mpv_opengl_init_params gl_init{&mpv_gl_lookup, nullptr};
    const char* api = MPV_RENDER_API_TYPE_OPENGL;
    // libmpv reads entries up to the first one of type INVALID, so with a negative fd the third
    // entry ends the list.
    mpv_render_param render_params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(api)},
        {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl_init},
        // Without a card descriptor (no KMS device) there is nothing for hardware decoding to share.
        {params->fd >= 0 ? MPV_RENDER_PARAM_DRM_DISPLAY_V2 : MPV_RENDER_PARAM_INVALID, params},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    mpv_render_context* rc_ctx = nullptr;
    if (int rc = mpv_render_context_create(&rc_ctx, mpv, render_params); rc < 0) {
        delete params;
        mpv_terminate_destroy(mpv);
        return TileOpened{std::nullopt, "render context: mpv_render_context_create failed: " + std::to_string(rc)};
    }

    TilePlayer p;
    p.label = std::move(label);
    p.url = url;
    p.mpv = mpv;
    p.render_context = rc_ctx;
    p.drm_params = params;
    p.rect = rect;
    p.width = width;
    p.height = height;
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    // The texture has no mipmaps, and the default minifying filter would leave it incomplete
    // without them.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    GLuint fb = 0;
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    p.texture = tex;
    p.framebuffer = fb;
    p.key = next_key.fetch_add(1);
    return TileOpened{std::move(p), {}};
}

// The order matters: libmpv requires the render context to be freed before its handle is
// destroyed, and drm_params has to last as long as that context.
void close_tile(TilePlayer& p) {
    if (p.mpv) tile_command(p, {"stop"});
    if (p.framebuffer) {
        GLuint fb = p.framebuffer;
        glDeleteFramebuffers(1, &fb);
    }
    if (p.texture) {
        GLuint tex = p.texture;
        glDeleteTextures(1, &tex);
    }
    if (p.render_context) mpv_render_context_free(p.render_context);
    delete p.drm_params;
    if (p.mpv) mpv_terminate_destroy(p.mpv);
    p = TilePlayer{};
}

int tile_command(TilePlayer& p, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const auto& a : args) {
        if (has_nul(a)) return MPV_ERROR_INVALID_PARAMETER;
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    return mpv_command(p.mpv, argv.data());
}

std::optional<std::string> property_string(TilePlayer& p, const char* name) {
    char* value = mpv_get_property_string(p.mpv, name);
    if (!value) return std::nullopt;
    // Copied first, because the buffer came from libmpv and has to go back through mpv_free,
    // whether or not the text is valid.
    std::string text(value);
    mpv_free(value);
    if (!valid_utf8(text)) return std::nullopt;
    return text;
}

int set_property_string(TilePlayer& p, const char* name, const std::string& value) {
    return mpv_set_property_string(p.mpv, name, value.c_str());
}

std::optional<std::string> property_text(TilePlayer& p, const char* name) {
    auto v = property_string(p, name);
    if (!v) return std::nullopt;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t b = 0, e = v->size();
    while (b < e && space((*v)[b])) ++b;
    while (e > b && space((*v)[e - 1])) --e;
    if (b == e) return std::nullopt;
    return v->substr(b, e - b);
}

std::string hwdec_current(TilePlayer& p) { return property_text(p, "hwdec-current").value_or("?"); }

void set_speed(TilePlayer& p, double speed) { mpv_set_property(p.mpv, "speed", MPV_FORMAT_DOUBLE, &speed); }

void load_tile(TilePlayer& p) {
    // Pause and speed can carry over on the handle from one file to the next, so both are reset
    // before loading.
    int no = 0;
    mpv_set_property(p.mpv, "pause", MPV_FORMAT_FLAG, &no);
    set_speed(p, 1.0);
    tile_command(p, {"loadfile", p.url});
}

void resize_tile(TilePlayer& p, std::int32_t width, std::int32_t height) {
    p.width = width;
    p.height = height;
    glBindTexture(GL_TEXTURE_2D, p.texture);
    // Redefining the same texture keeps it attached to the framebuffer, which needs no rebuild;
    // the old picture is gone until the next render.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
}

bool render_tile(TilePlayer& p, std::uint64_t drain) {
    // The timeout of 0 means no waiting, and the cap of 64 bounds the work per call. Events are
    // drained even when drain is 0.
    for (int i = 0; i < 64; ++i) {
        mpv_event* ev = mpv_wait_event(p.mpv, 0);
        if (!ev || ev->event_id == MPV_EVENT_NONE) break;
    }
    if (drain == 0) return false;
    std::uint64_t rendered = 0;
    // The count is tested first, so libmpv isn't asked again once drain is reached. With drain 3
    // and one frame due, one pass renders, the next update reports none and the result is true.
    while (rendered < drain && (mpv_render_context_update(p.render_context) & MPV_RENDER_UPDATE_FRAME)) {
        mpv_opengl_fbo fbo{static_cast<int>(p.framebuffer), p.width, p.height, 0};
        int flip_y = 0;
        // Zero keeps the render call from waiting for the frame's display time, which would hold
        // up the calling thread.
        int block = 0;
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
            {MPV_RENDER_PARAM_FLIP_Y, &flip_y},
            {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        mpv_render_context_render(p.render_context, params);
        ++rendered;
    }
    return rendered > 0;
}

}  // namespace nvwall
