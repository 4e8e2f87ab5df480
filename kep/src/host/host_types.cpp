#include "host/host_types.h"

namespace kep {

std::string_view wireName(Capability c) noexcept {
  switch (c) {
    case Capability::supported: return "supported";
    case Capability::unsupported: return "unsupported";
    case Capability::unknown: return "unknown";
  }
  return "unknown";
}

Capability capabilityFromWire(std::string_view text) noexcept {
  if (text == "supported") return Capability::supported;
  if (text == "unsupported") return Capability::unsupported;
  return Capability::unknown;
}

std::string_view wireName(HostStage s) noexcept {
  switch (s) {
    case HostStage::encodeH264: return "encodeH264";
    case HostStage::decodeH264: return "decodeH264";
    case HostStage::decodeHevc: return "decodeHevc";
  }
  return "encodeH264";
}

std::optional<HostStage> stageFromWire(std::string_view text) noexcept {
  for (auto s : kHostStages)
    if (wireName(s) == text) return s;
  return std::nullopt;
}

}  // namespace kep
