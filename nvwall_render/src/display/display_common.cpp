// Display code shared by both backends: buffer moves, waiting for flips, GL loading, the display self-test.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <vector>

#define EGL_NO_X11
#include <EGL/egl.h>
#include <GLES2/gl2.h>

#include "nvwall_render/src/display/backend.h"
#include "nvwall_render/src/display/kms_choice.h"
#include "nvwall_render/src/env.h"

namespace nvwall {
namespace backend {

// Surface handles, GL framebuffer and backend keep their defaults here; the KMS open_screen fills
// them in afterwards. crtc_set stays false, which makes the first present set the mode instead of
// queuing a page flip.
Screen new_screen(const ConnectorInfo& connector, std::uint32_t crtc, const OutputChoice& choice) {
    Screen screen;
    screen.name = connector.name;
    screen.connector = connector.id;
    screen.crtc = crtc;
    screen.mode = choice.mode;
    screen.width = choice.mode.hdisplay;
    screen.height = choice.mode.vdisplay;
    screen.from_memory = choice.from_memory;
    return screen;
}

// Fills card.display, card.config and card.context in that order, because each step needs the
// handle before it. A returned text means the card is only partly filled and unusable; an empty
// result means success. No surface is made current here, so GL calls must wait until a screen is
// opened.
std::optional<std::string> open_egl(Card& card, EGLenum platform, void* native_display, EGLint surface_type) {
    // eglGetError reports the latest EGL call of this thread and resets the code, so it has to run
    // directly after the call that failed.
    auto egl_error = [] { return egl_error_text(eglGetError()); };
    const EGLAttrib no_attribs[] = {EGL_NONE};
    card.display = eglGetPlatformDisplay(platform, native_display, no_attribs);
    if (card.display == EGL_NO_DISPLAY) return "egl display: " + egl_error();
    if (!eglInitialize(card.display, nullptr, nullptr)) return "egl init: " + egl_error();
    if (!eglBindAPI(EGL_OPENGL_ES_API)) return "bind api: " + egl_error();
    EGLint count = 0;
    if (!eglGetConfigs(card.display, nullptr, 0, &count)) return "config count: " + egl_error();
    // The colour sizes are minimums, so deeper configs and configs with alpha pass too;
    // pick_config narrows the list by native visual.
    const EGLint attribs[] = {EGL_SURFACE_TYPE,
                              surface_type,
                              EGL_RENDERABLE_TYPE,
                              EGL_OPENGL_ES2_BIT,
                              EGL_RED_SIZE,
                              8,
                              EGL_GREEN_SIZE,
                              8,
                              EGL_BLUE_SIZE,
                              8,
                              EGL_ALPHA_SIZE,
                              0,
                              EGL_NONE};
    // At least one slot, so that data() points at a real array even for a count of 0; given a null
    // array, EGL reports a number and stores no configs.
    std::vector<EGLConfig> configs(static_cast<std::size_t>(std::max(count, 1)));
    EGLint returned = 0;
    if (!eglChooseConfig(card.display, attribs, configs.data(), static_cast<EGLint>(configs.size()), &returned)) {
        return "choose config: " + egl_error();
    }
    // A failed query keeps its place as an empty entry. Leaving it out would shift the later
    // entries, and the picked index would then name the wrong config.
    std::vector<std::optional<std::int32_t>> visuals;
    for (EGLint i = 0; i < returned; ++i) {
        EGLint id = 0;
        visuals.push_back(
            eglGetConfigAttrib(card.display, configs[static_cast<std::size_t>(i)], EGL_NATIVE_VISUAL_ID, &id)
                ? std::optional<std::int32_t>(id)
                : std::nullopt);
    }
    auto pick = pick_config(visuals);
    if (!pick) return "no matching egl config";
    card.config = configs[*pick];
    const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    card.context = eglCreateContext(card.display, card.config, EGL_NO_CONTEXT, context_attribs);
    if (card.context == EGL_NO_CONTEXT) return "create context: " + egl_error();
    return std::nullopt;
}

void log_err(const std::string& line) {
    // Message and newline go out in one fwrite, so another writer to stderr cannot slip between
    // them at the stdio level.
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// A variable set to the empty string counts as unset, so an empty NVWALL_CARD still leads to the
// scan of /dev/dri.
std::optional<std::string> env_nonempty(const char* name) {
    auto v = env_text(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

// Needs a current context, which is why the KMS open_screen calls it after eglMakeCurrent. The
// limit belongs to the shared context, so one query serves every screen.
void load_gl(Card& card) {
    if (card.gl_loaded) return;
    // The GLES entry points come from libGLESv2 at link time; what is left is to learn the limits.
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    if (GLenum err = glGetError(); err != GL_NO_ERROR) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "display: GL error 0x%x reading the texture size limit", err);
        log_err(buf);
    }
    // A failed query leaves max_size at 0 and ends in the 2048 fallback; the error is logged but
    // does not stop the screen from opening.
    card.max_texture_size = max_size > 0 ? max_size : 2048;
    card.gl_loaded = true;
}

}  // namespace backend

void release_front(Screen& screen) {
    if (screen.front) {
        backend::release_buffer(screen, *screen.front);
        screen.front.reset();
    }
}

// The old front stays on the glass until the flip completes, so this is the first moment it can be
// released. The release must come before the assignment, or the old framebuffer and buffer object
// would be lost.
void flip_done(Screen& screen) {
    if (!screen.pending) return;
    release_front(screen);
    screen.front = screen.pending;
    screen.pending.reset();
}

// One descriptor serves the whole card and reading consumes its events. An event for a CRTC that
// is not among the listed screens is dropped, so the list should hold each screen with a pending
// flip.
std::optional<std::string> dispatch_events(Card& card, std::span<Screen* const> screens) {
    std::vector<std::uint32_t> crtcs;
    std::string error;
    if (backend::read_flip_events(card, crtcs, error) == backend::ReadStatus::failed) return error;
    for (std::uint32_t crtc : crtcs) {
        for (Screen* s : screens) {
            if (s->crtc == crtc && s->pending) flip_done(*s);
        }
    }
    return std::nullopt;
}

std::uint64_t wait_for_flips(Card& card, std::span<Screen* const> screens) {
    using namespace std::chrono;
    // Shared by all calls in the process: a descriptor that keeps failing is logged once, not once
    // per frame.
    static bool reported = false;
    const auto start = steady_clock::now();
    const auto limit = start + seconds(10);
    auto any_pending = [&] {
        return std::any_of(screens.begin(), screens.end(), [](const Screen* s) { return s->pending.has_value(); });
    };
    auto take_all_as_flipped = [&](const std::string& why) {
        if (!reported) {
            reported = true;
            backend::log_err("wall: waiting for a flip failed (" + why + "); taking it as flipped");
        }
        // Screens without a pending flip are untouched, since flip_done returns at once for them.
        // Afterwards nothing is pending, so drawing can go on.
        for (Screen* s : screens) flip_done(*s);
    };
    while (any_pending()) {
        const auto now = steady_clock::now();
        if (now >= limit) {
            // The pending buffer is kept: the kernel may still hold the flip, so only the failure
            // text is set and the caller decides what to do with the screen.
            for (Screen* s : screens) {
                if (s->pending) s->failure = "no page flip on " + s->name + " for 10s";
            }
            break;
        }
        // A fraction of a millisecond counts as a whole one.
        const auto left_us = duration_cast<microseconds>(limit - now).count();
        pollfd p{event_fd(card), POLLIN, 0};
        // With 1500 us left the timeout is (1500 + 999) / 1000 = 2 ms. Rounding down would turn
        // the last 400 us into a timeout of 0 and make the loop spin.
        const int ready = ::poll(&p, 1, static_cast<int>((left_us + 999) / 1000));
        if (ready < 0) {
            // A signal is no failure: the loop computes the remaining time anew, so interruptions
            // do not extend the 10 s.
            if (errno == EINTR) continue;
            take_all_as_flipped("poll: " + os_error_text(errno));
            break;
        }
        if (ready == 0) continue;
        if (auto err = dispatch_events(card, screens)) {
            take_all_as_flipped(*err);
            break;
        }
    }
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now() - start).count());
}

