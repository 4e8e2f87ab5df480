#include "cameras/camera_service.h"

#include "nv_core/onvif/onvif_failure.h"

#include <algorithm>
#include <exception>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "cameras/vendor_lockout.h"
#include "nv_core/discovery/ws_discovery.h"
#include "nv_core/library/camera_db.h"
#include "nv_core/logging.h"
#include "nv_core/models/enum_names.h"
#include "nv_core/models/rtsp_templates.h"
#include "nv_core/net/url_credentials.h"
#include "nv_core/onvif/onvif_failure.h"
#include "nv_core/onvif/snapshot_service.h"
#include "state/camera_repository.h"

namespace kep {

using nv::errorText;

namespace asio = boost::asio;
using nv::Camera;
using nv::CameraStream;

namespace {

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::string> nonBlank(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t = trimmed(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

nv::OptText controlApiFor(const nv::OptText& maker, const nv::OptText& model) {
  auto pairing = nv::CameraDb::instance().controlPairingFor(maker, model);
  if (!pairing) return std::nullopt;
  return pairing->api;
}

std::string portText(const std::optional<int>& port) { return port ? std::to_string(*port) : "default"; }

nv::Credentials accountOf(const Camera& camera) {
  if (camera.streams.empty()) return {};
  auto [user, password] = nv::splitUserInfo(camera.streams.front().url);
  return {user, password};
}

}  // namespace

std::string scrubbedText(std::string_view message, std::string_view password) {
  std::string text = nv::redactSecrets(message);
  if (password.empty()) return text;
  for (std::size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 3))
    text.replace(at, password.size(), "***");
  return text;
}

std::vector<CameraStream> streamsFromProfile(const nv::CoreStrings& l, const std::vector<std::string>& paths, int port,
                                             const std::string& host, const std::string& username,
                                             const std::string& password) {
  std::vector<CameraStream> out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    nv::StreamRole role = nv::StreamRole::extra;
    nv::StreamDetails details;
    if (i == 0) {
      role = nv::StreamRole::main;
    } else if (i + 1 == paths.size()) {
      role = nv::StreamRole::sub;
    } else {
      details.streamNumber = static_cast<int>(i) + 1;
    }
    out.push_back(CameraStream::labelled(l, role, nv::rtspUrl(host, port, paths[i], username, password), details));
  }
  return out;
}

std::vector<CameraStream> streamsOnRtspPort(std::vector<CameraStream> streams, int port) {
  for (auto& s : streams) {
    auto parsed = boost::urls::parse_uri(s.url);
    if (!parsed || parsed->encoded_host().empty()) continue;
    boost::urls::url u(*parsed);
    u.set_port_number(static_cast<std::uint16_t>(port));
    s.url = std::string(u.buffer());
  }
  return streams;
}

CameraService::Reach CameraService::Reach::real() {
  Reach r;
  r.confirm = [](std::string host, std::optional<int> openPort) {
    nv::ConfirmOptions o;
    o.openPort = openPort;
    return nv::confirmOnvifHost(std::move(host), o);
  };
  r.resolve = [](nv::DiscoveredCamera c, nv::Credentials a, nv::ResolveOptions o) {
    return nv::resolveStreams(std::move(c), std::move(a), std::move(o));
  };
  r.info = [](nv::CameraAccount a) { return nv::fetchCameraInfo(std::move(a)); };
  r.probe = [](std::string url, std::chrono::milliseconds limit) { return nv::probeRtspPath(std::move(url), limit); };
  r.streams = [](nv::FetchStreamsArgs a) { return nv::fetchStreamUrls(std::move(a)); };
  r.still = [](std::string host, std::string username,
               std::string password) -> asio::awaitable<std::optional<std::string>> {
    const nv::CameraSnapshotService snapshots;
    std::optional<std::string> uri = co_await snapshots.findSnapshotUri(host, username, password);
    if (!uri) co_return std::nullopt;
    const std::chrono::milliseconds limit = std::chrono::seconds(6);
    std::optional<std::string> still = co_await snapshots.fetchStill(*uri, username, password, limit);
    co_return still;
  };
  return r;
}

CameraService::CameraService(CameraRepository& repository, Reach reach, const nv::CoreStrings& strings)
    : repository_(repository), reach_(std::move(reach)), strings_(strings) {}

const nv::CoreStrings& CameraService::coreWording() {
  static const nv::CoreStrings wording;
  return wording;
}

std::vector<Camera> CameraService::list() { return repository_.list(); }

std::uint64_t CameraService::listRevision() { return repository_.revision(); }

std::optional<Camera> CameraService::byId(const std::string& id) { return repository_.byId(id); }

asio::awaitable<AddCameraResult> CameraService::add(AddCameraRequest r) {
  const std::string& host = r.host;
  const std::string onvifAddress = r.onvifPort ? nv::onvifHostPort(host, *r.onvifPort) : nv::urlHost(host);

  // A port the user gave is where the camera is confirmed first.
  std::optional<nv::DiscoveredCamera> confirmed = co_await reach_.confirm(host, r.onvifPort);
  const bool verified = confirmed.has_value();
  nv::DiscoveredCamera discovered;
  if (confirmed) {
    discovered = *confirmed;
  } else {
    discovered.ip = host;
    discovered.serviceUrl = "http://" + onvifAddress + "/onvif/device_service";
  }

  if (r.onvifPort || r.rtspPort)
    nv::coreLog("add " + host + ": asked for ONVIF port " + portText(r.onvifPort) + ", RTSP port " +
                portText(r.rtspPort));

  std::optional<nv::CameraInfo> info;
  std::exception_ptr infoError;
  // Named, not a temporary in the co_await: GCC 12 destroys such temporaries twice.
  nv::CameraAccount account{onvifAddress, r.username, r.password};
  try {
    info = co_await reach_.info(account);
  } catch (...) {
    infoError = std::current_exception();
  }
  if (infoError)
    nv::coreLog("device information refused by " + onvifAddress + ": " +
                scrubbedText(errorText(infoError), r.password));

  std::optional<nv::StreamProfile> catalogue;
  if (r.profileId && *r.profileId != "plain-onvif") {
    for (auto& p : nv::CameraDb::instance().allProfiles()) {
      if (p.id == *r.profileId) {
        catalogue = std::move(p);
        break;
      }
    }
    if (!catalogue) co_return AddCameraResult{std::nullopt, nv::StreamSource::none, "no such profile", false, false};
  }

  const nv::OptText maker = discovered.manufacturer ? discovered.manufacturer
                            : info                  ? nv::OptText(info->manufacturer)
                                                    : std::nullopt;
  const nv::OptText model = discovered.model ? discovered.model : info ? nv::OptText(info->model) : std::nullopt;

  nv::ResolvedStreams resolved;
  if (catalogue) {
    resolved.streams =
        streamsFromProfile(strings_, catalogue->paths, static_cast<int>(catalogue->port), host, r.username, r.password);
    resolved.source = nv::StreamSource::verifiedTemplate;
  } else {
    nv::ResolveOptions o;
    o.l = &strings_;
    o.manualPath = r.manualPath;
    o.manufacturer = maker;
    o.model = model;
    auto probe = reach_.probe;
    o.probe = [probe](std::string url) { return probe(std::move(url), nv::kRtspProbeTimeout); };
    nv::Credentials credentials{r.username, r.password};
    resolved = co_await reach_.resolve(discovered, credentials, std::move(o));
  }

  if (resolved.streams.empty()) {
    const std::string message =
        scrubbedText(resolved.message.value_or("ONVIF answered, and listed no streams."), r.password);
    nv::coreLog("add " + host + ": nothing playable (" + message + ")");
    // A camera that refused the account over ONVIF says so, with the resolver's refusal text and its hint.
    co_return AddCameraResult{std::nullopt, nv::StreamSource::none, message, verified, resolved.onvifSignInRefused};
  }
  if (r.rtspPort) resolved.streams = streamsOnRtspPort(std::move(resolved.streams), *r.rtspPort);

  if (co_await checkSignIn(host, r.username, r.password, resolved.streams)) {
    co_return AddCameraResult{std::nullopt, nv::StreamSource::none,
                              "The camera refused this username and password, so it was not added. Check them and "
                              "try again. Many cameras lock the account for a few minutes after several failed "
                              "sign-ins: if they are right, wait a few minutes before trying again.",
                              verified, true};
  }

  Camera camera;
  camera.cameraId = nv::CameraId::pick(discovered, info, host);
  camera.ip = host;
  if (auto given = nonBlank(r.name)) {
    camera.name = *given;
  } else if (auto m = nonBlank(info ? nv::OptText(info->model) : discovered.model)) {
    camera.name = *m;
  } else if (auto m2 = nonBlank(discovered.model)) {
    camera.name = *m2;
  } else if (auto b = nonBlank(info ? nv::OptText(info->manufacturer) : discovered.manufacturer)) {
    camera.name = *b;
  } else if (auto b2 = nonBlank(discovered.manufacturer)) {
    camera.name = *b2;
  } else {
    camera.name = host;
  }
  camera.streams = resolved.streams;
  camera.locationId = "home";
  camera.manufacturer = maker;
  camera.model = model;
  if (info) camera.firmware = info->firmwareVersion;
  camera.detectMotion = true;
  camera.videoFit = nv::VideoFit::stretch;
  camera.rtspPort = r.rtspPort;
  camera.onvifPort = r.onvifPort;
  camera.profile = catalogue ? nv::CameraProfile::fromCatalog(*catalogue, maker, model, controlApiFor)
                             : nv::CameraProfile::forResolved(maker, model, resolved.source, controlApiFor);
  // Cloned firmware gives two cameras one UUID or MAC: the stored record is replaced only by the same camera
  // at a new address, which the old address then no longer answers for.
  std::optional<Camera> stored = repository_.byId(camera.id());
  if (stored && stored->ip != host) {
    // Named, not temporaries in the co_await: GCC 12 destroys such temporaries twice.
    nv::Credentials addAccount{r.username, r.password};
    const bool taken = co_await stillAnswersWith(*stored, *camera.cameraId, addAccount);
    if (taken) {
      nv::coreLog("add " + host + ": not added, its identity belongs to " + stored->name + " at " + stored->ip +
                  ", which still answers with it");
      AddCameraResult refused{std::nullopt, nv::StreamSource::none,
                              "This camera reports the identity of " + stored->name + " at " + stored->ip +
                                  ", which still answers with it, so it was not added: two cameras with one identity "
                                  "(cloned firmware shares UUIDs and MACs) would become one record.",
                              verified, false};
      refused.conflict = true;
      co_return refused;
    }
    nv::coreLog("add " + host + ": " + stored->name + " moved here from " + stored->ip +
                ", which no longer answers with its identity; its record is replaced");
  }
  repository_.save(camera);
  noteNewAccount(host, r.username);
  co_await reconcile();
  if (addedHook) addedHook(camera);
  nv::coreLog("added " + camera.name + " at " + host + ": " + std::to_string(camera.streams.size()) +
              " stream(s) from " + std::string(nv::wireName(resolved.source)) + ", id " +
              std::string(nv::wireName(camera.cameraId->source)) + ", profile " + camera.profile->id + " (" +
              camera.profile->source + ")");
  co_return AddCameraResult{camera, resolved.source, std::nullopt, verified, false};
}

asio::awaitable<bool> CameraService::checkSignIn(std::string host, std::string username, std::string password,
                                                 std::vector<CameraStream> streams) {
  if (username.empty() || streams.empty()) co_return false;
  const std::string& url = streams.front().url;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_userinfo()) {
    nv::coreLog("add " + host + ": sign-in not asked, the stream carries no sign-in");
    co_return false;
  }
  std::optional<nv::RtspProbeVerdict> verdict;
  std::exception_ptr failure;
  try {
    verdict = co_await reach_.probe(url, std::chrono::milliseconds(3000));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    nv::coreLog("add " + host + ": sign-in check failed (" + scrubbedText(errorText(failure), password) +
                "), added unasked");
    co_return false;
  }
  nv::coreLog("add " + host + ": sign-in check on the video: " + std::string(nv::verdictName(*verdict)));
  co_return *verdict == nv::RtspProbeVerdict::ambiguous;
}

