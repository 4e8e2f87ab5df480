// onvif_cli: drives the hub's ONVIF client once against one host and prints JSON on standard output, one line
// per run; the client's log lines go to standard error, each prefixed "log: ". A test tool.
//
//   onvif_cli resolve --ip IP [--service-url URL] [--user U --password P] [--manual-path PATH]
//                     [--maker TEXT] [--model TEXT] [--rtsp-port N] [--repeat N] [--camera-db FILE|none]
//   onvif_cli info --host HOST [--user U --password P]
//   onvif_cli reboot --host HOST [--user U --password P]
//   onvif_cli discover
//   onvif_cli confirm --host IP [--open-port N] [--probe-ms N] [--http-ms N]
//   onvif_cli clock --host HOST [--user U --password P] [--action read|correct|sync] [--label TEXT]
//                   [--zone RULE] [--zone-names letters|quoted]     (sync without --zone sends the host's zone)
//   onvif_cli capabilities --host HOST [--user U --password P] [--maker TEXT] [--model TEXT] [--firmware TEXT]
//                          [--camera-db FILE|none]   (default: NVHUB_CAMERA_DB, then the usual places)
//   onvif_cli scan [--range SUBNET] [--subnet SUBNET]...   (--subnet may repeat: the saved subnets)
//   onvif_cli snapshot --host HOST [--user U --password P] [--url URL] [--out FILE] [--timeout-ms N]
//                      [--camera-db FILE|none]   (finds the URL unless given, fetches it, writes the bytes to FILE)
//   onvif_cli encoder --host HOST [--user U --password P] [--action list|options|write] [--token T]
//                     [--width N --height N --frame-rate N --gov N]   (options and write: the first
//                     configuration unless --token; options also prints the choices offered)
//   onvif_cli osd --host HOST [--user U --password P] [--action read|write|delete] [--text TEXT]
//                 [--position upperLeft|upperRight|lowerLeft|lowerRight|custom] [--may-move true|false]
//   onvif_cli ptz --host HOST [--user U --password P] --action presets|goto|home|move|stop [--preset T]
//                 [--direction up|down|left|right|zoomIn|zoomOut]
//   onvif_cli light --host HOST [--user U --password P] [--action read|set] [--mode auto|day|night]
//   onvif_cli events --host HOST [--user U --password P]   (one line per motion change until SIGINT or SIGTERM,
//                    then stops the subscriber and prints {"ok":true,"stopped":true}; "log: subscribed" per
//                    subscription)
#include "nv_core/discovery/camera_scanner.h"
#include "nv_core/discovery/ws_discovery.h"
#include "nv_core/errors/app_error.h"
#include "nv_core/clock/posix_time_zone.h"
#include "nv_core/library/camera_db.h"
#include "nv_core/models/iso_time.h"
#include "nv_core/logging.h"
#include "nv_core/models/enum_names.h"
#include "nv_core/onvif/camera_clock_service.h"
#include "nv_core/onvif/camera_encoder_service.h"
#include "nv_core/onvif/camera_info.h"
#include "nv_core/onvif/camera_osd_service.h"
#include "nv_core/onvif/camera_ptz_service.h"
#include "nv_core/onvif/capability_probe.h"
#include "nv_core/onvif/async_util.h"
#include "nv_core/onvif/motion_subscriber.h"
#include "nv_core/onvif/snapshot_service.h"
#include "nv_core/onvif/stream_resolution.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "onvif_cli: %s\n", why.c_str());
  std::exit(64);
}

int number(const std::map<std::string, std::string>& a, const std::string& key, int fallback) {
  const auto it = a.find(key);
  if (it == a.end()) return fallback;
  int v = 0;
  const auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  if (ec != std::errc() || end != it->second.data() + it->second.size()) usage("--" + key + " needs a number");
  return v;
}

std::string opt(const std::map<std::string, std::string>& a, const std::string& key, std::string fallback = {}) {
  const auto it = a.find(key);
  return it == a.end() ? fallback : it->second;
}

std::optional<std::string> maybe(const std::map<std::string, std::string>& a, const std::string& key) {
  const auto it = a.find(key);
  if (it == a.end()) return std::nullopt;
  return it->second;
}

Json cameraJson(const nv::DiscoveredCamera& c) {
  Json j{{"ip", c.ip}, {"serviceUrl", c.serviceUrl}, {"verified", c.verified}};
  if (c.manufacturer) j["manufacturer"] = *c.manufacturer;
  if (c.model) j["model"] = *c.model;
  if (c.endpointReference) j["endpointReference"] = *c.endpointReference;
  return j;
}

