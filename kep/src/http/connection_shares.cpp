/*
 * Decides whether an address gets another connection and which existing one must give way. admit
 * weighs the address against its network, or the network against the pool, then releases any
 * evicted connection and adds the new one. conns_, nets_ and others_ describe the same
 * connections, so add and release change them together.
 */
#include "http/connection_shares.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace kep {

std::string ConnectionShares::networkOf(std::string_view address) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    b[3] = 0;
    return boost::asio::ip::address_v4(b).to_string() + "/24";
  }
  auto b = a.to_v6().to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return boost::asio::ip::address_v6(b).to_string() + "/64";
}

std::size_t ConnectionShares::countFrom(std::string_view address) const {
  std::size_t n = 0;
  for (const auto& [id, c] : conns_) n += c.address == address ? 1 : 0;
  return n;
}

std::optional<ConnectionShares::Id> ConnectionShares::newestOfHeaviest(const Net& net) const {
  const std::vector<Id>* heaviest = nullptr;
  for (const auto& [address, ids] : net.byAddress)
    if (!heaviest || ids.size() > heaviest->size()) heaviest = &ids;
  if (!heaviest || heaviest->empty()) return std::nullopt;
  return heaviest->back();
}

std::optional<ConnectionShares::Admission> ConnectionShares::admit(std::string_view address) {
  // Loopback is bound by the total alone and stays out of nets_, so it is never picked for
  // eviction.
  if (isLoopback(address)) {
    if (conns_.size() >= limits_.total) return std::nullopt;
    return Admission{add(address, ""), std::nullopt};
  }
  const std::string network = networkOf(address);
  const auto netIt = nets_.find(network);
  const std::size_t inNetwork = netIt == nets_.end() ? 0 : netIt->second.count;
  std::size_t mine = 0, holders = 1;
  if (netIt != nets_.end()) {
    const auto a = netIt->second.byAddress.find(std::string(address));
    mine = a == netIt->second.byAddress.end() ? 0 : a->second.size();
    // Counts the newcomer too, so the division below is by at least 1. With perNetwork 256 and two
    // holders, an address with 127 connections may evict and one with 128 is refused.
    holders = netIt->second.byAddress.size() + (mine == 0 ? 1 : 0);
  }
  std::optional<Id> evict;
  if (inNetwork >= limits_.perNetwork) {
    // The network is full: an address below its fair part of it takes a place from the one holding the most,
    // which then holds more than its own part.
    if (mine >= limits_.perNetwork / holders) return std::nullopt;
    evict = newestOfHeaviest(netIt->second);
  } else if (others_ >= limits_.total - limits_.loopbackReserve) {
    // The pool is full: the same between networks.
    const std::size_t networks = nets_.size() + (netIt == nets_.end() ? 1 : 0);
    // By default 4096 - 256 = 3840 places are shared: among four networks, one holding 960 or more
    // is refused.
    if (inNetwork >= (limits_.total - limits_.loopbackReserve) / networks) return std::nullopt;
    const Net* heaviest = nullptr;
    for (const auto& [name, net] : nets_)
      if (!heaviest || net.count > heaviest->count) heaviest = &net;
    if (heaviest) evict = newestOfHeaviest(*heaviest);
  }
  // Released before the new one is added, so the counts do not pass the limit. The caller still
  // has to close the evicted connection.
  if (evict) release(*evict);
  return Admission{add(address, network), evict};
}

ConnectionShares::Id ConnectionShares::add(std::string_view address, const std::string& network) {
  const Id id = next_++;
  conns_.emplace(id, Conn{std::string(address), network});
  if (!network.empty()) {
    Net& net = nets_[network];
    ++net.count;
    net.byAddress[std::string(address)].push_back(id);
    ++others_;
  }
  return id;
}

void ConnectionShares::release(Id id) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;
  if (!it->second.network.empty()) {
    const auto netIt = nets_.find(it->second.network);
    Net& net = netIt->second;
    auto& ids = net.byAddress[it->second.address];
    ids.erase(std::find(ids.begin(), ids.end(), id));
    // Empty entries are removed because admit takes the sizes of byAddress and nets_ as the number
    // of holders.
    if (ids.empty()) net.byAddress.erase(it->second.address);
    if (--net.count == 0) nets_.erase(netIt);
    --others_;
  }
  // Comes last, since the address and network used above live in this entry.
  conns_.erase(it);
}

}  // namespace kep