asio::awaitable<bool> CameraService::stillAnswersWith(Camera stored, nv::CameraId id, nv::Credentials addAccount) {
  if (id.source == nv::CameraIdSource::endpointReference) {
    std::string host = stored.ip;
    auto found = co_await reach_.confirm(host, stored.onvifPort);
    co_return found && found->endpointReference == id.value;
  }
  if (id.source != nv::CameraIdSource::mac) co_return false;
  // The MAC is read signed in; a held camera is not dialled with the account it refuses, only with the new one.
  nv::Credentials account = accountOf(stored);
  if (heldBack(stored)) account = addAccount;
  nv::CameraAccount asked{stored.onvifAddress(), account.username, account.password};
  std::optional<nv::CameraInfo> info;
  try {
    info = co_await reach_.info(asked);
  } catch (...) {
    info.reset();  // silent or refusing: it no longer answers with the id
  }
  co_return info && info->mac == id.value;
}

void CameraService::noteNewAccount(const std::string& host, const std::string& username) {
  if (username.empty()) return;
  if (VendorLockout::clear(host))
    nv::coreLog("sign-in: " + host +
                " has a new account; its vendor features are asked again now, not after the rest the old one earned");
}

asio::awaitable<std::optional<Camera>> CameraService::relearn(Camera camera, nv::Credentials account) {
  nv::DiscoveredCamera discovered;
  discovered.ip = camera.ip;
  discovered.serviceUrl = "http://" +
                          (camera.onvifPort ? nv::joinHostPort(camera.ip, *camera.onvifPort) : nv::urlHost(camera.ip)) +
                          "/onvif/device_service";
  nv::ResolveOptions o;
  o.l = &strings_;
  o.manufacturer = camera.manufacturer;
  o.model = camera.model;
  auto probe = reach_.probe;
  o.probe = [probe](std::string url) { return probe(std::move(url), nv::kRtspProbeTimeout); };
  const std::string password = account.password;
  nv::ResolvedStreams resolved = co_await reach_.resolve(discovered, std::move(account), std::move(o));
  if (resolved.streams.empty()) {
    nv::coreLog("relearn " + camera.name + ": nothing playable (" +
                scrubbedText(resolved.message.value_or(""), password) + ")");
    co_return std::nullopt;
  }
  if (camera.rtspPort) {
    resolved.streams = streamsOnRtspPort(std::move(resolved.streams), *camera.rtspPort);
    nv::coreLog("relearn " + camera.name + ": streams moved onto RTSP port " + std::to_string(*camera.rtspPort));
  }
  // The probes took seconds: the camera is stored as it stands now (a rename, a clock reading), with the new
  // streams and the ports this relearn was for, and one removed meanwhile stays removed.
  const auto fresh = repository_.byId(camera.id());
  if (!fresh) {
    nv::coreLog("relearn " + camera.name + ": the camera was removed meanwhile; nothing stored");
    co_return std::nullopt;
  }
  nv::CameraChanges ch;
  ch.streams = resolved.streams;
  ch.overrides = nv::ConnectionOverrides::of(camera);
  Camera stored = fresh->copyWith(ch);
  repository_.save(stored);
  nv::coreLog("relearned " + stored.name + ": " + std::to_string(stored.streams.size()) + " stream(s) from " +
              std::string(nv::wireName(resolved.source)));
  co_await reconcile();
  co_return stored;
}

