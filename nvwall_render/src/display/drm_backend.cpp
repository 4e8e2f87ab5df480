// The kernel's KMS device: the card's primary node, its render node, GBM surfaces with EGL window surfaces,
// mode sets and page flips.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <gbm.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#define EGL_NO_X11
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include "nvwall_render/src/display/backend.h"
#include "nvwall_render/src/display/kms_choice.h"

namespace nvwall {

// Owns the descriptors and the GBM device; the fd and render_fd in Card are plain copies and must
// not be closed by their users. It lives until the last Card or ScreenBackend sharing it is gone.
struct CardBackend {
    int fd = -1;
    int render_fd = -1;
    gbm_device* gbm = nullptr;

    // The GBM device works through fd, so it is destroyed before the descriptor is closed.
    ~CardBackend() {
        if (gbm) gbm_device_destroy(gbm);
        if (render_fd >= 0) ::close(render_fd);
        if (fd >= 0) ::close(fd);
    }
};

struct ScreenBackend {
    std::shared_ptr<CardBackend> card;  // the GBM device outlives the surface
    gbm_surface* surface = nullptr;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLSurface egl_surface = EGL_NO_SURFACE;

    // The EGL surface is built on the GBM surface and has to go first. The card reference is a
    // member, so it is dropped after this body, while the GBM device is still alive for both
    // calls.
    ~ScreenBackend() {
        if (egl_surface != EGL_NO_SURFACE) eglDestroySurface(display, egl_surface);
        if (surface) gbm_surface_destroy(surface);
    }
};

namespace {

using Clock = std::chrono::steady_clock;

std::string egl_error() { return egl_error_text(eglGetError()); }

std::uint64_t ms_since(Clock::time_point t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A directory that is missing or unreadable gives an empty list, the same as an empty one. Names
// come in directory order, which is arbitrary, so the callers that depend on order sort their
// paths.
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

// stat follows symbolic links, so a link in by-path yields the numbers of the device it points to.
// For a file that is no device the numbers mean nothing, and callers compare the major number
// before using them.
std::optional<dev_t> device_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_rdev;
}

// A forced node is the sole candidate: if it cannot be used, open_card fails rather than falling
// back to the scan.
std::vector<std::string> candidate_nodes() {
    if (auto forced = backend::env_nonempty("NVWALL_CARD")) return {*forced};
    return scan_card_nodes("/dev/dri");
}

// Judges by the state the kernel already holds, without a fresh probe of the connectors. A node
// without mode-setting resources counts as having nothing connected, and so does a connector in
// the unknown state.
bool has_connected_connector(int fd) {
    drmModeRes* res = drmModeGetResources(fd);
    if (!res) return false;
    bool found = false;
    for (int i = 0; i < res->count_connectors && !found; ++i) {
        if (drmModeConnector* c = drmModeGetConnectorCurrent(fd, res->connectors[i])) {
            found = c->connection == DRM_MODE_CONNECTED;
            drmModeFreeConnector(c);
        }
    }
    drmModeFreeResources(res);
    return found;
}

// The card's render node, or -1; writes what happened on the way.
int open_render_node(int card_fd) {
    struct stat st {};
    std::optional<std::uint32_t> n;
    if (::fstat(card_fd, &st) == 0) {
        // The card is looked up by device number, not by path, so it works for whatever name it
        // was opened under. For 226:0 the directory is /sys/dev/char/226:0/device/drm, which lists
        // the nodes of the same device, such as card0 and renderD128.
        const std::string sys = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                                std::to_string(minor(st.st_rdev)) + "/device/drm";
        n = render_node_number(list_dir(sys));
    }
    if (n) {
        bool seen = false;
        std::optional<std::string> first_failure;
        // The node is found by its device number in both directories, so a by-path link still
        // helps when the plain name is absent or cannot be opened.
        for (const std::string dir : {"/dev/dri", "/dev/dri/by-path"}) {
            std::vector<std::string> paths;
            for (const std::string& name : list_dir(dir)) paths.push_back(dir + "/" + name);
            sort_paths(paths);
            for (const std::string& path : paths) {
                auto dev = device_of(path);
                // 226 is the DRM major number, and a render node's minor equals the number in its
                // name: renderD129 is 226:129.
                if (!dev || major(*dev) != 226 || minor(*dev) != *n) continue;
                seen = true;
                const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                if (fd >= 0) {
                    backend::log_err("wall: decoding on " + path + ", the card's own render node");
                    return fd;
                }
                // Keeps the first reason for the log. Once seen is true and no open succeeded,
                // this is set, which the branches below rely on when they dereference it.
                if (!first_failure) first_failure = path + ": " + os_error_text(errno);
            }
        }
        if (!seen) {
            backend::log_err("wall: the card's render node renderD" + std::to_string(*n) +
                             " is not in /dev/dri; trying renderD128");
        } else if (*n == 128) {
            // The fallback below would open this same node again, so the function gives up here.
            backend::log_err("wall: cannot open the card's render node (" + *first_failure +
                             "); decoding asks the card's primary node instead");
            return -1;
        } else {
            backend::log_err("wall: cannot open the card's render node (" + *first_failure + "); trying renderD128");
        }
    }
    const std::string fallback = "/dev/dri/renderD128";
    const int fd = ::open(fallback.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        backend::log_err("wall: cannot open " + fallback + " (" + os_error_text(errno) +
                         "); decoding asks the card's primary node instead");
    }
    return fd;
}

ModeSpec from_kernel(const drmModeModeInfo& m) {
    ModeSpec s;
    s.clock = m.clock;
    s.hdisplay = m.hdisplay, s.hsync_start = m.hsync_start, s.hsync_end = m.hsync_end, s.htotal = m.htotal;
    s.hskew = m.hskew;
    s.vdisplay = m.vdisplay, s.vsync_start = m.vsync_start, s.vsync_end = m.vsync_end, s.vtotal = m.vtotal;
    s.vscan = m.vscan;
    s.vrefresh = m.vrefresh, s.flags = m.flags, s.type = m.type;
    // The kernel's name field is a fixed array; strnlen stops at its end even if no NUL is found.
    s.name = std::string(m.name, strnlen(m.name, sizeof m.name));
    return s;
}

// Counterpart of from_kernel: a field added to one must be added to the other, or a mode would
// change on its way from the kernel and back.
drmModeModeInfo to_kernel(const ModeSpec& s) {
    drmModeModeInfo m{};
    m.clock = s.clock;
    m.hdisplay = s.hdisplay, m.hsync_start = s.hsync_start, m.hsync_end = s.hsync_end, m.htotal = s.htotal;
    m.hskew = s.hskew;
    m.vdisplay = s.vdisplay, m.vsync_start = s.vsync_start, m.vsync_end = s.vsync_end, m.vtotal = s.vtotal;
    m.vscan = s.vscan;
    m.vrefresh = s.vrefresh, m.flags = s.flags, m.type = s.type;
    // At most 31 bytes are copied into the zeroed struct, so the name stays NUL-terminated however
    // long the string is.
    std::memcpy(m.name, s.name.data(), std::min(s.name.size(), sizeof m.name - 1));
    return m;
}

ConnectorInfo read_connector(const drmModeConnector& c) {
    ConnectorInfo info;
    info.id = c.connector_id;
    info.name = connector_name(c.connector_type, c.connector_type_id);
    info.connection = c.connection;
    // Modes are taken over from connected connectors only; for the other states the list stays
    // empty and the choice must fall back on memory.
    if (c.connection == DRM_MODE_CONNECTED) {
        for (int i = 0; i < c.count_modes; ++i) info.modes.push_back(from_kernel(c.modes[i]));
    }
    info.current_encoder = c.encoder_id;
    info.encoders.assign(c.encoders, c.encoders + c.count_encoders);
    return info;
}

}  // namespace

namespace backend {

// Also clears the buffer, so a second call on it does nothing. Without a backend, as after
// switch_off, there is nothing left to release.
void release_buffer(Screen& screen, ScanoutBuffer& buffer) {
    if (!screen.backend) return;
    // The framebuffer refers to the buffer object, so it is removed before the object goes back to
    // the surface, which may hand it out for drawing again.
    if (buffer.fb_id != 0) drmModeRmFB(screen.backend->card->fd, buffer.fb_id);
    if (buffer.bo) gbm_surface_release_buffer(screen.backend->surface, static_cast<gbm_bo*>(buffer.bo));
    buffer = ScanoutBuffer{};
}

// Appends one CRTC id per completed flip and skips other event types. The result again means
// nothing was read this time and is no error; error is written only together with failed.
ReadStatus read_flip_events(Card& card, std::vector<std::uint32_t>& crtcs, std::string& error) {
    // Room for 32 flip events of 32 bytes each. Events that do not fit stay queued in the kernel
    // for the next read.
    alignas(8) char buf[1024];
    const ssize_t got = ::read(card.fd, buf, sizeof buf);
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) return ReadStatus::again;
        error = "read: " + os_error_text(errno);
        return ReadStatus::failed;
    }
    std::size_t at = 0;
    while (at + sizeof(drm_event) <= static_cast<std::size_t>(got)) {
        drm_event head;
        std::memcpy(&head, buf + at, sizeof head);
        // A length below the 8-byte header could keep the loop in place forever, and one past the
        // end would read beyond the data, so either ends the parsing.
        if (head.length < sizeof head || at + head.length > static_cast<std::size_t>(got)) break;
        if (head.type == DRM_EVENT_FLIP_COMPLETE && head.length >= sizeof(drm_event_vblank)) {
            drm_event_vblank ev;
            std::memcpy(&ev, buf + at, sizeof ev);
            // present stores the CRTC id as the flip's user data, so the event can carry it in two
            // places; both are handed on.
            crtcs.push_back(flip_event_crtc(ev.crtc_id, ev.user_data));
        }
        at += head.length;
    }
    return ReadStatus::ok;
}

}  // namespace backend

