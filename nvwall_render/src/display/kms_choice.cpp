/*
 * Makes the display decisions from values that were already read, without opening or changing a
 * device: which connector and mode to drive, which CRTC feeds it, which EGL config and device
 * nodes fit, and how names and errors read. For a screen, choose_output runs first and its
 * connector then goes to choose_crtc, which looks up encoders through a callback. The caller
 * passes in the names and CRTCs already in use, so no state is kept between calls. Failures come
 * back as text in a Result, and waking an output is reported through the log sink.
 */
#include "nvwall_render/src/display/kms_choice.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

namespace nvwall {
namespace {

// Folds ASCII letters only and ignores the locale, so other bytes have to match exactly.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_driven(std::string_view name, std::span<const std::string> driven_names) {
    return std::any_of(driven_names.begin(), driven_names.end(),
                       [&](const std::string& d) { return same_name(d, name); });
}

// Both conditions are needed before modes.front() may be used: a connected connector can still
// have an empty mode list.
bool has_modes(const ConnectorInfo& c) { return c.connection == connection_connected && !c.modes.empty(); }

bool contains(std::span<const std::uint32_t> ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Marks the choice as from_memory and logs the reason together with the connection state the
// kernel reports. An empty sink skips the log and changes nothing in the choice.
OutputChoice woken(std::size_t index, const ConnectorInfo& connector, const ModeSpec& remembered,
                   const std::string& reason, const LineSink& log) {
    OutputChoice choice{index, wake_mode(remembered), true};
    if (log) {
        log("wall: " + reason + "; driving " + connector.name + " at " + std::to_string(remembered.hdisplay) + "x" +
            std::to_string(remembered.vdisplay) + "@" + std::to_string(remembered.vrefresh) +
            " from memory to wake it (the kernel says " + connection_text(connector.connection) + ")");
    }
    return choice;
}

// Here the output name is binding: the named connector is used or the call fails, with no move to
// another one. The check for a connector already driven comes before the one for modes, so two
// screens cannot share an output.
Result<OutputChoice> choose_multi(std::span<const ConnectorInfo> connectors, const ScreenRequest& request,
                                  std::span<const std::string> driven_names, const LineSink& log) {
    if (!request.output) return Result<OutputChoice>::fail("this screen names no output");
    const std::string& output = *request.output;
    auto it = std::find_if(connectors.begin(), connectors.end(),
                           [&](const ConnectorInfo& c) { return same_name(c.name, output); });
    if (it == connectors.end()) return Result<OutputChoice>::fail("this card has no connector named " + output);
    const std::size_t index = static_cast<std::size_t>(it - connectors.begin());
    if (is_driven(it->name, driven_names)) {
        return Result<OutputChoice>::fail(output + " is already driven by another screen");
    }
    if (has_modes(*it)) return {OutputChoice{index, it->modes.front(), false}, {}};
    // The remembered mode applies only if it was stored for this very connector; a memory of
    // another output is ignored.
    if (request.memory && same_name(request.memory->output, it->name)) {
        return {woken(index, *it, request.memory->mode, it->name + " does not report itself", log), {}};
    }
    if (it->connection == connection_connected) return Result<OutputChoice>::fail(output + " reports no modes");
    return Result<OutputChoice>::fail(output + " is not connected");
}

// Here the output name is a wish. With HDMI-A-1 and DP-1 both connected, a request for dp-1 takes
// DP-1, while a request for an absent DP-2 takes HDMI-A-1, the first usable one.
Result<OutputChoice> choose_single(std::span<const ConnectorInfo> connectors, const ScreenRequest& request,
                                   std::span<const std::string> driven_names, const LineSink& log) {
    std::optional<std::size_t> first, named;
    for (std::size_t i = 0; i < connectors.size(); ++i) {
        const ConnectorInfo& c = connectors[i];
        if (!has_modes(c) || is_driven(c.name, driven_names)) continue;
        if (!first) first = i;
        if (!named && request.output && same_name(c.name, *request.output)) named = i;
    }
    // The first mode in the kernel's list is taken, without looking at its type flags.
    if (auto pick = named ? named : first) return {OutputChoice{*pick, connectors[*pick].modes.front(), false}, {}};
    // Memory is consulted only when no free connector reports modes, so a screen that does report
    // itself wins over a remembered one.
    if (request.memory) {
        for (std::size_t i = 0; i < connectors.size(); ++i) {
            const ConnectorInfo& c = connectors[i];
            if (same_name(c.name, request.memory->output) && !is_driven(c.name, driven_names)) {
                return {woken(i, c, request.memory->mode, "no screen reports itself", log), {}};
            }
        }
        if (log) log("wall: asked to wake " + request.memory->output + ", and this card has no such connector");
    }
    return Result<OutputChoice>::fail("no connected output");
}

// Empty parts are dropped: "/dev//dri/card0" gives dev, dri, card0. The parts are views into path,
// so they must not outlive it.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

Result<OutputChoice> choose_output(std::span<const ConnectorInfo> connectors, const ScreenRequest& request,
                                   std::span<const std::string> driven_names, const LineSink& log) {
    return request.multi ? choose_multi(connectors, request, driven_names, log)
                         : choose_single(connectors, request, driven_names, log);
}

// Cuts the name to 31 bytes, so that with its NUL it fits the kernel's 32-byte field; the timings
// stay as remembered.
ModeSpec wake_mode(const ModeSpec& remembered) {
    ModeSpec mode = remembered;
    if (mode.name.size() > 31) mode.name.resize(31);
    return mode;
}

// Prefers the CRTC already feeding the connector, then the first free one its encoders can reach.
// Ids in driven_crtcs are never returned, since one CRTC cannot serve two independent screens.
Result<std::uint32_t> choose_crtc(const ConnectorInfo& connector,
                                  const std::function<std::optional<EncoderInfo>(std::uint32_t)>& encoder,
                                  std::span<const std::uint32_t> crtcs, std::span<const std::uint32_t> driven_crtcs) {
    std::uint32_t current = 0;
    if (connector.current_encoder != 0) {
        // Stays 0 when the encoder cannot be read or feeds from no CRTC; 0 is no valid id and is
        // skipped below.
        if (auto e = encoder(connector.current_encoder)) current = e->crtc_id;
    }
    std::vector<std::uint32_t> usable;
    for (std::uint32_t id : connector.encoders) {
        auto e = encoder(id);
        if (!e) continue;
        // The mask has 32 bits, and shifting by 32 or more would be undefined, hence the second
        // bound. With crtcs {41, 52, 63} and a mask of 5, bits 0 and 2 are set, so 41 and 63 are
        // usable.
        for (std::size_t i = 0; i < crtcs.size() && i < 32; ++i) {
            if ((e->possible_crtcs >> i) & 1u) {
                if (!contains(usable, crtcs[i])) usable.push_back(crtcs[i]);
            }
        }
    }
    // If no encoder could be read or no mask matched, each CRTC of the card is tried, leaving it
    // to the kernel to refuse a wrong one at the mode set.
    if (usable.empty()) usable.assign(crtcs.begin(), crtcs.end());
    if (current != 0 && !contains(driven_crtcs, current)) return {current, {}};
    for (std::uint32_t id : usable) {
        if (!contains(driven_crtcs, id)) return {id, {}};
    }
    if (driven_crtcs.empty()) return Result<std::uint32_t>::fail("no crtc");
    return Result<std::uint32_t>::fail("no crtc free for " + connector.name +
                                       ": every one it can use drives another screen");
}

// Compares part by part instead of as whole strings. Plain text order puts "a-b/x" before "a/x",
// because '-' sorts before '/'; by parts "a" comes first. Numbers are compared as text, so card10
// comes before card2.
void sort_paths(std::vector<std::string>& paths) {
    std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        auto ca = components(a), cb = components(b);
        return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
    });
}

