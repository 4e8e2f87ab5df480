// What the shared display code needs from the backend it is linked with (the kernel's KMS device or the
// virtual one), plus small helpers both use. Not part of the public interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nvwall_render/src/display/display.h"
#include "nvwall_render/src/display/kms_choice.h"

namespace nvwall::backend {

// Gives a scan-out buffer back: its framebuffer removed, its buffer object returned to its surface.
void release_buffer(Screen& screen, ScanoutBuffer& buffer);

enum class ReadStatus { ok, again, failed };
// Reads what waits on the event descriptor without blocking; appends the CRTC of every completed flip.
// On failure `error` holds "read: {}".
ReadStatus read_flip_events(Card& card, std::vector<std::uint32_t>& crtcs, std::string& error);

// Once per process, after the first screen surface is current: resolve GL, note its limits.
void load_gl(Card& card);

// The EGL display, config and context of a card on the given platform; only the platform and the surface type
// differ between the kernel's device and the virtual one. Returns the failure text.
std::optional<std::string> open_egl(Card& card, EGLenum platform, void* native_display, EGLint surface_type);

// A screen on the chosen connector, CRTC and mode, before its backend part exists.
Screen new_screen(const ConnectorInfo& connector, std::uint32_t crtc, const OutputChoice& choice);

// One line on standard error.
void log_err(const std::string& line);

// The variable's value when it is set, not empty and valid UTF-8.
std::optional<std::string> env_nonempty(const char* name);

}  // namespace nvwall::backend
