// nvhub: the Norvalight hub. Reads its command line, installs the hub log, builds the configuration, prepares
// the state directory and database, and runs the one event loop until SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/stat.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/front_door.h"
#include "config/hub_config.h"
#include "identity/hub_identity.h"
#include "log/hub_log.h"
#include "pair/login_sessions.h"
#include "pair/pairing_session.h"
#include "remote/remote_keys.h"
#include "nv_core/logging.h"
#include "platform/host_platform.h"
#include "push/push_hub.h"
#include "state/device_repository.h"
#include "state/hub_database.h"

namespace {

constexpr std::string_view kHubVersion = "0.12.6";
constexpr int kExitUsage = 64;

// A command-line word that ends the process with a code before anything starts.
struct EarlyExit {
  int code;
};

bool asksForVersion(const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (w == "--version" || w == "-v") return true;
  return false;
}

// The word after the first "--port"; none when there is no "--port" or it is the last word.
std::optional<int> portFromWords(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "--port") continue;
    if (i + 1 == words.size()) return std::nullopt;
    auto port = kep::parseInteger(words[i + 1]);
    if (!port) {
      std::fputs("--port needs a number\n", stderr);
      throw EarlyExit{kExitUsage};
    }
    return port;
  }
  return std::nullopt;
}

// The first-claim window: 900 s from the moment the server is bound. NVHUB_TEST_CLAIM_WINDOW_S, a seam for
// tests, can only shorten it.
std::chrono::seconds firstClaimWindow() {
  std::chrono::seconds window(900);
  if (const char* v = std::getenv("NVHUB_TEST_CLAIM_WINDOW_S"); v && *v) {
    if (auto s = kep::parseInteger(v); s && *s >= 0 && *s < window.count()) window = std::chrono::seconds(*s);
  }
  return window;
}

// The hub's own IPv4 addresses, private LAN ranges first. A stand-in until the host layer lists them.
boost::asio::awaitable<std::vector<std::string>> lanAddressesNow() {
  std::vector<std::pair<int, std::string>> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    nv::coreLog("cannot list this hub own addresses: getifaddrs failed");
    co_return std::vector<std::string>{};
  }
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    const std::uint32_t ip = ntohl(in->sin_addr.s_addr);
    if ((ip >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    const bool privateLan = (ip >> 24) == 10 || (ip >> 20) == 0xAC1 || (ip >> 16) == 0xC0A8;
    const bool linkLocal = (ip >> 16) == 0xA9FE;
    found.emplace_back(privateLan ? 0 : linkLocal ? 2 : 1, text);
  }
  ::freeifaddrs(list);
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [rank, text] : found)
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  co_return out;
}

// Creates the state directory owner-only from its first byte (the umask is 077 by now) and makes an existing
// one owner-only too.
void prepareStateDirectory(const std::string& dir) {
  if (dir.empty()) throw std::runtime_error("the state directory is empty (NVHUB_STATE_DIR)");
  std::filesystem::create_directories(dir);
  kep::restrictToOwner(dir);
}

int runHub(const std::vector<std::string>& words) {
  auto log = std::make_shared<kep::HubLog>();
  nv::setCoreLog([log](std::string_view line) { log->write(line); });

  const auto config = kep::HubConfig::fromEnvironment(portFromWords(words));
  prepareStateDirectory(config.stateDirectory);
  auto database = kep::HubDatabase::open(config.stateDirectory);

  boost::asio::io_context io;
  bool stopped = false;
  kep::DeviceRepository devices(*database);
  kep::PushHub push;
  kep::PairingSession pairingSession(std::chrono::seconds(600), 5);
  kep::LoginSessions loginSessions;
  kep::HubClaim hubClaim(*database);
  std::unique_ptr<kep::FrontDoor> door;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    // A second signal during the stop has nothing further to do: the stop is synchronous.
    stopped = true;
    push.close();
    if (door) door->stop();
    database->close();
    nv::coreLog("nvhub stopped");
    io.stop();
  });

  // The HTTPS server starts here: the database is open and the loop has not yet run.
  push.setHelloExtras([] { return kep::PushHub::Json{{"version", std::string(kHubVersion)}}; });
  const auto identity = kep::HubIdentity::loadOrCreate(std::filesystem::path(config.stateDirectory) / "keys",
                                                       kep::machineHostNames());
  const auto remoteKeys = kep::RemoteKeys::load(std::filesystem::path(config.stateDirectory) / "keys");
  // Only a hub with no paired device gets a setup token; it lives until this process ends.
  std::optional<kep::AdminSetupToken> setupToken;
  if (devices.count() == 0) setupToken.emplace();
  std::optional<std::chrono::steady_clock::time_point> startedAt;
  const auto claimWindow = firstClaimWindow();

  kep::PairingApiDeps pairing;
  pairing.devices = &devices;
  pairing.session = &pairingSession;
  pairing.logins = &loginSessions;
  pairing.setupToken = setupToken ? &*setupToken : nullptr;
  pairing.hubId = identity.hubId;
  pairing.fingerprint = identity.fingerprint;
  pairing.port = config.port;
  pairing.firstClaimWindowOpen = [&] {
    const auto elapsed = startedAt ? std::chrono::steady_clock::now() - *startedAt : std::chrono::seconds(0);
    return setupToken && !setupToken->used() && devices.count() == 0 && elapsed < claimWindow;
  };
  pairing.onClaimed = [&] { hubClaim.claim(); };
  // The media engine's restream account is rotated here once the engine is part of the hub.
  pairing.afterUnpair = []() -> boost::asio::awaitable<void> { co_return; };
  pairing.remoteKey = [&] { return remoteKeys.publicKeyText(); };
  pairing.lanAddresses = lanAddressesNow;

  door = std::make_unique<kep::FrontDoor>(io, devices, push, kep::FrontDoorOptions{config.address,
      static_cast<std::uint16_t>(config.port), config.tls, identity.certificatePem, identity.keyPem,
      kep::machineHostNames(), {}, std::move(pairing)});
  door->start();
  startedAt = std::chrono::steady_clock::now();
  nv::coreLog("nvhub " + std::string(kHubVersion) + " listening on " + (config.tls ? "https" : "http") + "://" +
              config.address + ":" + std::to_string(door->port()) + " (standalone, state " + config.stateDirectory +
              ")");

  io.run();
  if (!stopped) database->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (asksForVersion(words)) {
    std::printf("nvhub %s\n", kHubVersion.data());
    return 0;
  }
  // The offline commands are not part of this build yet; refuse them rather than start the service by mistake.
  if (!words.empty() && (words[0] == "backup" || words[0] == "restore" || words[0] == "reset")) {
    std::fprintf(stderr, "nvhub %s: this build has no offline commands yet\n", words[0].c_str());
    return kExitUsage;
  }
  // Every file and folder the hub creates is owner-only from its first byte.
  ::umask(077);
  try {
    return runHub(words);
  } catch (const EarlyExit& e) {
    return e.code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup failed: %s\n", e.what());
    return 1;
  }
}
