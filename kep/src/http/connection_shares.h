#pragma once
// Who may hold the server's connections. Every network (a /24 for IPv4, a /64 for IPv6) has a fair share of the
// pool and every address a fair share of its network's, so that many addresses of one neighbour cannot starve
// another neighbour, nor one address its own network. While there is room anyone may take more than a share; a
// newcomer below its share that finds no room makes it by closing the newest connection of whoever holds the
// most. The hub's own machine (127.0.0.1, ::1) has a reserve that nobody else can take.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kep {

class ConnectionShares {
 public:
  struct Limits {
    std::size_t total = 4096;
    std::size_t loopbackReserve = 256;
    std::size_t perNetwork = 256;
  };
  using Id = std::uint64_t;
  struct Admission {
    Id id = 0;
    // A connection that must be closed to make this room; it no longer counts.
    std::optional<Id> evicted;
  };

  ConnectionShares() : ConnectionShares(Limits{}) {}
  explicit ConnectionShares(Limits limits) : limits_(limits) {}

  // A place for one more connection from the address, or none when it may not have one.
  std::optional<Admission> admit(std::string_view address);
  // Gives the place back; an evicted or unknown id has none.
  void release(Id id);

  std::size_t count() const { return conns_.size(); }
  std::size_t countFrom(std::string_view address) const;

  // "10.1.2.0/24", "2001:db8:0:1::/64"; the address itself when it does not read as one.
  static std::string networkOf(std::string_view address);
  static bool isLoopback(std::string_view address) { return address == "127.0.0.1" || address == "::1"; }

 private:
  struct Conn {
    std::string address;
    std::string network;
  };
  struct Net {
    std::size_t count = 0;
    std::unordered_map<std::string, std::vector<Id>> byAddress;  // admission order
  };

  Id add(std::string_view address, const std::string& network);
  std::optional<Id> newestOfHeaviest(const Net& net) const;

  Limits limits_;
  Id next_ = 1;
  std::unordered_map<Id, Conn> conns_;
  std::unordered_map<std::string, Net> nets_;  // the hub's own machine is not among them
  std::size_t others_ = 0;
};

}  // namespace kep
