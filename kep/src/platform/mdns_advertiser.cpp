/*
 * Makes the hub's service known on the local network, through Avahi when that is running and
 * otherwise by answering multicast DNS itself. HubAdvertiser chooses at start and keeps the
 * advertiser that succeeded; if Avahi runs but will not publish, the responder is not tried. The
 * Avahi side runs a child program, and a detached coroutine empties the shared slot when that
 * ends. The responder shares one Session among its receive loop, its timer and stop(). Clearing
 * the session's open flag and closing its socket is what ends the loop and the timer.
 */
#include "platform/mdns_advertiser.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <set>

#include "nv_core/logging.h"
#include "platform/async_process.h"

namespace kep {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

const asio::ip::address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");
// RFC 6762 allows datagrams up to 9000 bytes on the wire; anything longer is read cut, which the parser treats
// as a message that ends there.
constexpr std::size_t kMaxDatagram = 9000;
constexpr auto kErrorPause = std::chrono::milliseconds(200);
constexpr auto kErrorLogEvery = std::chrono::minutes(1);

void log(const std::string& line) { nv::coreLog(line); }

// Folds only the ASCII letters, as DNS name comparison does, and so does not depend on the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// avahi-publish-service takes the type without its domain, so "_x._tcp.local." becomes "_x._tcp".
// A type without the suffix is passed as it is.
std::string stripLocal(std::string type) {
  for (std::string_view suffix : {".local.", ".local"})
    if (type.ends_with(suffix)) return type.substr(0, type.size() - suffix.size());
  return type;
}

}  // namespace

bool avahiIsRunning(const std::vector<std::filesystem::path>& runRoots) {
  for (const auto& root : runRoots) {
    std::error_code ec;
    auto status = std::filesystem::status(root / "avahi-daemon" / "socket", ec);
    // Nothing connects to the socket: its presence under one of the roots is the whole test. A
    // root that cannot be examined counts as not having it.
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) return true;
  }
  return false;
}

// ---- Avahi ----

struct AvahiAdvertiser::Slot {
  // Empty while nothing is published. The advertiser owns the slot and the watch holds it weakly,
  // so a child that ends after the advertiser is gone finds no slot to change.
  std::shared_ptr<ChildProcess> process;
};

namespace {

// Forgets the child once it has ended, unless another has taken its place meanwhile.
asio::awaitable<void> watchPublisher(std::weak_ptr<AvahiAdvertiser::Slot> weak, std::shared_ptr<ChildProcess> child) {
  const ProcessResult result = co_await child->wait();
  auto slot = weak.lock();
  // stop() empties the slot before it ends the child, so a child that was stopped on purpose
  // leaves here without a log line.
  if (!slot || slot->process != child) co_return;
  slot->process.reset();
  // An end by signal is shown as a negative number, so signal 9 is logged as -9.
  const int code = result.termSignal ? -result.termSignal : result.exitCode;
  log("mDNS: avahi-publish-service exited with " + std::to_string(code));
}

}  // namespace

AvahiAdvertiser::AvahiAdvertiser(asio::any_io_executor executor, ServiceAdvert advert, std::function<bool()> isRunning,
                                 std::string program)
    : executor_(std::move(executor)),
      advert_(std::move(advert)),
      isRunning_(std::move(isRunning)),
      program_(std::move(program)),
      slot_(std::make_shared<Slot>()) {}

AvahiAdvertiser::~AvahiAdvertiser() {
  // Without a stop the watch still holds the child; it ends with the signal and is reaped there.
  if (slot_->process) slot_->process->signal(SIGTERM);
}

std::vector<std::string> AvahiAdvertiser::arguments(const ServiceAdvert& advert) {
  std::vector<std::string> args{"-s", advert.instance, stripLocal(advert.type), std::to_string(advert.port)};
  for (const auto& [key, value] : advert.txt) args.push_back(key + "=" + value);
  return args;
}

bool AvahiAdvertiser::publishing() const { return slot_->process != nullptr; }

// True means that the program was started, or that an earlier one is still held. It does not wait
// for Avahi to accept the service; if the child ends later, publishing() turns false and the watch
// logs the exit code.
asio::awaitable<bool> AvahiAdvertiser::publish() {
  if (slot_->process) co_return true;
  if (!isRunning_ || !isRunning_()) co_return false;
  std::shared_ptr<ChildProcess> child;
  try {
    child = std::make_shared<ChildProcess>(executor_, program_, arguments(advert_));
  } catch (const ProcessError& e) {
    log(std::string("mDNS: avahi-publish-service unavailable (") + e.what() + ")");
    co_return false;
  }
  slot_->process = child;
  asio::co_spawn(executor_, watchPublisher(slot_, child), asio::detached);
  log("mDNS: published " + advert_.fullName() + " through Avahi");
  co_return true;
}

