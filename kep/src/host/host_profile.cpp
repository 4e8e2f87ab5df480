/*
 * Builds the profile of this box once per service and shares it with all who ask. load() reads the
 * identity, chooses the family, hashes both into a fingerprint and takes the capabilities from the
 * cache file if its fingerprint matches; otherwise it runs the probe and writes the file. The
 * first caller of profile() does this work while later ones wait on timers, and one service
 * installed for the process serves the free functions at the end.
 */
#include "host/host_profile.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>

#include "host/sysfs.h"
#include "nv_core/logging.h"

namespace kep {
namespace asio = boost::asio;
namespace fs = std::filesystem;

// One timer per waiting coroutine, used as a wake-up signal: it is set to the far end of time and
// cancelled when the profile is ready.
struct HostProfileService::Waiters {
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
};

namespace {

std::unique_ptr<HostProfileService>& installed() {
  static std::unique_ptr<HostProfileService> service;
  return service;
}

}  // namespace

// This is also the content of the cache file. readCache takes back fingerprint, probedAt and
// capabilities under these same keys; family and identity are written but not read there.
nlohmann::ordered_json HostProfile::toJson() const {
  nlohmann::ordered_json j;
  j["fingerprint"] = fingerprint;
  if (probedAt) j["probedAt"] = nv::formatIsoUtc(*probedAt);
  j["family"] = family.toJson();
  j["identity"] = identity.toJson();
  j["capabilities"] = capabilities.toJson();
  return j;
}

nlohmann::ordered_json HostProfile::toHealthJson(const HostMeasurements& measured) const {
  nlohmann::ordered_json j;
  j["fingerprint"] = fingerprint;
  if (probedAt) j["probedAt"] = nv::formatIsoUtc(*probedAt);
  j["cached"] = cached;
  j["family"] = family.toJson();
  if (!measured.isEmpty()) j["measured"] = measured.toJson();
  j["knobs"] = knobs.toJson();
  auto [cap, reason] = identity.displayCapability();
  nlohmann::ordered_json display;
  display["capability"] = wireName(cap);
  display["reason"] = reason;
  if (!identity.connectedOutputs.empty()) display["outputs"] = identity.connectedOutputs;
  j["display"] = std::move(display);
  // May open the render nodes and run stat when the last test is 600 s old, so a health request
  // can do more than format stored data.
  auto access = identity.renderAccess();
  nlohmann::ordered_json ra;
  ra["capability"] = wireName(access.capability);
  ra["reason"] = access.reason;
  if (access.device) ra["device"] = *access.device;
  j["renderAccess"] = std::move(ra);
  if (!family.family.capacity.empty()) {
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    for (const auto& [k, v] : family.family.capacity) c[k] = v;
    j["capacity"] = std::move(c);
  }
  j["capabilities"] = capabilities.toJson();
  return j;
}

std::string HostProfile::summary() const {
  std::string s =
      identity.description.value_or("unknown host") + " as " + family.family.id + " (" + family.reason + "): ";
  bool first = true;
  for (auto stage : kHostStages) {
    auto v = capabilities[stage];
    if (!first) s += ", ";
    first = false;
    s += std::string(wireName(stage)) + " " + std::string(wireName(v.capability));
    if (v.implementation) s += " via " + *v.implementation;
  }
  return s;
}

std::optional<std::string> HostProfile::encodeDevice() const { return capabilities[HostStage::encodeH264].device; }

HostProfileService::HostProfileService(std::vector<HostFamily> families, HostProfileOptions options,
                                       std::string loadAvgPath)
    : families_(std::move(families)),
      options_(std::move(options)),
      measurements_(std::move(loadAvgPath)),
      waiters_(std::make_shared<Waiters>()) {}

// Read on first use and then kept, so the family, the knobs and the fingerprint all rest on the
// same snapshot.
const HostIdentity& HostProfileService::identity() {
  if (!identity_) identity_ = readHostIdentity(options_.identity);
  return *identity_;
}

// Works without a probe. What the chosen family leaves unset comes from generic-software: if that
// sets wallTiles to 4 and the chosen family sets none, the result is 4. Without such a family in
// the list the chosen knobs stand alone.
HostKnobs HostProfileService::knobs() {
  auto chosen = chooseHostFamily(identity(), families_);
  auto floor = std::find_if(families_.begin(), families_.end(), [](auto& f) { return f.id == "generic-software"; });
  if (floor != families_.end() && chosen.family.id != "generic-software")
    return chosen.family.knobs.withFallback(floor->knobs);
  return chosen.family.knobs;
}

asio::awaitable<std::shared_ptr<const HostProfile>> HostProfileService::profile() {
  if (loaded_) co_return loaded_;
  // There is no suspension between these tests and setting loading_, so callers on one thread
  // cannot both start a probe.
  if (loading_) {
    auto waiters = waiters_;
    auto t =
        std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    waiters->timers.push_back(t);
    boost::system::error_code ec;
    // The wake-up arrives as a cancelled wait, which would throw if the error were not taken into
    // ec. Whether loaded_ is set then tells a finished profile from an abandoned wait.
    co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (loaded_) co_return loaded_;
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  loading_ = true;
  loaded_ = co_await load();
  loading_ = false;
  // loaded_ is set before the timers are cancelled, so a woken caller finds the profile. Clearing
  // the list is harmless to them, as each holds its own pointer to its timer.
  for (auto& t : waiters_->timers) t->cancel();
  waiters_->timers.clear();
  co_return loaded_;
}

// None means "probe again", whatever the cause: no path, no file, bad JSON, another fingerprint or
// missing capabilities. A missing probedAt alone does not reject the cache.
std::optional<std::pair<HostCapabilities, std::optional<nv::UtcTime>>> HostProfileService::readCache(
    const std::string& fingerprint) {
  if (!options_.profilePath) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*options_.profilePath, ec)) return std::nullopt;
  auto text = sysfs::readFile(*options_.profilePath, 4 << 20);
  if (!text) return std::nullopt;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception&) {
    nv::coreLog("host profile: the cache file is unreadable, probing again");
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  auto fp = doc.find("fingerprint");
  // The type is tested before the value is fetched, because get throws on anything but a string.
  if (fp == doc.end() || !fp->is_string() || fp->get<std::string>() != fingerprint) {
    nv::coreLog("host profile: the cached answer was for a different box or driver, probing again");
    return std::nullopt;
  }
  auto caps = doc.find("capabilities");
  if (caps == doc.end() || !caps->is_object()) return std::nullopt;
  auto result = HostCapabilities::fromJson(*caps);
  // A stored encode device is trusted only while it is one of this box's render nodes and still there.
  if (auto dev = result[HostStage::encodeH264].device) {
    const auto& drm = identity().drm;
    bool known = std::any_of(drm.begin(), drm.end(), [&](auto& n) { return n.isRenderNode() && n.path == *dev; });
    if (!known || !fs::exists(*dev, ec)) {
      nv::coreLog("host profile: the cached encode device " + *dev + " is not a render node here, probing again");
      return std::nullopt;
    }
  }
  std::optional<nv::UtcTime> probedAt;
  if (auto p = doc.find("probedAt"); p != doc.end() && p->is_string())
    probedAt = nv::parseIsoTime(p->get<std::string>());
  return std::make_pair(std::move(result), probedAt);
}