asio::awaitable<std::optional<Camera>> CameraService::relearnStreams(std::string id) {
  auto stored = repository_.byId(id);
  if (!stored) co_return std::nullopt;
  co_return co_await relearn(*stored, accountOf(*stored));
}

asio::awaitable<std::optional<Camera>> CameraService::setCredentials(std::string id, std::string username,
                                                                     std::string password) {
  auto stored = repository_.byId(id);
  if (!stored) co_return std::nullopt;
  nv::Credentials account{username, password};
  auto learned = co_await relearn(*stored, account);
  if (!learned) co_return std::nullopt;
  noteNewAccount(learned->ip, username);
  co_await askOnceIfHeld(*learned);
  co_return learned;
}

asio::awaitable<std::optional<Camera>> CameraService::setPorts(std::string id, std::optional<int> onvifPort,
                                                               std::optional<int> rtspPort) {
  auto stored = repository_.byId(id);
  if (!stored) co_return std::nullopt;
  const nv::Credentials account = accountOf(*stored);
  nv::ConnectionOverrides o = nv::ConnectionOverrides::of(*stored);
  o.onvifPort = onvifPort;
  o.rtspPort = rtspPort;
  nv::CameraChanges ch;
  ch.overrides = o;
  Camera changed = stored->copyWith(ch);
  if (heldBack(*stored)) co_return co_await savePortsWhileHeld(*stored, std::move(changed));
  co_return co_await relearn(std::move(changed), account);
}

