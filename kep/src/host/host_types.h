#pragma once

// Small shared vocabulary of the host layer.

#include <array>
#include <optional>
#include <string_view>

namespace kep {

// The host layer's three-valued verdict (host stages, the display, render access). Not the camera
// capability record.
enum class Capability { supported, unsupported, unknown };
std::string_view wireName(Capability c) noexcept;
// The value whose wire name this is, else unknown.
Capability capabilityFromWire(std::string_view text) noexcept;

// The probed video stages, in probe order.
enum class HostStage { encodeH264, decodeH264, decodeHevc };
inline constexpr std::array kHostStages{HostStage::encodeH264, HostStage::decodeH264, HostStage::decodeHevc};
std::string_view wireName(HostStage s) noexcept;
std::optional<HostStage> stageFromWire(std::string_view text) noexcept;

}  // namespace kep