// Before load_gl has run the limit is still 0 and 2048 stands in for it. A size of 0 or less
// becomes 1, and 5000 against a limit of 4096 becomes 4096.
int clamp_texture_size(const Card& card, int size) {
    const int limit = card.max_texture_size > 0 ? card.max_texture_size : 2048;
    return std::clamp(size, 1, limit);
}

int selftest_display() {
    auto card = open_card();
    if (!card) {
        backend::log_err("display: " + card.error);
        return 1;
    }
    auto opened = open_screen(*card, ScreenRequest{}, {}, {});
    if (!opened) {
        backend::log_err("display: " + opened.error);
        return 1;
    }
    Screen screen = std::move(*opened);
    backend::log_err("display open: " + std::to_string(screen.width) + "x" + std::to_string(screen.height));
    if (auto err = make_current(*card, screen)) {
        backend::log_err(*err);
        return 1;
    }
    Screen* list[] = {&screen};
    for (int n = 0; n < 90; ++n) {
        glBindFramebuffer(GL_FRAMEBUFFER, screen.framebuffer);
        glViewport(0, 0, static_cast<GLsizei>(screen.width), static_cast<GLsizei>(screen.height));
        // Green climbs from 0.1 on the first frame to about 0.59 on the last (0.1 + 0.5 * 89 /
        // 90), so a picture that is really updating visibly changes.
        glClearColor(0.05f, 0.1f + 0.5f * static_cast<float>(n) / 90.0f, 0.25f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        if (auto err = present(*card, screen)) {
            backend::log_err("present: " + *err);
            return 1;
        }
        // Each flip must finish before the next present, which has room for one pending buffer. On
        // the KMS device the first frame is a mode set and leaves nothing to wait for.
        wait_for_flips(*card, list);
        if (screen.failure) {
            backend::log_err("present: " + *screen.failure);
            return 1;
        }
    }
    backend::log_err("painted 90 frames");
    switch_off(*card, std::move(screen));
    return 0;
}

}  // namespace nvwall
