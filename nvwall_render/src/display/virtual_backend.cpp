// A stand-in for the kernel's KMS device, for machines without /dev/dri: connectors and modes from
// NVWALL_VIRTUAL_SCREENS ("HDMI-A-1:1920x1080,HDMI-A-2:off"; default one 1920x1080 screen; a ":stuck" suffix
// makes a screen whose page flips never complete, ":stuck-after-N" one whose flips stop N seconds after the card
// opened), EGL on Mesa's
// surfaceless platform, one off-screen framebuffer per screen, and page-flip completions on a timer that fires
// at the next 60 Hz vertical blank and that the same dispatch reads as the kernel's flip events. Pacing flips like
// a real screen keeps the loop's cost comparable to a real display.
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#define EGL_NO_X11
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>

#include "nvwall_render/src/display/backend.h"
#include "nvwall_render/src/display/kms_choice.h"

namespace nvwall {

// State shared by the card and its screens. Each ScreenBackend holds a shared_ptr to it, so the
// timer descriptor stays open until the last of them lets go, even if the Card is gone first.
struct CardBackend {
    int event_fd = -1;
    std::vector<ConnectorInfo> connectors;
    std::vector<std::uint32_t> crtcs;
    std::deque<std::uint32_t> flipped;  // CRTCs whose flip completes at the next read
    // Connectors whose flips stop completing, with how long after the card opened they stop.
    std::vector<std::pair<std::uint32_t, std::chrono::seconds>> stuck;
    // Framebuffer ids are plain numbers handed out by `present`, with no object behind them. They
    // start at 1.
    std::uint32_t next_fb = 1;
    // Origin of two clocks: the 60 Hz grid that flips complete on, and the delay after which a
    // stuck screen stops.
    std::chrono::steady_clock::time_point vblank_epoch = std::chrono::steady_clock::now();

