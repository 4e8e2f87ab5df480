#pragma once

// Readers of what camera discovery brings back: WS-Discovery ProbeMatch answers, the answer to a direct probe
// of one address, the host addresses of a subnet to sweep, and the text of a discovery failure. All pure: no
// sockets here (the discovery service owns those).

#include "nv_core/models/camera_identity.h"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nv {

// The cameras of one answer datagram, at most one per host, in the order their hosts first appear. A camera
// whose XAddrs address does not parse takes `fallbackHost` (the sender). Never fails: text that holds no
// ProbeMatch and no XAddrs gives nothing.
std::vector<DiscoveredCamera> parseProbeMatches(std::string_view text, std::string_view fallbackHost);

// The answer datagram of a direct probe of `target`, sent from `sender`: the camera to finish with, or none to
// go on waiting (another sender, or nothing usable in it). The camera is reported at the target's address.
std::optional<DiscoveredCamera> directProbeAnswer(std::string_view datagram, std::string_view sender,
                                                  std::string_view target);

// The bare lower-case UUID of an endpoint reference address ("urn:uuid:..." or "uuid:..."); none otherwise.
std::optional<std::string> endpointUuid(const std::optional<std::string_view>& address);

// The URL with its host replaced; unchanged when it does not parse or has no host.
std::string withHost(std::string_view url, std::string_view host);

// The value of an "onvif://www.onvif.org/<key>/<value>" scope, percent-decoded, underscores read as spaces.
std::optional<std::string> scopeValue(std::string_view scopes, std::string_view key);

// The host addresses of a subnet text ("192.168.1.0/24", "192.168.1", "10.0.200.5/16"). Prefixes are held to
// 20..32, so one subnet yields at most 4094 hosts; a text that is not an IPv4 address gives nothing.
std::vector<std::string> subnetHosts(std::string_view subnet);

// The WS-Discovery Probe for network video transmitters, sent by multicast and to single addresses.
std::string wsDiscoveryProbeMessage();

enum class DiscoveryStage { bind, send };
std::string toString(DiscoveryStage stage);  // "DiscoveryStage.bind"

struct DiscoveryFailure {
  DiscoveryStage stage = DiscoveryStage::bind;
  std::string error;          // the error's own text
  std::optional<int> osCode;  // the operating-system error code, when the error carries one

  static DiscoveryFailure from(DiscoveryStage stage, const std::error_code& ec);
  // "WS-Discovery bind failed (errno 98): Address already in use"
  std::string text() const;
  bool operator==(const DiscoveryFailure&) const = default;
};

}  // namespace nv