Json failureJson(const std::exception_ptr& e) {
  const auto app = nv::AppError::from(e);
  Json j{{"ok", false}, {"error", nv::errorText(e)}, {"code", nv::codeText(app.code)}};
  try {
    std::rethrow_exception(e);
  } catch (const nv::OnvifConnectFailure& f) {
    j["authRejected"] = f.authRejected;
  } catch (const nv::OsdWriteFailure& f) {
    j["reason"] = std::string(nv::osdFailureName(f.reason));
  } catch (...) {
  }
  return j;
}

void print(const Json& j) { std::cout << j.dump() << std::endl; }

template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json encoderJson(const nv::EncoderConfig& c) {
  Json j{{"token", c.token},       {"name", c.name},   {"useCount", c.useCount},
         {"encoding", c.encoding}, {"width", c.width}, {"height", c.height}};
  j["quality"] = orNull(c.quality);
  j["frameRateLimit"] = orNull(c.frameRateLimit);
  j["encodingInterval"] = orNull(c.encodingInterval);
  j["bitrateLimit"] = orNull(c.bitrateLimit);
  j["govLength"] = orNull(c.govLength);
  j["h264Profile"] = orNull(c.h264Profile);
  j["sessionTimeout"] = orNull(c.sessionTimeout);
  return j;
}

Json sizesJson(const std::vector<nv::Resolution>& sizes) {
  Json out = Json::array();
  for (const auto& r : sizes) out.push_back(Json::array({r.width, r.height}));
  return out;
}

Json osdJson(const nv::CameraOsd& o) {
  Json j{{"token", o.token}};
  j["videoSourceConfigurationToken"] = orNull(o.videoSourceConfigurationToken);
  j["type"] = orNull(o.type);
  j["position"] = o.position ? Json(std::string(nv::osdWireName(*o.position))) : Json(nullptr);
  j["x"] = orNull(o.x);
  j["y"] = orNull(o.y);
  j["text"] = orNull(o.text);
  j["fontSize"] = orNull(o.fontSize);
  j["textType"] = orNull(o.textType);
  return j;
}

std::optional<int> maybeNumber(const std::map<std::string, std::string>& a, const std::string& key) {
  if (!a.count(key)) return std::nullopt;
  return number(a, key, 0);
}

asio::awaitable<Json> encoderCommand(std::map<std::string, std::string> a) {
  const nv::CameraEncoderService service;
  const std::string host = opt(a, "host"), user = opt(a, "user"), password = opt(a, "password");
  const std::string action = opt(a, "action", "list");
  auto configs = co_await service.readConfigs(host, user, password);
  Json list = Json::array();
  for (const auto& c : configs) list.push_back(encoderJson(c));
  if (action == "list") co_return Json{{"ok", true}, {"configs", list}};
  const std::string token = opt(a, "token", configs.empty() ? "" : configs.front().token);
  const auto it =
      std::find_if(configs.begin(), configs.end(), [&](const nv::EncoderConfig& c) { return c.token == token; });
  if (it == configs.end()) co_return Json{{"ok", false}, {"error", "no configuration " + token}};
  if (action == "options") {
    const auto options = co_await service.readOptions(token, host, user, password);
    const auto choices = nv::encoderChoices(*it, options);
    Json o{{"resolutions", sizesJson(options.resolutions)}, {"frameRates", options.frameRates}};
    o["govLengthRange"] = options.govLengthRange
                              ? Json::array({options.govLengthRange->first, options.govLengthRange->second})
                              : Json(nullptr);
    Json c{{"resolutions", sizesJson(choices.resolutions)},
           {"frameRates", choices.frameRates},
           {"govLengths", choices.govLengths}};
    co_return Json{{"ok", true}, {"options", o}, {"choices", c}};
  }
  if (action != "write") usage("--action is list, options or write");
  nv::EncoderChanges changes{maybeNumber(a, "width"), maybeNumber(a, "height"), maybeNumber(a, "frame-rate"),
                             maybeNumber(a, "gov")};
  const auto result = co_await service.write(changes, *it, host, user, password);
  static constexpr const char* kinds[] = {"verified", "ignored", "rejected"};
  Json j{{"ok", true}, {"result", kinds[static_cast<int>(result.kind)]}};
  j["config"] = result.config ? encoderJson(*result.config) : Json(nullptr);
  j["message"] = result.kind == nv::EncoderWriteResult::Kind::rejected ? Json(result.message) : Json(nullptr);
  co_return j;
}