    ~CardBackend() {
        if (event_fd >= 0) ::close(event_fd);
    }
};

// GL objects of one screen; the texture is the colour attachment of the framebuffer. No destructor
// deletes them, since that needs the card's context to be current: switch_off does it, and
// open_screen on its own failure path.
struct ScreenBackend {
    std::shared_ptr<CardBackend> card;
    GLuint texture = 0;
    GLuint framebuffer = 0;
};

namespace {

// Also keeps the timings within 16 bits: the largest total is 16384 + 280 = 16664.
constexpr std::uint32_t max_virtual_side = 16384;
constexpr const char* default_screens = "HDMI-A-1:1920x1080";

// A plausible 60 Hz mode of the given size (CVT-like blanking).
ModeSpec virtual_mode(std::uint16_t w, std::uint16_t h) {
    ModeSpec m;
    m.hdisplay = w;
    m.hsync_start = static_cast<std::uint16_t>(w + 88);
    m.hsync_end = static_cast<std::uint16_t>(w + 132);
    m.htotal = static_cast<std::uint16_t>(w + 280);
    m.vdisplay = h;
    m.vsync_start = static_cast<std::uint16_t>(h + 4);
    m.vsync_end = static_cast<std::uint16_t>(h + 9);
    m.vtotal = static_cast<std::uint16_t>(h + 45);
    m.vrefresh = 60;
    // In kHz. 1920x1080 has totals of 2200 and 1125, and 2200 * 1125 * 60 / 1000 = 148500. The
    // product is formed in 64 bits because the largest size passes 16 * 10^9 before the division,
    // beyond what 32 bits hold.
    m.clock = static_cast<std::uint32_t>(std::uint64_t{m.htotal} * m.vtotal * 60 / 1000);
    m.type = 0x48;  // preferred | driver
    m.name = std::to_string(w) + "x" + std::to_string(h);
    return m;
}

std::optional<std::uint16_t> parse_side(std::string_view s) {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Requiring `end` to reach the end of the text refuses trailing characters, as in "1080p".
    // Empty text, signs and spaces already fail in from_chars.
    if (ec != std::errc() || end != s.data() + s.size() || v == 0 || v > max_virtual_side) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// "NAME:WxH" (connected, optionally ":stuck") or "NAME:off" (disconnected), comma separated.
Result<std::vector<ConnectorInfo>> parse_screens(std::string_view text,
                                                 std::vector<std::pair<std::uint32_t, std::chrono::seconds>>& stuck) {
    std::vector<ConnectorInfo> out;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        std::string_view entry = text.substr(0, comma);
        // A trailing comma leaves nothing and ends the loop, but an empty entry before another
        // one, as in "A:off,,B:off", is refused below for having no colon.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        std::optional<std::chrono::seconds> stuck_after;
        // The stuck suffix has to come off before the last colon is searched for, or that search
        // would find the suffix's own colon. The 6 and the 13 below are the lengths of ":stuck"
        // and ":stuck-after-".
        if (entry.ends_with(":stuck")) {
            entry.remove_suffix(6);
            stuck_after = std::chrono::seconds(0);
        } else if (const auto at = entry.rfind(":stuck-after-"); at != std::string_view::npos) {
            const std::string_view digits = entry.substr(at + 13);
            std::uint32_t secs = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
            // With a malformed number of seconds the suffix stays on the entry, which then fails
            // as a bad size instead of quietly becoming a normal screen.
            if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
                stuck_after = std::chrono::seconds(secs);
                entry = entry.substr(0, at);
            }
        }
        // The last colon separates name and size, so a name may itself contain colons.
        const std::size_t colon = entry.rfind(':');
        auto bad = [&] {
            return Result<std::vector<ConnectorInfo>>::fail("virtual screens: bad entry \"" + std::string(entry) +
                                                            "\" (want NAME:WIDTHxHEIGHT or NAME:off)");
        };
        if (colon == std::string_view::npos || colon == 0) return bad();
        ConnectorInfo c;
        // Ids follow the position in the list: the first connector is 100, the second 101.
        // open_card numbers the CRTCs 200, 201 and so on, one for each connector.
        c.id = 100 + static_cast<std::uint32_t>(out.size());
        c.name = std::string(entry.substr(0, colon));
        const std::string_view what = entry.substr(colon + 1);
        // `stuck` is filled before the size has been checked. That does no harm, because a bad
        // entry fails the whole call and open_card then drops the card state holding the list.
        if (stuck_after) stuck.emplace_back(c.id, *stuck_after);
        if (what == "off") {
            c.connection = connection_disconnected;
        } else {
            const std::size_t x = what.find('x');
            if (x == std::string_view::npos) return bad();
            auto w = parse_side(what.substr(0, x));
            auto h = parse_side(what.substr(x + 1));
            if (!w || !h) return bad();
            c.connection = connection_connected;
            c.modes.push_back(virtual_mode(*w, *h));
        }
        out.push_back(std::move(c));
    }
    if (out.empty()) return Result<std::vector<ConnectorInfo>>::fail("virtual screens: none described");
    return {std::move(out), {}};
}

std::string egl_error() { return egl_error_text(eglGetError()); }

void check_gl(const char* what) {
    if (GLenum err = glGetError(); err != GL_NO_ERROR) {
        backend::log_err("display: GL error " + std::to_string(err) + " " + what);
    }
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace

namespace backend {

// Nothing to give back, as a buffer here is just a number; the shared code still calls this for
// each buffer it lets go.
void release_buffer(Screen&, ScanoutBuffer&) {}

ReadStatus read_flip_events(Card& card, std::vector<std::uint32_t>& crtcs, std::string& error) {
    std::uint64_t count = 0;
    // The descriptor does not block, so reading before the timer has expired gives EAGAIN and
    // `again`. A successful read consumes the expiry, and the descriptor is not readable again
    // until the timer is next armed and runs out.
    if (::read(card.backend->event_fd, &count, sizeof count) < 0) {
        if (errno == EAGAIN || errno == EINTR) return ReadStatus::again;
        error = "read: " + os_error_text(errno);
        return ReadStatus::failed;
    }
    // One expiry completes every queued flip, so screens presented within the same period finish
    // together. Emptying the queue matters as much: `present` takes an empty queue as the sign
    // that the timer must be armed.
    crtcs.insert(crtcs.end(), card.backend->flipped.begin(), card.backend->flipped.end());
    card.backend->flipped.clear();
    return ReadStatus::ok;
}

}  // namespace backend

Result<Card> open_card() {
    auto impl = std::make_shared<CardBackend>();
    auto described =
        parse_screens(backend::env_nonempty("NVWALL_VIRTUAL_SCREENS").value_or(default_screens), impl->stuck);
    if (!described) return Result<Card>::fail(described.error);

    impl->connectors = std::move(*described);
    for (std::size_t i = 0; i < impl->connectors.size(); ++i)
        impl->crtcs.push_back(200 + static_cast<std::uint32_t>(i));
    // The clock must be the monotonic one, because arm_next_vblank sets absolute times taken from
    // steady_clock.
    impl->event_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (impl->event_fd < 0) return Result<Card>::fail("timerfd: " + os_error_text(errno));

    Card card;
    card.backend = impl;
    // No window surfaces here: pbuffer-capable configs, otherwise the same as on the device.
    if (auto error = backend::open_egl(card, EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, EGL_PBUFFER_BIT)) {
        return Result<Card>::fail(*error);
    }
    backend::log_err("display: virtual card with " + std::to_string(impl->connectors.size()) + " connector(s)");
    return {std::move(card), {}};
}

Result<Screen> open_screen(Card& card, const ScreenRequest& request, std::span<const std::string> driven_names,
                           std::span<const std::uint32_t> driven_crtcs) {
    CardBackend& impl = *card.backend;
    auto choice = choose_output(impl.connectors, request, driven_names, backend::log_err);
    if (!choice) return Result<Screen>::fail(choice.error);
    const ConnectorInfo& connector = impl.connectors[choice->index];
    // There are no encoders here, so the lookup answers none and the choice has to come from the
    // card's CRTC list and the CRTCs already driven.
    auto crtc = choose_crtc(
        connector, [](std::uint32_t) { return std::optional<EncoderInfo>{}; }, impl.crtcs, driven_crtcs);
    if (!crtc) return Result<Screen>::fail(crtc.error);

    // The context has no surface of its own here; every screen draws into its framebuffer object.
    if (eglGetCurrentContext() != card.context &&
        !eglMakeCurrent(card.display, EGL_NO_SURFACE, EGL_NO_SURFACE, card.context)) {
        return Result<Screen>::fail("make current: " + egl_error());
    }
    backend::load_gl(card);

    Screen screen = backend::new_screen(connector, *crtc, *choice);
    // Tested before any texture exists, so this failure has nothing to undo.
    if (static_cast<int>(std::max(screen.width, screen.height)) > card.max_texture_size) {
        return Result<Screen>::fail("surface " + std::to_string(screen.width) + "x" + std::to_string(screen.height) +
                                    " exceeds the GPU's limit of " + std::to_string(card.max_texture_size));
    }
    auto impl_screen = std::make_shared<ScreenBackend>();
    impl_screen->card = card.backend;
    glGenTextures(1, &impl_screen->texture);
    glBindTexture(GL_TEXTURE_2D, impl_screen->texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(screen.width), static_cast<GLsizei>(screen.height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &impl_screen->framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, impl_screen->framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, impl_screen->texture, 0);
    check_gl("creating the screen's framebuffer");
    // The objects are deleted by hand on failure, since dropping `impl_screen` frees no GL names.
    // The framebuffer goes before the texture attached to it.
    if (GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER); status != GL_FRAMEBUFFER_COMPLETE) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &impl_screen->framebuffer);
        glDeleteTextures(1, &impl_screen->texture);
        return Result<Screen>::fail("window surface: framebuffer incomplete (" + std::to_string(status) + ")");
    }
    screen.framebuffer = impl_screen->framebuffer;
    // The address serves as an identity to compare with `current_surface` and is not passed to
    // EGL. It is unique while the ScreenBackend lives.
    screen.egl_surface = impl_screen.get();  // identifies the screen for make_current
    screen.backend = std::move(impl_screen);
    // The new framebuffer is still bound from its creation, so the record matches GL and a
    // make_current for this screen can return at once.
    card.current_surface = screen.egl_surface;
    return {std::move(screen), {}};
}

