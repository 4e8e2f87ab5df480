#pragma once

// The hub's own IPv4 addresses: the interface view (with prefix lengths, for the camera scan) and the address
// view (best first, for setup links, pairing offers, mDNS and the own-host test).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host_platform.h"
#include "platform/process.h"

namespace kep {

struct HubInterface {
  std::string name;
  std::string address;
  int prefix = 0;

  std::string cidr() const;
  long long hosts() const;
  nlohmann::ordered_json toJson() const;
  bool operator==(const HubInterface&) const = default;
};

enum class AddressRank { lan, other, vpn, virtual_, linkLocal };
std::string_view toString(AddressRank r) noexcept;  // "AddressRank.lan"
AddressRank rankAddress(const std::string& address, const std::string& interfaceName);

// Parsers of the three platforms' tool outputs.
std::vector<HubInterface> parseIpAddrOneLine(const std::string& output);
std::vector<HubInterface> parseIfconfig(const std::string& output);
std::vector<HubInterface> parsePowerShellJson(const std::string& output);

using SyncRunner = std::function<ProcessResult(const std::string&, const std::vector<std::string>&)>;
// Never fails: a tool that cannot be started gives an empty list.
std::vector<HubInterface> hubInterfaces(std::optional<HostPlatform> platform = std::nullopt, SyncRunner run = {});
std::map<std::string, int> prefixLengthsByAddress();

// (address, interface) pairs ranked, stably sorted, first occurrence of each address kept.
std::vector<std::string> orderLanAddresses(const std::vector<std::pair<std::string, std::string>>& pairs);
// The platform's interface listing, without loopback and link-local; empty (logged) when it fails.
std::vector<std::string> lanAddressesNow();
boost::asio::awaitable<std::vector<std::string>> lanAddresses();

}  // namespace kep