// DRM devices have major 226; minors 0 to 63 are primary nodes, while render nodes start at 128.
bool is_primary_node(unsigned major, unsigned minor) { return major == 226 && minor < 64; }

// Names that do not fit are skipped, and the lowest number wins whatever the order: card0,
// renderD129, renderD128 gives 128. The result is empty if no name fits.
std::optional<std::uint32_t> render_node_number(std::span<const std::string> names) {
    constexpr std::string_view prefix = "renderD";
    std::optional<std::uint32_t> best;
    for (const std::string& name : names) {
        std::string_view s(name);
        if (!s.starts_with(prefix)) continue;
        s.remove_prefix(prefix.size());
        // from_chars does not accept a leading plus sign, so one is removed first.
        if (s.starts_with('+')) s.remove_prefix(1);
        if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        std::uint32_t n = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // A number too large for 32 bits, such as renderD4294967296, fails here and is skipped
        // rather than wrapped.
        if (ec != std::errc() || end != s.data() + s.size()) continue;
        if (!best || n < *best) best = n;
    }
    return best;
}

// Returns the position of the first config whose visual is XRGB8888, and position 0 if none
// matches, even when that entry's visual could not be read. Only an empty list gives no result.
std::optional<std::size_t> pick_config(std::span<const std::optional<std::int32_t>> native_visuals) {
    for (std::size_t i = 0; i < native_visuals.size(); ++i) {
        if (native_visuals[i] && static_cast<std::uint32_t>(*native_visuals[i]) == format_xrgb8888) return i;
    }
    if (native_visuals.empty()) return std::nullopt;
    return 0;
}