asio::awaitable<std::optional<Camera>> CameraService::savePortsWhileHeld(const Camera& stored, Camera changed) {
  if (changed.rtspPort && changed.rtspPort != stored.rtspPort) {
    nv::CameraChanges ch;
    ch.streams = streamsOnRtspPort(stored.streams, *changed.rtspPort);
    changed = changed.copyWith(ch);
  }
  const bool moved = carryHook ? carryHook(changed, true) : false;
  repository_.save(changed);
  nv::coreLog("ports for " + changed.name + " saved while its sign-in is refused (RTSP " + portText(changed.rtspPort) +
              ", ONVIF " + portText(changed.onvifPort) +
              "): not dialled with the refused account, its streams learned again once it takes the sign-in" +
              (moved ? "" : ", and the hold did not move"));
  co_await reconcile();
  co_await askOnceIfHeld(changed);
  co_return changed;
}

asio::awaitable<void> CameraService::askOnceIfHeld(const Camera& camera) {
  if (!heldBack(camera) || !retryHook) co_return;
  nv::coreLog("sign-in for " + camera.name + " saved as it was while held back; asking its video once");
  co_await retryHook(camera.id());
}

std::optional<Camera> CameraService::rename(const std::string& id, const std::string& name) {
  auto stored = repository_.byId(id);
  if (!stored) return std::nullopt;
  std::string t = trimmed(name);
  if (t.empty()) return stored;
  nv::CameraChanges ch;
  ch.name = t;
  Camera changed = stored->copyWith(ch);
  repository_.save(changed);
  nv::coreLog("renamed " + stored->name + " to " + t);
  return changed;
}