asio::awaitable<Json> osdCommand(std::map<std::string, std::string> a) {
  const nv::CameraOsdService service;
  const std::string host = opt(a, "host"), user = opt(a, "user"), password = opt(a, "password");
  const std::string action = opt(a, "action", "read");
  if (action == "write") {
    std::optional<nv::OsdPosition> position;
    if (const auto p = maybe(a, "position")) {
      static constexpr const char* names[] = {"upperLeft", "upperRight", "lowerLeft", "lowerRight", "custom"};
      for (int i = 0; i < 5; ++i) {
        if (*p == names[i]) position = static_cast<nv::OsdPosition>(i);
      }
      if (!position) usage("--position is upperLeft, upperRight, lowerLeft, lowerRight or custom");
    }
    const auto written = co_await service.writeOverlay(host, opt(a, "text"), password, position,
                                                       opt(a, "may-move", "true") == "true", user);
    co_return Json{{"ok", true}, {"overlay", osdJson(written)}};
  }
  if (action == "delete") {
    const auto shown = co_await service.deleteOverlay(host, password, user);
    co_return Json{{"ok", true}, {"text", shown}};
  }
  if (action != "read") usage("--action is read, write or delete");
  const auto state = co_await service.readState(host, password, user);
  Json overlays = Json::array();
  for (const auto& o : state.overlays) overlays.push_back(osdJson(o));
  Json positions = Json::array();
  for (const auto p : state.options.positions) positions.push_back(std::string(nv::osdWireName(p)));
  Json options{{"positions", positions}, {"textTypes", state.options.textTypes}};
  options["total"] = orNull(state.options.total);
  options["plainText"] = orNull(state.options.plainText);
  options["backgroundColor"] = orNull(state.options.backgroundColor);
  co_return Json{{"ok", true}, {"overlays", overlays}, {"options", options}};
}

asio::awaitable<Json> ptzCommand(std::map<std::string, std::string> a) {
  const nv::CameraPtzService service;
  const std::string host = opt(a, "host"), user = opt(a, "user"), password = opt(a, "password");
  const std::string action = opt(a, "action");
  if (action == "presets") {
    Json list = Json::array();
    for (const auto& p : co_await service.presets(host, password, user)) {
      list.push_back(Json{{"token", p.token}, {"name", p.name}});
    }
    co_return Json{{"ok", true}, {"presets", list}};
  }
  if (action == "goto") {
    co_await service.gotoPreset(host, opt(a, "preset"), password, user);
  } else if (action == "home") {
    co_await service.gotoHome(host, password, user);
  } else if (action == "move") {
    const auto direction = nv::ptzDirectionFromName(opt(a, "direction"));
    if (!direction) usage("--direction is up, down, left, right, zoomIn or zoomOut");
    co_await service.move(host, *direction, password, user);
  } else if (action == "stop") {
    const bool stopped = co_await service.stop(host, password, user);
    co_return Json{{"ok", true}, {"stopped", stopped}};
  } else {
    usage("--action is presets, goto, home, move or stop");
  }
  co_return Json{{"ok", true}};
}

asio::awaitable<Json> lightCommand(std::map<std::string, std::string> a) {
  const nv::CameraLightService service;
  const std::string host = opt(a, "host"), user = opt(a, "user"), password = opt(a, "password");
  if (opt(a, "action", "read") == "set") {
    const auto mode = nv::irCutModeFromName(opt(a, "mode"));
    if (!mode) usage("--mode is auto, day or night");
    co_await service.setIrCutMode(host, *mode, password, user);
    co_return Json{{"ok", true}};
  }
  const auto mode = co_await service.readIrCutMode(host, password, user);
  co_return Json{{"ok", true}, {"mode", mode ? Json(std::string(nv::wireName(*mode))) : Json(nullptr)}};
}

// One control command: its JSON, or the failure's.
asio::awaitable<void> control(std::function<asio::awaitable<Json>(std::map<std::string, std::string>)> command,
                              std::map<std::string, std::string> a) {
  std::optional<Json> out;
  std::exception_ptr failure;
  try {
    out = co_await command(std::move(a));
  } catch (...) {
    failure = std::current_exception();
  }
  print(failure ? failureJson(failure) : *out);
}