// One card usually shows up twice, as card0 and as a link in by-path, and both entries are kept.
// After sorting, the links come first, because by-path sorts before card0.
std::vector<std::string> scan_card_nodes(const std::string& dri) {
    std::vector<std::string> out;
    for (const std::string& dir : {dri, dri + "/by-path"}) {
        for (const std::string& name : list_dir(dir)) {
            const std::string path = dir + "/" + name;
            auto dev = device_of(path);
            if (dev && is_primary_node(major(*dev), minor(*dev))) out.push_back(path);
        }
    }
    sort_paths(out);
    return out;
}

// Takes the first candidate with something connected, otherwise the first that opened at all. From
// the moment impl holds a descriptor, each failing return closes it through the destructor.
Result<Card> open_card() {
    const std::vector<std::string> candidates = candidate_nodes();
    if (candidates.empty()) {
        return Result<Card>::fail(
            "no DRM card node in /dev/dri or /dev/dri/by-path: this box has no              screen, or the "
            "container was not given one");
    }
    auto impl = std::make_shared<CardBackend>();
    std::string last_error;
    int fallback = -1;
    for (const std::string& path : candidates) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            last_error = "open " + path + ": " + os_error_text(errno);
            continue;
        }
        if (has_connected_connector(fd)) {
            if (fallback >= 0) ::close(fallback);
            fallback = -1;
            impl->fd = fd;
            break;
        }
        last_error = path + ": opens, but nothing is connected to it";
        // A card with nothing connected is still of use, since open_screen can wake a remembered
        // output on it. Only the first such descriptor is kept; it is closed if a better card
        // turns up.
        if (fallback < 0) {
            fallback = fd;
        } else {
            ::close(fd);
        }
    }
    if (impl->fd < 0) impl->fd = fallback;
    if (impl->fd < 0) {
        return Result<Card>::fail("no usable DRM card among " + std::to_string(candidates.size()) +
                                  " candidate(s); last: " + last_error);
    }
    // A result of -1 is no failure here: the card opens anyway and decoding uses the primary node.
    impl->render_fd = open_render_node(impl->fd);

    impl->gbm = gbm_create_device(impl->fd);
    if (!impl->gbm) return Result<Card>::fail("gbm device: " + os_error_text(errno));
    Card card;
    card.fd = gbm_device_get_fd(impl->gbm);
    card.render_fd = impl->render_fd;
    card.backend = impl;
    if (auto error = backend::open_egl(card, EGL_PLATFORM_GBM_KHR, impl->gbm, EGL_WINDOW_BIT)) {
        return Result<Card>::fail(*error);
    }
    return {std::move(card), {}};
}

