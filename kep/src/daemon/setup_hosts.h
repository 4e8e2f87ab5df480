#pragma once
// Which of the hub's addresses a setup link or a pairing code may name: only those the server listens on, so a
// hub bound to loopback never hands out a LAN address that refuses the connection.

#include <string>
#include <string_view>
#include <vector>

namespace kep {

// The LAN addresses the server bound to `bindAddress` answers on: all of them for a wildcard address, none for a
// loopback one, and the bound address itself otherwise.
std::vector<std::string> listeningAddresses(std::string_view bindAddress, const std::vector<std::string>& lan);

// The hosts of the printed setup links: the ".local" name, "localhost" and `addresses` (as listeningAddresses
// gave them) for a wildcard bind; "localhost" alone for 127.0.0.1, the bound address for another loopback or a
// specific address. IPv6 addresses come in brackets.
std::vector<std::string> setupLinkHosts(std::string_view bindAddress, std::string_view hostName,
                                        const std::vector<std::string>& addresses);

}  // namespace kep