// Runs the subscriber until SIGINT or SIGTERM (then stops it: at most 2 s) or until it fails.
asio::awaitable<void> followEvents(std::map<std::string, std::string> a) {
  const auto ex = co_await asio::this_coro::executor;
  auto subscriber = std::make_shared<nv::MotionSubscriber>(opt(a, "host"), opt(a, "user"), opt(a, "password"));
  subscriber->onSubscribed = [] { std::cerr << "log: subscribed" << std::endl; };
  struct Outcome {
    explicit Outcome(const asio::any_io_executor& ex) : ended(ex) {}
    std::exception_ptr failure;
    nv::Completion ended;
  };
  auto outcome = std::make_shared<Outcome>(ex);
  asio::co_spawn(
      ex,
      [subscriber, outcome]() -> asio::awaitable<void> {
        try {
          co_await subscriber->run([](const nv::MotionTransition& t) {
            const auto at = std::chrono::time_point_cast<std::chrono::microseconds>(t.at);
            print(Json{{"active", t.active}, {"at", nv::formatIsoUtc(at)}});
          });
        } catch (...) {
          outcome->failure = std::current_exception();
        }
        outcome->ended.complete();
      },
      asio::detached);
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  signals.async_wait([outcome](const boost::system::error_code& ec, int) {
    if (!ec) outcome->ended.complete();
  });
  co_await outcome->ended.wait();
  signals.cancel();
  if (outcome->failure) {
    print(failureJson(outcome->failure));
    co_return;
  }
  co_await subscriber->stop();
  print(Json{{"ok", true}, {"stopped", true}});
}