asio::awaitable<std::optional<Camera>> CameraService::setVideoFit(std::string id, nv::VideoFit fit) {
  auto stored = repository_.byId(id);
  if (!stored) co_return std::nullopt;
  if (stored->videoFit == fit) co_return stored;
  nv::CameraChanges ch;
  ch.videoFit = fit;
  Camera changed = stored->copyWith(ch);
  repository_.save(changed);
  nv::coreLog("video fit for " + stored->name + ": " + std::string(nv::wireName(fit)));
  co_return changed;
}

asio::awaitable<std::optional<Camera>> CameraService::setMotion(std::string id, std::optional<bool> detectMotion,
                                                                std::optional<nv::MotionSource> source,
                                                                bool clearSource,
                                                                std::optional<nv::MotionSensitivity> sensitivity,
                                                                bool clearSensitivity) {
  auto stored = repository_.byId(id);
  if (!stored) co_return std::nullopt;
  nv::CameraChanges ch;
  ch.detectMotion = detectMotion;
  ch.motionSource = source;
  ch.clearMotionSource = clearSource;
  ch.motionSensitivity = sensitivity;
  ch.clearMotionSensitivity = clearSensitivity;
  Camera changed = stored->copyWith(ch);
  if (changed.detectMotion == stored->detectMotion && changed.motionSource == stored->motionSource &&
      changed.motionSensitivity == stored->motionSensitivity)
    co_return stored;
  repository_.save(changed);
  nv::coreLog("motion for " + stored->name + ": detection " + (changed.detectMotion ? "on" : "off") + ", source " +
              (changed.motionSource ? std::string(nv::wireName(*changed.motionSource)) : "automatic") +
              ", sensitivity " +
              (changed.motionSensitivity ? std::string(nv::wireName(*changed.motionSensitivity)) : "default"));
  if (applyRecordingHook) co_await applyRecordingHook();
  co_return changed;
}