// Takes the code as an argument, so callers must pass errno before another call changes it. On
// Linux, 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string connector_type_name(std::uint32_t type) {
    // The position in this table is the kernel's connector type number, so entries must not be
    // reordered. Type 11 is HDMI-A, and with type_id 1 connector_name gives HDMI-A-1; numbers past
    // the end become Unknown.
    static constexpr const char* names[] = {
        "Unknown", "VGA",    "DVI-I", "DVI-D", "DVI-A",   "Composite", "SVIDEO", "LVDS",      "Component", "DIN", "DP",
        "HDMI-A",  "HDMI-B", "TV",    "eDP",   "Virtual", "DSI",       "DPI",    "Writeback", "SPI",       "USB"};
    return type < std::size(names) ? names[type] : "Unknown";
}

std::string connector_name(std::uint32_t type, std::uint32_t type_id) {
    return connector_type_name(type) + "-" + std::to_string(type_id);
}

// Codes other than 1 and 2, including the kernel's own unknown state 3, read as Unknown.
std::string connection_text(std::uint32_t connection) {
    if (connection == 1) return "Connected";
    if (connection == 2) return "Disconnected";
    return "Unknown";
}

std::string egl_error_text(std::int32_t code) {
    switch (code) {
        case 0x3001:
            return "EGL is not initialized, or could not be initialized, for the specified EGL display connection.";
        case 0x3002: return "EGL cannot access a requested resource (for example a context is bound in another thread.";
        case 0x3003: return "EGL failed to allocate resources for the requested operation.";
        case 0x3004: return "An unrecognized attribute or attribute value was passed in the attribute list.";
        case 0x3006: return "An Context argument does not name a valid EGL rendering context.";
        case 0x3005: return "An Config argument does not name a valid EGL frame buffer configuration.";
        case 0x3007:
            return "The current surface of the calling thread is a window, pixel buffer or pixmap that is no longer "
                   "valid.";
        case 0x3008: return "An Display argument does not name a valid EGL display connection.";
        case 0x300D:
            return "An Surface argument does not name a valid surface (window, pixel buffer or pixmap) configured for "
                   "GL rendering.";
        case 0x3009:
            return "Arguments are inconsistent (for example, a valid context requires buffers not supplied by a valid "
                   "surface.";
        case 0x300C: return "One or more argument values are invalid.";
        case 0x300A: return "A NativePixmapType argument does not refer to a valid native pixmap.";
        case 0x300B: return "A NativeWindowType argument does not refer to a valid native window.";
        case 0x300E:
            return "A power management event has occurred. The application must destroy all contexts and reinitialise "
                   "OpenGL ES state and objects to continue rendering.";
        default: {
            char buf[32];
            // The longest text is 20 characters plus 8 hex digits and the NUL, 29 bytes in all, so
            // 32 suffice. The success code 0x3000 has no case above and ends up here too.
            std::snprintf(buf, sizeof buf, "unknown EGL error 0x%x", static_cast<unsigned>(code));
            return buf;
        }
    }
}

}  // namespace nvwall
