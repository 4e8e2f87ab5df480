// nvhub: the Norvalight hub. Reads its command line, installs the hub log, builds the configuration and the
// daemon, and runs the one event loop until a stop or a factory reset ends the process.

#include <malloc.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_command.h"
#include "config/hub_config.h"
#include "config/hub_version.h"
#include "daemon/hub_daemon.h"
#include "daemon/hub_entry.h"
#include "log/hub_log.h"
#include "nv_core/discovery/camera_scanner.h"
#include "nv_core/logging.h"
#include "platform/network_interfaces.h"

namespace {

using kep::kHubVersion;

// A command-line word that ends the process with a code before anything starts.
struct EarlyExit {
  int code;
};

bool asksForVersion(const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (w == "--version" || w == "-v") return true;
  return false;
}

// "--help" or "-h" anywhere, or "help" as the first word: the usage, and nothing starts.
bool asksForHelp(const std::vector<std::string>& words) {
  if (!words.empty() && words[0] == "help") return true;
  for (const auto& w : words)
    if (w == "--help" || w == "-h") return true;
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
      throw EarlyExit{kep::kExitUsage};
    }
    return port;
  }
  return std::nullopt;
}

// A large answer (a month's timeline is some 13 MB of rows and text) is built and freed again at every request.
// glibc gives freed memory back past a top of twice its largest mapped block so far, and the next answer then
// takes every page again by a fault, which cost more than building it; up to 32 MB is kept for reuse instead,
// and blocks of 16 MB and more are mapped and unmapped on their own.
void keepFreedMemoryForReuse() {
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

int runHub(const std::vector<std::string>& words) {
  keepFreedMemoryForReuse();
  auto log = std::make_shared<kep::HubLog>();
  nv::setCoreLog([log](std::string_view line) { log->write(line); });
  // slot: LAN-prefix provider of the subnet sweep
  nv::setLanPrefixProvider(
      []() -> boost::asio::awaitable<std::map<std::string, int>> { co_return kep::prefixLengthsByAddress(); });

  const auto config = kep::HubConfig::fromEnvironment(portFromWords(words));

  boost::asio::io_context io;
  std::optional<int> exitCode;
  auto exitProcess = [&](int code) {
    if (!exitCode) exitCode = code;
    io.stop();
  };

  // Subscribed before the daemon is built: a SIGTERM while the database opens is kept and stops the hub cleanly.
  auto signals = kep::HubDaemon::subscribeSignals(io);
  std::unique_ptr<kep::HubDaemon> daemon;
  try {
    daemon = std::make_unique<kep::HubDaemon>(io, config, config.advertise, log, exitProcess);
  } catch (const std::exception& e) {
    kep::reportStartupFailure(e, config.address);
    return 1;
  }
  daemon->watchSignals(std::move(signals));
  // A signal that came during the build is delivered now, so the start below finds the stop already asked for.
  io.poll();
  boost::asio::co_spawn(io, daemon->start(), [&](std::exception_ptr failure) {
    // A start cut short by a signal's stop is no failure: that stop ends the process.
    if (!failure || daemon->stopping()) return;
    // Whatever the start had begun (children, recorders) is taken down before the process ends.
    boost::asio::co_spawn(io, daemon->stop(), [&, failure](std::exception_ptr) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        kep::reportStartupFailure(e, config.address);
      } catch (...) {
        std::fputs("startup failed: an unknown error\n", stderr);
      }
      exitProcess(1);
    });
  });
  io.run();
  // Services end their children while the loop still exists.
  daemon.reset();
  return exitCode.value_or(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (asksForVersion(words)) {
    std::printf("nvhub %s\n", kHubVersion.data());
    return 0;
  }
  if (asksForHelp(words)) {
    kep::printUsage(stdout);
    return 0;
  }
  // Every file and folder the hub creates is owner-only from its first byte.
  ::umask(077);
  if (!words.empty() && (words[0] == "backup" || words[0] == "restore" || words[0] == "reset")) {
    try {
      return kep::runOfflineCommand(words);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "nvhub %s failed: %s\n", words[0].c_str(), e.what());
      return 2;
    }
  }
  try {
    return runHub(words);
  } catch (const EarlyExit& e) {
    return e.code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup failed: %s\n", e.what());
    return 1;
  }
}