std::optional<std::string> make_current(Card& card, Screen& screen) {
    // Trusts the record without asking GL. Code that binds another framebuffer must bind the
    // screen's again before drawing, or the drawing lands in the wrong target.
    if (card.current_surface == screen.egl_surface) return std::nullopt;
    if (eglGetCurrentContext() != card.context &&
        !eglMakeCurrent(card.display, EGL_NO_SURFACE, EGL_NO_SURFACE, card.context)) {
        return "make current: " + egl_error();
    }
    glBindFramebuffer(GL_FRAMEBUFFER, screen.framebuffer);
    card.current_surface = screen.egl_surface;
    return std::nullopt;
}

namespace {

// Arms the card's timer for the next 60 Hz boundary counted from the card's opening.
std::optional<std::string> arm_next_vblank(CardBackend& backend) {
    using namespace std::chrono;
    constexpr auto period = duration_cast<steady_clock::duration>(duration<double>(1.0 / 60.0));
    const auto since = steady_clock::now() - backend.vblank_epoch;
    // Integer division counts the whole periods gone by, and the +1 picks the boundary after them.
    // At 40 ms since opening, 40 / 16.67 gives 2, so the timer is set for the third boundary, near
    // 50 ms. Counting from the epoch keeps flips on a fixed grid however late each call comes.
    const auto next = backend.vblank_epoch + (since / period + 1) * period;
    const auto ns = duration_cast<nanoseconds>(next.time_since_epoch()).count();
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // steady_clock is CLOCK_MONOTONIC on Linux, so its time points are the timer's absolute times.
    if (::timerfd_settime(backend.event_fd, TFD_TIMER_ABSTIME, &spec, nullptr) < 0) return os_error_text(errno);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> present(Card& card, Screen& screen) {
    using clock = std::chrono::steady_clock;
    auto t = clock::now();
    glFlush();  // stands in for the swap
    screen.swap_ms = ms_since(t);
    screen.lock_ms = 0;
    screen.add_fb_ms = 0;
    t = clock::now();
    ScanoutBuffer buffer{nullptr, card.backend->next_fb++};
    // The first present stands for setting the mode: the buffer becomes the front one at once,
    // nothing is queued and no flip event follows. Later ones leave the buffer in `pending` until
    // the event has been read.
    if (!screen.crtc_set) {
        screen.crtc_set = true;
        release_front(screen);
        screen.front = buffer;
    } else {
        screen.pending = buffer;
        const auto& stuck = card.backend->stuck;
        const auto opened_for = clock::now() - card.backend->vblank_epoch;
        // A stuck screen reports success and keeps its pending buffer, but its CRTC is not queued,
        // so the caller waits for an event that does not come. A delay of 0 seconds applies from
        // the first flip on.
        if (std::any_of(stuck.begin(), stuck.end(),
                        [&](const auto& s) { return s.first == screen.connector && opened_for >= s.second; })) {
            screen.flip_ms = ms_since(t);
            return std::nullopt;
        }
        auto& backend = *card.backend;
        // Flips already in the queue mean the timer is set, and this one joins them. Arming again
        // could move the expiry to a later boundary, or wipe out one that has fired but not been
        // read, and so delay the earlier screen.
        const bool armed = !backend.flipped.empty();
        backend.flipped.push_back(screen.crtc);
        if (!armed) {
            if (auto error = arm_next_vblank(backend)) {
                // Both steps are undone on failure. A CRTC left in the queue would make the next
                // present believe the timer is running, and no flip would complete.
                backend.flipped.pop_back();
                screen.pending.reset();
                return "page flip: " + *error;
            }
        }
    }
    screen.flip_ms = ms_since(t);
    return std::nullopt;
}

int event_fd(const Card& card) { return card.backend ? card.backend->event_fd : -1; }

void switch_off(Card& card, Screen&& screen) {
    if (screen.pending) {
        backend::release_buffer(screen, *screen.pending);
        screen.pending.reset();
    }
    release_front(screen);
    if (screen.backend) {
        // GL names belong to a context, so deleting them while another one is current could
        // destroy that context's objects. If the card's is not current, the deletion is skipped.
        if (eglGetCurrentContext() == card.context) {
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glDeleteFramebuffers(1, &screen.backend->framebuffer);
            glDeleteTextures(1, &screen.backend->texture);
        }
    }
    // Must be cleared before the backend is freed: a screen opened later may get the same address,
    // and make_current would then take it for the bound one and skip the bind.
    if (card.current_surface == screen.egl_surface) card.current_surface = nullptr;
    // Gives up this screen's share of the card state, which may be the last one and then closes
    // the timer.
    screen.backend.reset();
    screen.egl_surface = nullptr;
    screen.framebuffer = 0;
}

}  // namespace nvwall
