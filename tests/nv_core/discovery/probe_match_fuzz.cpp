// WS-Discovery answers arrive from anyone on the network: the readers must never crash or hang on them.
#include "nv_core/discovery/discovery_answers.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nv::parseProbeMatches(text, "10.0.0.1");
  (void)nv::directProbeAnswer(text, "10.0.0.1", "10.0.0.1");
  (void)nv::scopeValue(text, "name");
  if (size < 64) (void)nv::subnetHosts(text);
  return 0;
}
