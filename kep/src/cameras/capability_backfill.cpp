/*
 * Asks stored cameras for their capabilities again and merges each answer into the stored record.
 * `run` walks a list, lets `due` choose, and hands each chosen camera to `probeOne`, which takes
 * the login from the stream URLs, awaits the injected probe, reads the camera again and saves the
 * merge. `saveEventsCapability` writes the same record from another side, with events learned
 * elsewhere; a record it creates still counts as due, so a later run probes that camera.
 */
#include "cameras/capability_backfill.h"

#include "nv_core/onvif/onvif_failure.h"

#include <exception>

#include <boost/url/parse.hpp>

#include "nv_core/logging.h"
#include "nv_core/models/enum_names.h"
#include "nv_core/onvif/onvif_session.h"

namespace kep {

using nv::errorText;

namespace asio = boost::asio;
using nv::Camera;

namespace {

std::string stateName(const nv::Capability& c) { return std::string(nv::wireName(c.state)); }

}  // namespace

std::optional<std::pair<std::string, std::string>> streamLogin(const Camera& camera) {
  for (const auto& s : camera.streams) {
    auto parsed = boost::urls::parse_uri(s.url);
    // A plus sign stays a plus sign: user information is no query.
    if (!parsed || !parsed->has_userinfo() || !parsed->has_password()) continue;
    return std::make_pair(parsed->user(), parsed->password());
  }
  return std::nullopt;
}

bool saveEventsCapability(CameraRepository& cameras, const std::string& key, const nv::Capability& events) {
  std::optional<Camera> camera = cameras.byId(key);
  if (!camera) return false;
  // Only the state is compared, so other differences in `events` are not written while the state
  // stays the same.
  if (camera->capabilities && camera->capabilities->events.state == events.state) return false;
  nv::CameraCapabilities record;
  if (camera->capabilities) {
    record = *camera->capabilities;
  } else {
    // Everything else unknown (couldNotCheck), no resolutions: PTZ, imaging and H.265 unknown keep the camera
    // due for the back-fill.
    record.probedAt = nv::IsoStamp::localNow();
    record.probeVersion = nv::kCapabilityProbeVersion;
  }
  record.events = events;
  nv::CameraChanges changes;
  changes.capabilities = record;
  cameras.save(camera->copyWith(changes));
  nv::coreLog("events capability for " + camera->name + ": " + stateName(events) + ", saved on the camera");
  return true;
}

CapabilityBackfill::CapabilityBackfill(CameraCapabilityProbe probe,
                                       std::function<std::optional<Camera>(const std::string& id)> byId,
                                       std::function<void(const Camera&)> save)
    : probe_(std::move(probe)), byId_(std::move(byId)), save_(std::move(save)) {}

bool CapabilityBackfill::due(const Camera& camera) {
  if (!camera.capabilities) return true;
  const auto& c = *camera.capabilities;
  if (c.probeVersion < nv::kCapabilityProbeVersion) return true;
  // All three must be unknown: a record of the current version that knows PTZ but not imaging or
  // H.265 is not due.
  return c.ptz.state == nv::CapabilityState::unknown && c.imaging.state == nv::CapabilityState::unknown &&
         c.h265.state == nv::CapabilityState::unknown;
}

nv::CameraCapabilities CapabilityBackfill::merge(const std::optional<nv::CameraCapabilities>& stored,
                                                 nv::CameraCapabilities probed) {
  if (!stored) return probed;
  // An unknown answer must not erase what a motion watch stored through `saveEventsCapability`; a
  // known one replaces it.
  if (probed.events.state == nv::CapabilityState::unknown) probed.events = stored->events;
  if (probed.clock) {
    probed.clock = probed.clock->keepFix(stored->clock);
  } else {
    probed.clock = stored->clock;
  }
  return probed;
}

asio::awaitable<bool> CapabilityBackfill::probeOne(Camera camera, std::function<bool(const Camera&)> held) {
  if (held && held(camera)) {
    nv::coreLog("capabilities: " + camera.name + " refuses the sign-in the hub holds, skipped");
    co_return false;
  }
  auto login = streamLogin(camera);
  if (!login) {
    nv::coreLog("capabilities: " + camera.name + " has no stored login, skipped");
    co_return false;
  }
  nv::CapabilityProbeArgs args;
  // The port the camera was added with, as every other ONVIF call of the hub dials it; without one the session
  // tries the port it learned for the address, else searches the usual ports.
  args.host = camera.onvifAddress();
  args.username = login->first;
  args.password = login->second;
  args.firmware = camera.firmware;
  args.manufacturer = camera.manufacturer;
  args.model = camera.model;
  std::exception_ptr failure;
  bool stored = false;
  try {
    nv::CameraCapabilities probed = co_await probe_(args);
    // The probe took a while: the camera's other fields are taken as they are now.
    std::optional<Camera> fresh = byId_ ? byId_(camera.id()) : std::optional<Camera>(camera);
    // A camera removed during the probe is not saved again, which would bring it back; the result
    // is then false.
    if (fresh) {
      nv::CameraChanges ch;
      // The merge uses the fresh record, so events or a clock stored while the probe ran are taken
      // into account.
      ch.capabilities = merge(fresh->capabilities, probed);
      save_(fresh->copyWith(ch));
      nv::coreLog("capabilities: " + camera.name + " ptz=" + stateName(probed.ptz) +
                  " imaging=" + stateName(probed.imaging) + " h265=" + stateName(probed.h265));
      stored = true;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The error text may carry the password, so it is scrubbed before it reaches the log.
  if (failure)
    nv::coreLog("capabilities: " + camera.name + " could not be probed -> " +
                nv::scrubCameraText(errorText(failure), login->second));
  co_return stored;
}

asio::awaitable<int> CapabilityBackfill::run(std::vector<Camera> cameras, std::function<bool(const Camera&)> held,
                                             std::function<bool()> stopping) {
  int count = 0;
  for (auto& camera : cameras) {
    // Asked between cameras: a probe already under way finishes and is stored before the run ends.
    if (stopping && stopping()) break;
    // Judged on the list as handed in, not on the store as it is by now.
    if (!due(camera)) continue;
    if (co_await probeOne(camera, held)) ++count;
  }
  co_return count;
}

}  // namespace kep