// Reads the card's state, lets choose_output and choose_crtc decide, then builds the GBM surface
// and the EGL surface on top of it. Until the end impl alone owns the surfaces, so an early return
// destroys them and leaves card.current_surface as it was.
Result<Screen> open_screen(Card& card, const ScreenRequest& request, std::span<const std::string> driven_names,
                           std::span<const std::uint32_t> driven_crtcs) {
    const int fd = card.fd;
    drmModeRes* res = drmModeGetResources(fd);
    if (!res) return Result<Screen>::fail("resource handles: " + os_error_text(errno));
    std::vector<ConnectorInfo> connectors;
    for (int i = 0; i < res->count_connectors; ++i) {
        if (drmModeConnector* c = drmModeGetConnectorCurrent(fd, res->connectors[i])) {
            connectors.push_back(read_connector(*c));
            drmModeFreeConnector(c);
        }
    }
    // The order must be kept, because bit i of an encoder's possible_crtcs means entry i of this
    // list.
    const std::vector<std::uint32_t> crtcs(res->crtcs, res->crtcs + res->count_crtcs);
    drmModeFreeResources(res);

    auto choice = choose_output(connectors, request, driven_names, backend::log_err);
    if (!choice) return Result<Screen>::fail(choice.error);
    const ConnectorInfo& connector = connectors[choice->index];
    // Copies the three needed fields and frees the kernel's answer at once; an encoder that cannot
    // be read becomes an empty result, which choose_crtc skips.
    auto read_encoder = [fd](std::uint32_t id) -> std::optional<EncoderInfo> {
        drmModeEncoder* e = drmModeGetEncoder(fd, id);
        if (!e) return std::nullopt;
        EncoderInfo info{e->encoder_id, e->crtc_id, e->possible_crtcs};
        drmModeFreeEncoder(e);
        return info;
    };
    auto crtc = choose_crtc(connector, read_encoder, crtcs, driven_crtcs);
    if (!crtc) return Result<Screen>::fail(crtc.error);

    Screen screen = backend::new_screen(connector, *crtc, *choice);

    auto impl = std::make_shared<ScreenBackend>();
    impl->card = card.backend;
    impl->display = card.display;
    // The format has to agree with the config's native visual, which is why pick_config looks for
    // XRGB8888 first. SCANOUT lets the display controller read the buffers and RENDERING lets the
    // GPU draw into them.
    impl->surface = gbm_surface_create(card.backend->gbm, screen.width, screen.height, GBM_FORMAT_XRGB8888,
                                       GBM_BO_USE_SCANOUT | GBM_BO_USE_RENDERING);
    if (!impl->surface) return Result<Screen>::fail("gbm surface: " + os_error_text(errno));
    impl->egl_surface = eglCreateWindowSurface(card.display, card.config,
                                               reinterpret_cast<EGLNativeWindowType>(impl->surface), nullptr);
    if (impl->egl_surface == EGL_NO_SURFACE) return Result<Screen>::fail("window surface: " + egl_error());
    if (!eglMakeCurrent(card.display, impl->egl_surface, impl->egl_surface, card.context)) {
        return Result<Screen>::fail("make current: " + egl_error());  // the surfaces go with impl
    }
    card.current_surface = impl->egl_surface;
    // Possible only now that a surface is current; glGetIntegerv needs a current context.
    backend::load_gl(card);
    screen.egl_surface = impl->egl_surface;
    // Name 0 is the default framebuffer, which is the window surface while it is current. Drawing
    // therefore reaches this screen only after make_current.
    screen.framebuffer = 0;
    screen.backend = std::move(impl);
    return {std::move(screen), {}};
}