asio::awaitable<void> run(std::string command, std::map<std::string, std::string> a) {
  const nv::Credentials account{opt(a, "user"), opt(a, "password")};
  if (command == "resolve") {
    nv::DiscoveredCamera camera;
    camera.ip = opt(a, "ip");
    camera.serviceUrl = opt(a, "service-url");
    nv::ResolveOptions o;
    o.manualPath = maybe(a, "manual-path");
    o.manufacturer = maybe(a, "maker");
    o.model = maybe(a, "model");
    if (a.count("rtsp-port")) o.rtspPort = number(a, "rtsp-port", 554);
    const int repeat = number(a, "repeat", 1);
    for (int i = 0; i < repeat; ++i) {
      const auto r = co_await nv::resolveStreams(camera, account, o);
      Json streams = Json::array();
      for (const auto& s : r.streams) streams.push_back(s.toJson());
      Json out{{"source", std::string(nv::wireName(r.source))}, {"streams", streams}};
      out["message"] = r.message ? Json(*r.message) : Json(nullptr);
      print(out);
    }
  } else if (command == "info") {
    std::exception_ptr failure;
    try {
      const nv::CameraAccount target{opt(a, "host"), account.username, account.password};
      const auto info = co_await nv::fetchCameraInfo(target);
      Json j{{"ok", true},
             {"manufacturer", info.manufacturer},
             {"model", info.model},
             {"hasPtz", info.hasPtz},
             {"hasImaging", info.hasImaging}};
      j["firmwareVersion"] = info.firmwareVersion ? Json(*info.firmwareVersion) : Json(nullptr);
      j["serialNumber"] = info.serialNumber ? Json(*info.serialNumber) : Json(nullptr);
      j["mac"] = info.mac ? Json(*info.mac) : Json(nullptr);
      print(j);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) print(failureJson(failure));
  } else if (command == "reboot") {
    std::exception_ptr failure;
    try {
      const nv::CameraAccount target{opt(a, "host"), account.username, account.password};
      co_await nv::rebootCamera(target);
      print(Json{{"ok", true}});
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) print(failureJson(failure));
  } else if (command == "discover") {
    Json list = Json::array();
    for (const auto& c : co_await nv::discoverOnvifCameras()) list.push_back(cameraJson(c));
    print(list);
  } else if (command == "confirm") {
    nv::ConfirmOptions o;
    if (a.count("open-port")) o.openPort = number(a, "open-port", 0);
    o.probeTimeout = std::chrono::milliseconds(number(a, "probe-ms", 1500));
    o.httpTimeout = std::chrono::milliseconds(number(a, "http-ms", 1200));
    const auto c = co_await nv::confirmOnvifHost(opt(a, "host"), o);
    print(c ? cameraJson(*c) : Json(nullptr));
  } else if (command == "capabilities") {
    std::exception_ptr failure;
    try {
      nv::CapabilityProbeArgs probe{maybe(a, "firmware"), opt(a, "host"),   maybe(a, "maker"),
                                    maybe(a, "model"),    account.password, account.username};
      const auto caps = co_await nv::probeCameraCapabilities(std::move(probe));
      Json j{{"ok", true}};
      const Json record = caps.toJson();
      for (const auto& [k, v] : record.items()) j[k] = v;
      print(j);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) print(failureJson(failure));
  } else if (command == "scan") {
    nv::ScanRequest request;
    request.range = maybe(a, "range");
    for (const auto& [k, v] : a) {
      if (k.rfind("subnet", 0) == 0) request.extraSubnets.push_back(v);
    }
    Json list = Json::array();
    for (const auto& c : co_await nv::scanCameras(request)) list.push_back(cameraJson(c));
    print(list);
  } else if (command == "snapshot") {
    const nv::CameraSnapshotService service;
    std::optional<std::string> url = maybe(a, "url");
    if (!url) url = co_await service.findSnapshotUri(opt(a, "host"), account.username, account.password);
    std::optional<std::string> bytes;
    if (url) {
      bytes = co_await service.fetchStill(*url, account.username, account.password,
                                          std::chrono::milliseconds(number(a, "timeout-ms", 6000)));
    }
    if (bytes && a.count("out")) std::ofstream(opt(a, "out"), std::ios::binary) << *bytes;
    Json j{{"ok", true}};
    j["uri"] = url ? Json(nv::scrubCameraText(*url, account.password)) : Json(nullptr);
    j["bytes"] = bytes ? Json(bytes->size()) : Json(nullptr);
    j["image"] = bytes && nv::isStillImage(*bytes);
    print(j);
  } else if (command == "encoder") {
    co_await control(encoderCommand, a);
  } else if (command == "osd") {
    co_await control(osdCommand, a);
  } else if (command == "ptz") {
    co_await control(ptzCommand, a);
  } else if (command == "light") {
    co_await control(lightCommand, a);
  } else if (command == "events") {
    co_await followEvents(a);
  } else if (command == "clock") {
    const auto action = nv::enumFromName<nv::ClockAction>(opt(a, "action", "read"));
    const auto names = nv::enumFromName<nv::PosixZoneNames>(opt(a, "zone-names", "letters"));
    if (!action || !names) usage("--action is read, correct or sync; --zone-names letters or quoted");
    nv::ClockSetOptions zone;
    zone.zoneNames = *names;
    if (auto rule = maybe(a, "zone")) {
      zone.zone = *rule;
      zone.zoneHasDst = nv::parsePosixRule(*rule).value_or(nv::PosixRule{}).start.has_value();
    } else if (*action == nv::ClockAction::sync) {
      const auto host = nv::PosixTimeZone::fromHost();
      zone.zone = host.rule;
      zone.zoneHasDst = host.hasDst;
    }
    const std::string host = opt(a, "host");
    const nv::CameraClockService service;
    const auto clock =
        co_await service.runAction(*action, host, opt(a, "label", host), account.password, account.username, zone);
    Json j{{"ok", true}};
    const Json reading = clock.toJson();
    for (const auto& [k, v] : reading.items()) j[k] = v;
    print(j);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    usage(
        "usage: onvif_cli "
        "resolve|info|reboot|discover|confirm|clock|capabilities|snapshot|scan|encoder|osd|ptz|light|events [--option "
        "value]...");
  const std::string command = argv[1];
  if (command != "resolve" && command != "info" && command != "reboot" && command != "discover" &&
      command != "confirm" && command != "clock" && command != "capabilities" && command != "snapshot" &&
      command != "scan" && command != "events" && command != "encoder" && command != "osd" && command != "ptz" &&
      command != "light") {
    usage("unknown command " + command);
  }
  std::map<std::string, std::string> a;
  for (int i = 2; i < argc; i += 2) {
    const std::string key = argv[i];
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) usage("options come as --name value");
    std::string name = key.substr(2);
    // A repeated --subnet keeps each value, in order ("subnet", "subnet1", ...).
    for (int n = 1; name.rfind("subnet", 0) == 0 && a.count(name); ++n) name = "subnet" + std::to_string(n);
    a[name] = argv[i + 1];
  }
  nv::setCoreLog([](std::string_view line) { std::cerr << "log: " << line << std::endl; });
  const std::string db = opt(a, "camera-db");
  if ((command == "resolve" || command == "capabilities" || command == "snapshot") && db != "none") {
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    std::optional<std::string> file = db.empty() ? std::nullopt : std::optional<std::string>(db);
    if (!file && command != "resolve" && std::getenv("NVHUB_CAMERA_DB")) file = std::getenv("NVHUB_CAMERA_DB");
    nv::loadCameraDbFromCandidates(file, exe);
  }
  asio::io_context io;
  asio::co_spawn(io, run(command, a), [&io](std::exception_ptr e) {
    if (e) std::cerr << "onvif_cli: " << nv::errorText(e) << std::endl;
    // Work given up on at a time limit (a clock read past 25 s) runs on to its own limits: not waited for here.
    io.stop();
  });
  io.run();
  return 0;
}