asio::awaitable<std::optional<Camera>> CameraService::setTransport(std::string id,
                                                                   std::optional<nv::StreamTransport> transport) {
  auto stored = repository_.byId(id);
  if (!stored) co_return std::nullopt;
  if (stored->transport == transport) co_return stored;
  nv::CameraChanges ch;
  ch.transport = transport;
  ch.clearTransport = !transport;
  Camera changed = stored->copyWith(ch);
  repository_.save(changed);
  nv::coreLog("transport for " + stored->name + ": " +
              (transport ? std::string(nv::wireName(*transport)) : std::string("default")));
  co_await reconcile();
  co_return changed;
}

std::optional<Camera> CameraService::setOsdCorner(const std::string& id, std::optional<nv::OsdCorner> corner) {
  auto stored = repository_.byId(id);
  if (!stored) return std::nullopt;
  if (stored->osdCorner == corner) return stored;
  nv::CameraChanges ch;
  ch.osdCorner = corner;
  ch.clearOsdCorner = !corner;
  Camera changed = stored->copyWith(ch);
  repository_.save(changed);
  nv::coreLog(corner
                  ? "on-screen name for " + stored->name + ": follows the name, " + std::string(nv::wireName(*corner))
                  : "on-screen name for " + stored->name + ": no longer managed");
  return changed;
}

asio::awaitable<std::optional<Camera>> CameraService::saveSubstreamPath(std::string id, std::string url, int width,
                                                                        int height) {
  auto stored = repository_.byId(id);
  if (!stored || stored->streams.size() <= 1) co_return std::nullopt;
  if (stored->streams.back().url == url) co_return stored;
  std::vector<CameraStream> streams = stored->streams;
  nv::StreamChanges sc;
  sc.url = url;
  sc.width = width;
  sc.height = height;
  streams.back() = streams.back().copyWith(sc);
  nv::CameraChanges ch;
  ch.streams = streams;
  Camera changed = stored->copyWith(ch);
  repository_.save(changed);
  nv::coreLog("substream for " + stored->name + ": " + std::to_string(width) + "x" + std::to_string(height) +
              " at a path the camera did not advertise; saved, so the recorder stops writing its main stream");
  co_await reconcile();
  co_return changed;
}

asio::awaitable<bool> CameraService::remove(std::string id) {
  if (!repository_.remove(id)) co_return false;
  if (forgetHook) co_await forgetHook(id);
  co_await reconcile();
  co_return true;
}

asio::awaitable<void> CameraService::reconcile() {
  std::vector<Camera> kept;
  for (auto& c : list())
    if (!heldBack(c)) kept.push_back(std::move(c));
  auto streams = mediaStreamsOf(kept);
  if (applyStreamsHook) co_await applyStreamsHook(std::move(streams));
  if (applyRecordingHook) co_await applyRecordingHook();
}

}  // namespace kep