// Relies on card.current_surface matching the real EGL state. Code that calls eglMakeCurrent
// elsewhere must update that field, or the shortcut would leave GL drawing into another screen.
std::optional<std::string> make_current(Card& card, Screen& screen) {
    if (card.current_surface == screen.egl_surface) return std::nullopt;
    if (!eglMakeCurrent(card.display, screen.egl_surface, screen.egl_surface, card.context)) {
        return "make current: " + egl_error();
    }
    card.current_surface = screen.egl_surface;
    return std::nullopt;
}

// Expects the screen's surface to be current and no flip pending, since pending holds a single
// buffer. On success the new buffer is front after a mode set or pending after a flip; on failure
// it is given back and the earlier front stays.
std::optional<std::string> present(Card& card, Screen& screen) {
    ScreenBackend& impl = *screen.backend;
    auto t = Clock::now();
    if (!eglSwapBuffers(card.display, impl.egl_surface)) return "swap: " + egl_error();
    screen.swap_ms = ms_since(t);

    t = Clock::now();
    // Valid only after a swap, once per swap. The buffer then belongs to this code until it is
    // released, and a buffer that is not returned is one less for the surface to draw into.
    gbm_bo* bo = gbm_surface_lock_front_buffer(impl.surface);
    screen.lock_ms = ms_since(t);
    if (!bo) return "lock front: Unknown error";

    t = Clock::now();
    std::uint32_t fb = 0;
    // Depth 24 with 32 bits per pixel describes XRGB8888, the format the surface was created with.
    const int added = drmModeAddFB(card.fd, gbm_bo_get_width(bo), gbm_bo_get_height(bo), 24, 32, gbm_bo_get_stride(bo),
                                   gbm_bo_get_handle(bo).u32, &fb);
    // Saved at once, because the calls before the error text is built may change errno.
    const int add_errno = errno;
    screen.add_fb_ms = ms_since(t);
    if (added != 0) {
        gbm_surface_release_buffer(impl.surface, bo);
        return "add fb: " + os_error_text(add_errno);
    }

    t = Clock::now();
    ScanoutBuffer buffer{bo, fb};
    std::optional<std::string> error;
    if (screen.crtc_set) {
        // The call returns before the flip happens. The CRTC id travels as user data and comes
        // back in the event, which lets dispatch_events find the screen.
        if (drmModePageFlip(card.fd, screen.crtc, fb, DRM_MODE_PAGE_FLIP_EVENT,
                            reinterpret_cast<void*>(static_cast<std::uintptr_t>(screen.crtc))) == 0) {
            screen.pending = buffer;
        } else {
            error = "page flip: " + os_error_text(errno);
        }
    } else {
        drmModeModeInfo mode = to_kernel(screen.mode);
        std::uint32_t connector = screen.connector;
        // A mode set sends no flip event, so the buffer becomes front directly and wait_for_flips
        // has nothing to wait for.
        if (drmModeSetCrtc(card.fd, screen.crtc, fb, 0, 0, &connector, 1, &mode) == 0) {
            screen.crtc_set = true;
            release_front(screen);
            screen.front = buffer;
        } else {
            error = "set crtc: " + os_error_text(errno);
        }
    }
    screen.flip_ms = ms_since(t);
    // The kernel did not take the buffer, so both the framebuffer and the lock on the buffer
    // object are undone here; neither front nor pending refers to them.
    if (error) {
        drmModeRmFB(card.fd, fb);
        gbm_surface_release_buffer(impl.surface, bo);
    }
    return error;
}

int event_fd(const Card& card) { return card.fd; }

// The order matters: CRTC off, buffers released, context unbound, surfaces destroyed. Releasing a
// buffer needs the GBM surface, so the backend goes last.
void switch_off(Card& card, Screen&& screen) {
    // Framebuffer 0 without connectors disables the CRTC. It comes first, so that the framebuffers
    // removed below are no longer being shown; a failure is logged and the release goes on.
    if (screen.crtc_set && drmModeSetCrtc(card.fd, screen.crtc, 0, 0, 0, nullptr, 0, nullptr) != 0) {
        backend::log_err("wall: could not switch " + screen.name + " off: " + os_error_text(errno));
    }
    if (screen.pending) {
        backend::release_buffer(screen, *screen.pending);
        screen.pending.reset();
    }
    release_front(screen);
    // EGL keeps a destroyed surface alive while it is current, which would leave it using a GBM
    // surface that is gone. This unbinds whichever surface is current, even another screen's, so
    // current_surface is cleared and the next make_current binds again.
    eglMakeCurrent(card.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    card.current_surface = nullptr;
    screen.backend.reset();  // destroys the EGL surface, then the GBM surface; drops the device reference
    screen.egl_surface = nullptr;
}

}  // namespace nvwall
