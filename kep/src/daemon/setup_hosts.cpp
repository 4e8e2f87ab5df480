/*
 * Sorts a bind address into wildcard, loopback or specific, and derives from that the addresses
 * the hub answers on and the host names for its setup links. The comparisons are on text alone,
 * with no parsing or name lookup.
 */
#include "daemon/setup_hosts.h"

namespace kep {

namespace {

// An empty address counts as a wildcard, so an unset one yields the whole LAN list.
bool isWildcard(std::string_view a) { return a.empty() || a == "0.0.0.0" || a == "::" || a == "[::]"; }

bool isLoopback(std::string_view a) { return a.starts_with("127.") || a == "::1" || a == "[::1]" || a == "localhost"; }

std::string bracketed(std::string_view a) {
  if (a.find(':') != std::string_view::npos && !a.starts_with("[")) return "[" + std::string(a) + "]";
  return std::string(a);
}

}  // namespace

std::vector<std::string> listeningAddresses(std::string_view bindAddress, const std::vector<std::string>& lan) {
  if (isWildcard(bindAddress)) return lan;
  if (isLoopback(bindAddress)) return {};
  return {std::string(bindAddress)};
}

std::vector<std::string> setupLinkHosts(std::string_view bindAddress, std::string_view hostName,
                                        const std::vector<std::string>& addresses) {
  std::vector<std::string> hosts;
  if (isWildcard(bindAddress)) {
    // An empty host name adds no entry, which avoids a bare ".local"; a name already ending in it
    // is not given a second one.
    if (!hostName.empty())
      hosts.push_back(hostName.ends_with(".local") ? std::string(hostName) : std::string(hostName) + ".local");
    hosts.push_back("localhost");
    for (const auto& a : addresses) hosts.push_back(bracketed(a));
  } else if (bindAddress == "127.0.0.1" || bindAddress == "localhost") {
    hosts.push_back("localhost");
  } else {
    hosts.push_back(bracketed(bindAddress));
  }
  return hosts;
}

}  // namespace kep