asio::awaitable<void> AvahiAdvertiser::stop() {
  // The slot is emptied before the wait, so publishing() is false at once and the watch sees that
  // its child was dismissed.
  auto child = std::move(slot_->process);
  slot_->process.reset();
  if (!child) co_return;
  co_await child->stop();
}

// ---- Own subnets ----

std::vector<HubInterface> ownSubnetsNow() {
  std::vector<HubInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* a = list; a; a = a->ifa_next) {
    // An entry may come without an address, so that is tested before the family is read. Only IPv4
    // entries with a mask are kept.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    // The prefix is the number of one bits in the mask: 0xFFFFFF00 gives 24.
    out.push_back({a->ifa_name ? a->ifa_name : "", buf, std::popcount(ntohl(mask->sin_addr.s_addr))});
  }
  ::freeifaddrs(list);
  return out;
}

bool onOwnSubnet(const asio::ip::address_v4& source, const std::vector<HubInterface>& interfaces) {
  const std::uint32_t from = source.to_uint();
  for (const auto& i : interfaces) {
    boost::system::error_code ec;
    const auto own = asio::ip::make_address_v4(i.address, ec);
    // An entry whose address does not parse is skipped, and the range check keeps the shift below
    // within the word.
    if (ec || i.prefix < 0 || i.prefix > 32) continue;
    // A prefix of 24 shifts by 8 and gives 0xFFFFFF00, so the first three octets must agree.
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; its mask of 0
    // matches every source.
    const std::uint32_t mask = i.prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - i.prefix);
    if ((from & mask) == (own.to_uint() & mask)) return true;
  }
  return false;
}

// ---- The built-in responder ----

struct MdnsResponder::Session {
  Session(asio::any_io_executor ex, ServiceAdvert a, SubnetSource s)
      : socket(ex), timer(ex), advert(std::move(a)), subnets(std::move(s)) {}

  udp::socket socket;
  asio::steady_timer timer;
  ServiceAdvert advert;
  SubnetSource subnets;
  // One buffer serves every datagram, so handle() must be done with it before the next receive
  // starts, as the loop in serve() ensures.
  std::array<std::uint8_t, kMaxDatagram> buffer{};
  bool open = true;
  std::vector<HubInterface> ownSubnets;
  std::optional<std::chrono::steady_clock::time_point> ownSubnetsAt;
  std::optional<std::chrono::steady_clock::time_point> errorLoggedAt;

  bool send(const DnsBytes& bytes, const udp::endpoint& to, boost::system::error_code& ec) {
    socket.send_to(asio::buffer(bytes), to, 0, ec);
    return !ec;
  }

  // A failed send is logged here. start() gives up when the first announcement fails, while the
  // timer carries on and tries again at the next period.
  bool announce() {
    if (!open) return false;
    boost::system::error_code ec;
    if (send(encodeDnsResponse(advert.records()), udp::endpoint(kGroup, kPort), ec)) return true;
    log("mDNS: announce failed: " + ec.message());
    return false;
  }

  bool fromOwnSubnet(const asio::ip::address_v4& source) {
    const auto now = std::chrono::steady_clock::now();
    // The interfaces are read again only when a query needs them and the list is at least
    // kSubnetsFresh old, so a changed network is noticed with that delay. An empty list is kept
    // just as long, and nobody is answered meanwhile.
    if (!ownSubnetsAt || now - *ownSubnetsAt >= kSubnetsFresh) {
      ownSubnets = subnets ? subnets() : std::vector<HubInterface>{};
      ownSubnetsAt = now;
    }
    return onOwnSubnet(source, ownSubnets);
  }

  void handle(std::size_t size, const udp::endpoint& from) {
    auto message = DnsMessage::parse(std::span<const std::uint8_t>(buffer.data(), size));
    // Responses from other hosts reach the same port and are dropped here, as is anything that
    // does not parse.
    if (!message || !message->isQuery) return;
    auto records = answers(message->questions, advert);
    // Leaving before the subnet test means that queries for other services never cause the
    // interfaces to be read.
    if (records.empty()) return;
    // Only neighbours are answered: a query from beyond the hub's links, unicast answers above all, would turn
    // the hub into a reflector for whoever can reach port 5353.
    if (!from.address().is_v4() || !fromOwnSubnet(from.address().to_v4())) return;
    // All questions share one reply, so a single question that asks for unicast sends the whole
    // reply to the asker alone.
    const bool unicast = std::any_of(message->questions.begin(), message->questions.end(),
                                     [](const DnsQuestion& q) { return q.unicastResponse; });
    boost::system::error_code ignored;
    send(encodeDnsResponse(records), unicast ? from : udp::endpoint(kGroup, kPort), ignored);
  }

