#pragma once

// Everything the hub settles about its machine for video once per run: identity, family, probed
// capabilities, effective knobs and the fingerprint tying them together. The probe result is cached in
// host-profile.json and reused while the fingerprint stays the same.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host/capability_probe.h"
#include "host/host_families.h"
#include "host/host_identity.h"
#include "host/host_knobs.h"
#include "host/host_measurements.h"

namespace kep {

struct HostProfile {
  HostIdentity identity;
  HostCapabilities capabilities;
  HostFamilyMatch family;
  std::string fingerprint;
  std::optional<nv::UtcTime> probedAt;
  bool cached = false;
  HostKnobs knobs;

  nlohmann::ordered_json toJson() const;
  nlohmann::ordered_json toHealthJson(const HostMeasurements& measured) const;
  std::string summary() const;
  std::optional<std::string> encodeDevice() const;
};

struct HostProfileOptions {
  std::optional<std::string> profilePath;  // none: no cache
  HostIdentityOptions identity;            // the roots the identity is read from
  ProbeRunner runner = defaultProbeRunner();
  std::chrono::milliseconds probeTimeout = std::chrono::seconds(20);
};

class HostProfileService {
 public:
  HostProfileService(std::vector<HostFamily> families, HostProfileOptions options = {},
                     std::string loadAvgPath = "/proc/loadavg");
  HostProfileService(const HostProfileService&) = delete;
  HostProfileService& operator=(const HostProfileService&) = delete;

  const HostIdentity& identity();
  HostKnobs knobs();
  HostMeasurements& measurements() { return measurements_; }
  const std::vector<HostFamily>& families() const { return families_; }

  // The one shared load: the first call starts it, every caller gets the same profile. Never throws: a probe
  // that cannot run gives an all-unknown profile that is not cached.
  boost::asio::awaitable<std::shared_ptr<const HostProfile>> profile();
  // The profile once loaded; none before.
  std::shared_ptr<const HostProfile> ready() const { return loaded_; }
  // The hub is stopping: a probe still under way writes nothing when it ends (a factory reset may have just
  // emptied the folder the cache lives in).
  void stop() { stopped_ = true; }

 private:
  boost::asio::awaitable<std::shared_ptr<const HostProfile>> load();
  std::optional<std::pair<HostCapabilities, std::optional<nv::UtcTime>>> readCache(const std::string& fingerprint);
  void writeCache(const HostProfile& p);

  std::vector<HostFamily> families_;
  HostProfileOptions options_;
  HostMeasurements measurements_;
  std::optional<HostIdentity> identity_;
  bool loading_ = false;
  bool stopped_ = false;
  std::shared_ptr<const HostProfile> loaded_;
  struct Waiters;
  std::shared_ptr<Waiters> waiters_;
};

// The process-wide service in force: until one is installed, the built-in families, no cache file.
HostProfileService& hostProfiles();
void installHostProfiles(std::unique_ptr<HostProfileService> service);
boost::asio::awaitable<std::shared_ptr<const HostProfile>> currentHostProfile();

}  // namespace kep