void HostProfileService::writeCache(const HostProfile& p) {
  if (!options_.profilePath) return;
  if (stopped_) {
    nv::coreLog("host profile: the probe ended after the hub began to stop; " + *options_.profilePath +
                " was not written");
    return;
  }
  const auto& path = *options_.profilePath;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << p.toJson().dump(2) << "\n";
  out.close();
  // Tested after close because buffered data may fail to reach the disk only then. A file that
  // could not be opened ends here too.
  if (!out) nv::coreLog("host profile: could not write " + path + ": " + std::strerror(errno));
}

asio::awaitable<std::shared_ptr<const HostProfile>> HostProfileService::load() {
  auto p = std::make_shared<HostProfile>();
  p->identity = identity();
  p->family = chooseHostFamily(p->identity, families_);
  // The family has to be chosen first, since its id is part of the hash: a box that moves to
  // another family is probed again.
  p->fingerprint = p->identity.fingerprint(p->family.family.id);
  p->knobs = knobs();
  if (auto cached = readCache(p->fingerprint)) {
    p->capabilities = std::move(cached->first);
    p->probedAt = cached->second;
    p->cached = true;
    nv::coreLog("host profile (cached): " + p->summary());
    co_return p;
  }
  CapabilityProbe probe{p->identity, p->family.family, "ffmpeg", options_.probeTimeout, options_.runner};
  try {
    p->capabilities = co_await probe.probe();
  } catch (const std::exception& e) {
    // Not cached, so the next start probes again.
    for (auto s : kHostStages) {
      StageCapability v;
      v.reason = std::string("the probe could not run: ") + e.what();
      p->capabilities.stages[s] = v;
    }
    nv::coreLog(std::string("host profile: the probe could not run (") + e.what() + "); every stage is unknown");
    co_return p;
  }
  p->probedAt = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  nv::coreLog("host profile (probed): " + p->summary());
  for (auto s : kHostStages)
    for (const auto& d : p->capabilities[s].demoted)
      nv::coreLog("host profile: " + std::string(wireName(s)) + " demoted, " + d);
  writeCache(*p);
  co_return p;
}

// Without an installed service the first call creates one from the built-in families, so those of
// the data file take part only if a service holding them was installed.
HostProfileService& hostProfiles() {
  auto& s = installed();
  if (!s) s = std::make_unique<HostProfileService>(builtInHostFamilies());
  return *s;
}

// Destroys the service installed before, so references obtained from hostProfiles() must not be
// used past this call. Installing null makes the next hostProfiles() create the default one.
void installHostProfiles(std::unique_ptr<HostProfileService> service) { installed() = std::move(service); }

asio::awaitable<std::shared_ptr<const HostProfile>> currentHostProfile() {
  co_return co_await hostProfiles().profile();
}

}  // namespace kep