  void socketError(const boost::system::error_code& ec) {
    const auto now = std::chrono::steady_clock::now();
    // The first error is logged at once and later ones at most once a minute; with the pause of
    // 200 ms alone, a lasting error could write about five lines a second.
    if (errorLoggedAt && now - *errorLoggedAt < kErrorLogEvery) return;
    errorLoggedAt = now;
    log("mDNS: socket error: " + ec.message());
  }
};

namespace {

// The shared pointer is taken by value so that the socket and buffer outlive the responder while a
// receive is pending.
asio::awaitable<void> serve(std::shared_ptr<MdnsResponder::Session> s) {
  // A timer of its own, because the session's timer carries the announcements and setting it here
  // would cancel them.
  asio::steady_timer pause(s->socket.get_executor());
  while (s->open) {
    udp::endpoint from;
    boost::system::error_code ec;
    const std::size_t n = co_await s->socket.async_receive_from(asio::buffer(s->buffer), from,
                                                                asio::redirect_error(asio::use_awaitable, ec));
    // The flag is tested besides the abort because a receive may already have completed when the
    // socket was closed.
    if (!s->open || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Listening goes on; the pause keeps an error that repeats at once from spinning the loop.
      s->socketError(ec);
      pause.expires_after(kErrorPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    try {
      s->handle(n, from);
    } catch (const std::exception&) {
      // One datagram's trouble (memory, say) must not end the listening.
    }
  }
}

// Each expiry announces and arms the timer again, and the handler's copy of the pointer keeps the
// session alive between them. Cancelling ends the chain; the open flag covers an expiry that was
// already queued when the cancel came.
void arm(std::shared_ptr<MdnsResponder::Session> s, std::chrono::steady_clock::duration after) {
  s->timer.expires_after(after);
  s->timer.async_wait([s](const boost::system::error_code& ec) {
    if (ec || !s->open) return;
    s->announce();
    arm(s, MdnsResponder::kAnnouncePeriod);
  });
}

}  // namespace

MdnsResponder::MdnsResponder(asio::any_io_executor executor, ServiceAdvert advert, SubnetSource subnets)
    : executor_(std::move(executor)), advert_(std::move(advert)), subnets_(std::move(subnets)) {}

MdnsResponder::~MdnsResponder() {
  // Without a stop() no goodbye is sent. Closing the socket ends the pending receive, and the loop
  // and the timer handler then let go of the session.
  if (!session_) return;
  session_->open = false;
  boost::system::error_code ignored;
  session_->timer.cancel();
  session_->socket.close(ignored);
}

asio::awaitable<bool> MdnsResponder::start() {
  if (session_) co_return true;
  auto s = std::make_shared<Session>(executor_, advert_, subnets_);
  boost::system::error_code ec;
  // Runs a call only while no earlier one has failed, so ec keeps the first error and nothing is
  // bound after an option could not be set.
  auto step = [&ec](auto&& call) {
    if (!ec) call();
  };
  step([&] { s->socket.open(udp::v4(), ec); });
  step([&] { s->socket.set_option(asio::socket_base::reuse_address(true), ec); });
  step([&] {
    // Port reuse stays off, so no second program can bind beside the hub and read its queries.
    int off = 0;
    if (::setsockopt(s->socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &off, sizeof off) != 0)
      ec.assign(errno, boost::system::system_category());
  });
  // One hop keeps a unicast reply from passing a router. Multicast goes out with 255, the value
  // mDNS prescribes.
  step([&] { s->socket.set_option(asio::ip::unicast::hops(1), ec); });
  step([&] { s->socket.set_option(asio::ip::multicast::hops(255), ec); });
  step([&] { s->socket.bind(udp::endpoint(asio::ip::address_v4::any(), kPort), ec); });
  step([&] { s->socket.set_option(asio::ip::multicast::join_group(kGroup), ec); });
  // Sends are synchronous, so without this a full socket buffer would hold up the event loop; now
  // the send fails with an error instead.
  step([&] { s->socket.non_blocking(true, ec); });
  // session_ is still empty here, so the socket closes with the local pointer and start() can be
  // called again.
  if (ec) {
    log("mDNS: cannot bind 5353 (" + ec.message() + ")");
    co_return false;
  }
  // Set before the first announcement so that stop() can find the session and end the loop if the
  // announcement fails.
  session_ = s;
  asio::co_spawn(executor_, serve(s), asio::detached);
  if (!s->announce()) {
    co_await stop();
    co_return false;
  }
  arm(s, kSecondAnnouncement);
  log("mDNS: advertising " + advert_.fullName() + " on " + std::to_string(advert_.port));
  co_return true;
}

asio::awaitable<void> MdnsResponder::stop() {
  // Taking the session out first makes a second stop() do nothing and lets a later start() open a
  // new one.
  auto s = std::move(session_);
  session_.reset();
  if (!s) co_return;
  s->open = false;
  s->timer.cancel();
  auto goodbye = s->advert.records();
  // A time to live of 0 tells listeners to drop the records they hold. It has to go out before the
  // socket closes, and goes through send() because announce() refuses once the flag is cleared.
  for (auto& r : goodbye) r.ttl = 0;
  boost::system::error_code ignored;
  s->send(encodeDnsResponse(goodbye), udp::endpoint(kGroup, kPort), ignored);
  s->socket.close(ignored);
  co_return;
}

// Matches each question by name and type, where the type "any" matches every record of that name.
// No match gives an empty list, on which handle() stays silent.
std::vector<DnsRecord> MdnsResponder::answers(const std::vector<DnsQuestion>& questions, const ServiceAdvert& advert) {
  const auto records = advert.records();
  std::vector<DnsRecord> picked;
  for (const auto& q : questions) {
    for (const auto& r : records) {
      if (!equalsIgnoringCase(r.name, q.name) || (q.type != dns_type::any && q.type != r.type)) continue;
      picked.push_back(r);
      // Whoever asks for the PTR will want the details next, so the advert's other records go
      // along in the same reply.
      if (r.type == dns_type::ptr)
        for (const auto& other : records)
          if (other.type != dns_type::ptr) picked.push_back(other);
    }
  }
  // A PTR question and one for another record pick that other record twice; the set lets the first
  // through and drops the repeat. Records count as the same when both name and type agree.
  std::set<std::pair<std::string, std::uint16_t>> seen;
  std::vector<DnsRecord> out;
  for (auto& r : picked)
    if (seen.emplace(r.name, r.type).second) out.push_back(std::move(r));
  return out;
}

// ---- The choice ----

HubAdvertiser::HubAdvertiser(asio::any_io_executor executor, std::function<bool()> avahiRunning)
    : executor_(std::move(executor)), avahiRunning_(std::move(avahiRunning)) {
  // The factories capture copies of the executor and the check, not this object.
  makeAvahi_ = [ex = executor_, running = avahiRunning_](const ServiceAdvert& advert) {
    return std::make_unique<AvahiAdvertiser>(ex, advert, running);
  };
  makeResponder_ = [ex = executor_](const ServiceAdvert& advert) {
    return std::make_unique<MdnsResponder>(ex, advert);
  };
}

HubAdvertiser::~HubAdvertiser() = default;

void HubAdvertiser::setFactories(Factory avahi, ResponderFactory responder) {
  makeAvahi_ = std::move(avahi);
  makeResponder_ = std::move(responder);
}

asio::awaitable<void> HubAdvertiser::start(ServiceAdvert advert) {
  if (avahiRunning_ && avahiRunning_()) {
    // The advertiser is held locally during the wait and put back only on success, so one that
    // failed is destroyed and the next start makes another.
    auto avahi = avahi_ ? std::move(avahi_) : makeAvahi_(advert);
    if (co_await avahi->publish()) {
      avahi_ = std::move(avahi);
      mode_ = "avahi";
    } else {
      log("mDNS: Avahi is running but would not publish; not competing for port 5353");
      mode_ = "none";
    }
    co_return;
  }
  auto responder = responder_ ? std::move(responder_) : makeResponder_(advert);
  if (co_await responder->start()) {
    responder_ = std::move(responder);
    mode_ = "builtin";
  } else {
    log("mDNS: not advertising. The hub is still reachable by address, and the pairing code carries its "
        "addresses.");
    mode_ = "none";
  }
}

asio::awaitable<void> HubAdvertiser::stop() {
  // Both are asked because either may be left from an earlier start. They are kept after stopping,
  // and the next start uses them again.
  if (avahi_) co_await avahi_->stop();
  if (responder_) co_await responder_->stop();
  mode_ = "none";
}

}  // namespace kep
