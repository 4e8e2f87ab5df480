#pragma once

// Making the hub's advert known on the LAN. Where the Avahi daemon runs, the hub leaves multicast DNS to it and
// keeps an avahi-publish-service child publishing the service; it never competes with Avahi for port 5353.
// Elsewhere the hub's own responder binds 5353, announces the records and answers queries for them, but only
// queries from the hub's own subnets (a unicast answer to a far address would make the hub a reflector).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/mdns_records.h"
#include "platform/network_interfaces.h"

namespace kep {

class ChildProcess;

// True when "<root>/avahi-daemon/socket" exists as anything but a folder, for the first root that has one.
bool avahiIsRunning(const std::vector<std::filesystem::path>& runRoots = {"/var/run", "/run"});

// Keeps one avahi-publish-service child running while published. A child that exits is logged, not restarted.
class AvahiAdvertiser {
 public:
  AvahiAdvertiser(boost::asio::any_io_executor executor, ServiceAdvert advert, std::function<bool()> isRunning,
                  std::string program = "avahi-publish-service");
  ~AvahiAdvertiser();
  AvahiAdvertiser(const AvahiAdvertiser&) = delete;
  AvahiAdvertiser& operator=(const AvahiAdvertiser&) = delete;

  boost::asio::awaitable<bool> publish();
  // SIGTERM to a running child and wait for it (SIGKILL after 5 s); nothing when it has already exited.
  boost::asio::awaitable<void> stop();
  bool publishing() const;

  // The publisher's arguments, in order.
  static std::vector<std::string> arguments(const ServiceAdvert& advert);

  struct Slot;  // the kept child, shared with the watch on its exit

 private:
  boost::asio::any_io_executor executor_;
  ServiceAdvert advert_;
  std::function<bool()> isRunning_;
  std::string program_;
  std::shared_ptr<Slot> slot_;
};

// The interfaces whose subnets the responder answers: every IPv4 address of the machine with its prefix.
using SubnetSource = std::function<std::vector<HubInterface>()>;
std::vector<HubInterface> ownSubnetsNow();
bool onOwnSubnet(const boost::asio::ip::address_v4& source, const std::vector<HubInterface>& interfaces);

// The built-in responder on UDP 5353 and the group 224.0.0.251.
class MdnsResponder {
 public:
  static constexpr std::uint16_t kPort = 5353;
  static constexpr std::chrono::seconds kSecondAnnouncement{1};
  static constexpr std::chrono::seconds kAnnouncePeriod{900};
  // The own-subnet list is read again when it is older than this.
  static constexpr std::chrono::seconds kSubnetsFresh{5};

  MdnsResponder(boost::asio::any_io_executor executor, ServiceAdvert advert, SubnetSource subnets = ownSubnetsNow);
  ~MdnsResponder();
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  // Binds, joins the group and announces at once; false (logged) when any of that fails.
  boost::asio::awaitable<bool> start();
  // Sends the goodbye (every record with TTL 0) and closes the socket.
  boost::asio::awaitable<void> stop();
  bool started() const { return session_ != nullptr; }

  // The records that answer these questions, each (name, type) pair once; an answering PTR brings the advert's
  // other records along.
  static std::vector<DnsRecord> answers(const std::vector<DnsQuestion>& questions, const ServiceAdvert& advert);

  struct Session;  // one bound socket with its timer, shared with the coroutines that serve it

 private:
  boost::asio::any_io_executor executor_;
  ServiceAdvert advert_;
  SubnetSource subnets_;
  std::shared_ptr<Session> session_;
};

// Chooses Avahi or the built-in responder and remembers which is in use.
class HubAdvertiser {
 public:
  using Factory = std::function<std::unique_ptr<AvahiAdvertiser>(const ServiceAdvert&)>;
  using ResponderFactory = std::function<std::unique_ptr<MdnsResponder>(const ServiceAdvert&)>;

  HubAdvertiser(
      boost::asio::any_io_executor executor, std::function<bool()> avahiRunning = [] { return avahiIsRunning(); });
  ~HubAdvertiser();
  HubAdvertiser(const HubAdvertiser&) = delete;
  HubAdvertiser& operator=(const HubAdvertiser&) = delete;

  // Seams for tests: how the publisher and the responder are made.
  void setFactories(Factory avahi, ResponderFactory responder);

  // Never fails; sets the mode.
  boost::asio::awaitable<void> start(ServiceAdvert advert);
  boost::asio::awaitable<void> stop();
  // "none", "avahi" or "builtin".
  const std::string& mode() const { return mode_; }

 private:
  boost::asio::any_io_executor executor_;
  std::function<bool()> avahiRunning_;
  Factory makeAvahi_;
  ResponderFactory makeResponder_;
  std::unique_ptr<AvahiAdvertiser> avahi_;
  std::unique_ptr<MdnsResponder> responder_;
  std::string mode_ = "none";
};

}  // namespace kep
