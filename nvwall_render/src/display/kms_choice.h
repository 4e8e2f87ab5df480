// The decisions of the KMS code that need no device: which card node to try, which render node belongs to a
// card, which connector, mode and CRTC drive a screen, which EGL config to take. Both backends feed them the
// connector and encoder records they read (from the kernel or from the virtual description).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nvwall_render/src/display/display.h"

namespace nvwall {

// Kernel connection states.
inline constexpr std::uint32_t connection_connected = 1;
inline constexpr std::uint32_t connection_disconnected = 2;

struct ConnectorInfo {
    std::uint32_t id = 0;
    std::string name;  // "{type}-{index}"
    std::uint32_t connection = 0;
    std::vector<ModeSpec> modes;  // empty unless connected
    std::uint32_t current_encoder = 0;
    std::vector<std::uint32_t> encoders;
};

struct EncoderInfo {
    std::uint32_t id = 0;
    std::uint32_t crtc_id = 0;
    std::uint32_t possible_crtcs = 0;
};

// The connector chosen for a request and the mode to drive it with.
struct OutputChoice {
    std::size_t index = 0;  // into the connector list
    ModeSpec mode;
    bool from_memory = false;
};

using LineSink = std::function<void(const std::string&)>;

// ASCII case folded, bytes otherwise equal.
bool same_name(std::string_view a, std::string_view b);

// Connector and mode for the request; writes the wake lines through `log`.
Result<OutputChoice> choose_output(std::span<const ConnectorInfo> connectors, const ScreenRequest& request,
                                   std::span<const std::string> driven_names, const LineSink& log);

// The remembered mode as the kernel gets it: every field, the name cut to 31 bytes.
ModeSpec wake_mode(const ModeSpec& remembered);

// CRTC for the connector. `encoder` reads one encoder (none when it cannot be read); `crtcs` are the card's.
Result<std::uint32_t> choose_crtc(const ConnectorInfo& connector,
                                  const std::function<std::optional<EncoderInfo>(std::uint32_t)>& encoder,
                                  std::span<const std::uint32_t> crtcs, std::span<const std::uint32_t> driven_crtcs);

// Sorts card node paths component by component as byte strings (duplicates kept).
void sort_paths(std::vector<std::string>& paths);

// Primary node: major 226, minor below 64.
bool is_primary_node(unsigned major, unsigned minor);

// The smallest N of the names "renderD{N}" (optional '+', decimal digits, at most 32 bits).
std::optional<std::uint32_t> render_node_number(std::span<const std::string> names);

// Index of the config to take: the first whose native visual is XRGB8888, else the first; none when empty.
// A visual that cannot be read is none.
std::optional<std::size_t> pick_config(std::span<const std::optional<std::int32_t>> native_visuals);

// DRM format code of XRGB8888 ("XR24" little endian).
inline constexpr std::uint32_t format_xrgb8888 = 0x34325258;

// The CRTC a flip event concerns: its CRTC id, or its user data when that id is 0.
inline std::uint32_t flip_event_crtc(std::uint32_t crtc_id, std::uint64_t user_data) {
    return crtc_id != 0 ? crtc_id : static_cast<std::uint32_t>(user_data);
}

// The C library's description of the error number followed by " (os error N)".
std::string os_error_text(int err);

}  // namespace nvwall
