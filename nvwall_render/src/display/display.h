// The screens of this machine: one DRM card with its GBM device and shared EGL/GLES2 context, the outputs
// driven on it, presenting frames with page flips, and the flip events the main loop waits for.
// Two backends implement this header: the kernel's KMS device (shipped) and a virtual one for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nvwall {

// A value or the sentence saying why there is none.
template <class T>
struct Result {
    std::optional<T> value;
    std::string error;

    static Result fail(std::string why) { return Result{std::nullopt, std::move(why)}; }
    explicit operator bool() const { return value.has_value(); }
    T& operator*() { return *value; }
    T* operator->() { return &*value; }
};

// One display mode, field for field the kernel's struct drm_mode_modeinfo (name at most 31 bytes + NUL).
struct ModeSpec {
    std::uint32_t clock = 0;
    std::uint16_t hdisplay = 0, hsync_start = 0, hsync_end = 0, htotal = 0, hskew = 0;
    std::uint16_t vdisplay = 0, vsync_start = 0, vsync_end = 0, vtotal = 0, vscan = 0;
    std::uint32_t vrefresh = 0, flags = 0, type = 0;
    std::string name;

    bool operator==(const ModeSpec&) const = default;
};

// A connector and the mode it was last driven with, offered to wake a screen that reports nothing.
struct ScreenMemory {
    std::string output;
    ModeSpec mode;
};

struct CardBackend;    // defined by the backend
struct ScreenBackend;  // defined by the backend

// The one opened card of the process. EGL handles are kept as void* so this header needs no EGL include.
struct Card {
    int fd = -1;                      // primary node; every KMS request goes here
    int render_fd = -1;               // render node for hardware decoding; -1 makes decoding use the primary node
    void* display = nullptr;          // EGLDisplay
    void* context = nullptr;          // EGLContext, OpenGL ES 2, shared by every screen
    void* config = nullptr;           // EGLConfig every surface is created with
    void* current_surface = nullptr;  // the surface current on the context; kept by make_current
    bool gl_loaded = false;           // GL entry points resolved (first make-current of a screen surface)
    int max_texture_size = 0;         // GL_MAX_TEXTURE_SIZE once gl_loaded; texture sizes are clamped to it
    std::shared_ptr<CardBackend> backend;
};

// What open_screen is asked for.
struct ScreenRequest {
    std::optional<std::string> output;   // connector name from the document, ASCII case ignored
    std::optional<ScreenMemory> memory;  // present only when waking is asked and a memory was found
    bool multi = false;                  // the document names its screens one by one
};

// A buffer on the glass or on its way there.
struct ScanoutBuffer {
    void* bo = nullptr;       // gbm_bo (null on the virtual backend)
    std::uint32_t fb_id = 0;  // framebuffer made for it
};

// One driven output.
struct Screen {
    std::string name;  // kernel form, e.g. HDMI-A-1
    std::uint32_t connector = 0;
    std::uint32_t crtc = 0;
    ModeSpec mode;
    std::uint32_t width = 0, height = 0;  // hdisplay x vdisplay
    bool from_memory = false;             // driven at a remembered mode the kernel did not report
    void* egl_surface = nullptr;          // EGLSurface (a per-screen token on the virtual backend)
    std::uint32_t framebuffer = 0;        // GL framebuffer that reaches this screen: bind it to draw
    bool crtc_set = false;
    std::optional<ScanoutBuffer> front;
    std::optional<ScanoutBuffer> pending;
    std::optional<std::string> failure;  // set on a failed present or a flip that never came
    std::uint64_t swap_ms = 0, lock_ms = 0, add_fb_ms = 0, flip_ms = 0;  // last present's steps
    std::shared_ptr<ScreenBackend> backend;
};

// Opens the card (NVWALL_CARD or a scan of /dev/dri) and its GPU context; writes progress on stderr.
// The caller prints a failure as "display: " + error and exits 1.
Result<Card> open_card();

// The primary card nodes in `dri` and its by-path folder, sorted by path: what open_card tries when NVWALL_CARD
// names no node. Kernel backend only.
std::vector<std::string> scan_card_nodes(const std::string& dri);

// Chooses a connector, mode and CRTC for the request and creates its surfaces; current on success.
Result<Screen> open_screen(Card& card, const ScreenRequest& request, std::span<const std::string> driven_names,
                           std::span<const std::uint32_t> driven_crtcs);

// Makes the screen's surface current unless it already is; error "make current: {}".
std::optional<std::string> make_current(Card& card, Screen& screen);

// Shows what was drawn into the screen: mode set on the first frame, a page flip (pending) afterwards.
std::optional<std::string> present(Card& card, Screen& screen);

// The descriptor that becomes readable when flip events wait; the main loop may poll it.
int event_fd(const Card& card);

// Reads the flip events that wait (never blocks) and completes the flips of the matching screens.
// Returns an error text when the descriptor is unusable; the caller then takes every flip as done.
std::optional<std::string> dispatch_events(Card& card, std::span<Screen* const> screens);

// Waits until no listed screen has a pending flip, at most 10 s; screens still pending then get the
// failure "no page flip on {} for 10s". Returns the milliseconds spent.
std::uint64_t wait_for_flips(Card& card, std::span<Screen* const> screens);

// Blanks the screen's CRTC and releases everything it holds.
void switch_off(Card& card, Screen&& screen);

// The pending buffer becomes front (the old front released); nothing when none is pending.
void flip_done(Screen& screen);
// Releases the front buffer, when there is one.
void release_front(Screen& screen);

// Clamps a requested texture side to the GL limit (and to at least 1).
int clamp_texture_size(const Card& card, int size);

// The --selftest-display routine: opens the card and one screen, paints 90 frames; returns the exit status.
int selftest_display();

// The connector name "{type}-{index}" and connection text, from kernel values.
std::string connector_type_name(std::uint32_t type);
std::string connector_name(std::uint32_t type, std::uint32_t type_id);
std::string connection_text(std::uint32_t connection);

// Description of an EGL error code, used in every EGL failure text.
std::string egl_error_text(std::int32_t code);

}  // namespace nvwall
