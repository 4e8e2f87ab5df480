// nvhub: the Norvalight hub. Reads its command line, installs the hub log, builds the configuration, prepares
// the state directory and database, and runs the one event loop until SIGINT or SIGTERM.

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/front_door.h"
#include "api/live_api.h"
#include "config/hub_config.h"
#include "identity/hub_identity.h"
#include "log/hub_log.h"
#include "media/go2rtc_client.h"
#include "media/go2rtc_supervisor.h"
#include "nv_core/logging.h"
#include "platform/host_platform.h"
#include "push/push_hub.h"
#include "state/camera_repository.h"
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
  std::unique_ptr<kep::FrontDoor> door;

  // The media engine, until the cameras service applies the cameras: the stored ones are applied at start.
  kep::CameraRepository cameras(*database);
  const auto stateDir = std::filesystem::path(config.stateDirectory);
  kep::Go2rtcSupervisor media(io.get_executor(),
                              {config.go2rtcBinary, stateDir / "go2rtc.yaml", kep::findExecutable("ffmpeg"),
                               config.go2rtcPorts, kep::loadRestreamCredentials(stateDir / "keys")});
  media.onState = [&push](kep::MediaState state) {
    push.publish("media", kep::PushHub::Json{{"state", std::string(kep::wireText(state))}});
  };
  // A refused sign-in is reported for the first camera that has the stream; holding it back is the sign-in
  // watch's work, which arrives with the camera service.
  const auto reportRefusedSignIn = [&cameras](const std::string& streamName, std::string_view reason) {
    for (const auto& camera : cameras.list())
      for (const auto& s : kep::cameraMediaStreams(camera))
        if (kep::mediaStreamName(s) == streamName) {
          nv::coreLog("sign-in for " + camera.name + " looks refused (" + std::string(reason) + ")");
          return;
        }
  };
  media.onStreamAuthFailure = [reportRefusedSignIn](const std::string& stream) {
    reportRefusedSignIn(stream, "the media engine said wrong user/pass");
  };
  kep::Go2rtcClient engine(io.get_executor(), config.go2rtcPorts.api, [reportRefusedSignIn](const std::string& stream) {
    reportRefusedSignIn(stream, "a still: the camera said wrong user/pass");
  });
  if (!config.go2rtcBinary)
    nv::coreLog("go2rtc: no media engine found (NVHUB_GO2RTC, go2rtc beside nvhub, or vendor/go2rtc); live view "
                "is off until one is installed");

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    // A second signal during the stop has nothing further to do.
    stopped = true;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          push.close();
          co_await media.stop();
          if (door) door->stop();
          database->close();
          nv::coreLog("nvhub stopped");
          io.stop();
        },
        boost::asio::detached);
  });

  // The HTTPS server starts here: the database is open and the loop has not yet run.
  push.setHelloExtras([] { return kep::PushHub::Json{{"version", std::string(kHubVersion)}}; });
  const auto identity = kep::HubIdentity::loadOrCreate(std::filesystem::path(config.stateDirectory) / "keys",
                                                       kep::machineHostNames());
  door = std::make_unique<kep::FrontDoor>(io, devices, push, kep::FrontDoorOptions{config.address,
      static_cast<std::uint16_t>(config.port), config.tls, identity.certificatePem, identity.keyPem,
      kep::machineHostNames(), {},
      kep::hlsProxy({config.go2rtcPorts.api, [&cameras](std::string_view name) {
                       return kep::hasLiveStream(cameras.list(), name);
                     }}),
      kep::liveApiRouter({[&cameras] { return cameras.list(); }, &engine, &media, {}, {}, {}})});
  door->start();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto streams = kep::mediaStreamsOf(cameras.list());
        co_await media.apply(std::move(streams));
      },
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          nv::coreLog(std::string("NV-KEP-007: the cameras could not be applied to go2rtc: ") + x.what());
        }
      });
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
