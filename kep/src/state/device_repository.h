#pragma once

// Paired phones and browsers: rows of the `devices` table. A device's bearer token is handed out once and only
// its SHA-256 hash is stored, so a copy of the database gives nobody a working session.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/db_time.h"
#include "state/hub_database.h"

namespace kep {

inline constexpr std::chrono::seconds kBrowserTokenLifetime{43'200};    // 12 h
inline constexpr std::chrono::seconds kDeviceTokenLifetime{2'592'000};  // 30 days
inline constexpr std::chrono::seconds kRenewWindow{31'536'000};         // 365 days from the first pairing

struct PairedDevice {
  std::string id;
  std::string name;
  UtcTime pairedAt{};
  std::optional<UtcTime> lastSeenAt;
  std::optional<std::string> platform;
  bool revoked = false;
  std::optional<UtcTime> expiresAt;
  std::optional<UtcTime> firstPairedAt;

  bool isBrowser() const;
  bool isExpired(UtcTime at) const;
  // From one day after the token was issued, a phone should ask for a fresh one.
  bool renewDue(UtcTime at) const;
  // The token and its hash are never part of it.
  nlohmann::ordered_json toJson() const;

  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// A device with the token that was just issued to it; the only moment the token exists outside the device.
struct IssuedToken {
  PairedDevice device;
  std::string token;
};

// n bytes from the secure generator, base64url without padding.
std::string randomToken(std::size_t bytes);
// SHA-256 of the token's bytes as 64 lower-case hex digits.
std::string tokenHash(std::string_view token);
bool isBrowserPlatform(const std::optional<std::string>& platform);
// The key trimmed; none unless it has 1 to 128 characters.
std::optional<std::string> normalizeDeviceKey(const std::optional<std::string>& key);

class DeviceRepository {
 public:
  using Monotonic = std::function<std::chrono::steady_clock::time_point()>;
  // A device's last-seen time is written at most this often; between writes it is at most this old.
  static constexpr std::chrono::seconds kLastSeenInterval{60};
  // Devices whose token lookups are kept between changes of the database.
  static constexpr std::size_t kKeptDevices = 64;

  explicit DeviceRepository(HubDatabase& db, Clock now = dbNow, Monotonic monotonic = std::chrono::steady_clock::now);

  IssuedToken add(std::string_view name, UtcTime now, std::optional<std::string> platform = std::nullopt,
                  std::optional<std::string> deviceKey = std::nullopt);
  std::optional<PairedDevice> byId(std::string_view id);
  // The non-revoked, unexpired device holding the token; stamps its last-seen time (at most once a minute per
  // device) and returns it as it was. A stamp that fails, the database being locked by another process, is
  // logged and retried on the next request; it never fails the lookup or waits for the lock.
  std::optional<PairedDevice> byToken(std::string_view token);
  // The same look-up without a copy: the device as kept by the repository, valid until its next call.
  const PairedDevice* findByToken(std::string_view token);
  std::vector<PairedDevice> list(bool includeRevoked = false);
  int count();
  std::optional<IssuedToken> renew(std::string_view id, UtcTime now);
  bool revoke(std::string_view id);
  std::optional<PairedDevice> rename(std::string_view id, std::string_view name,
                                     std::optional<std::string> platform = std::nullopt);
  // No browser session outlives this call by more than 12 h; returns the number of rows shortened.
  int capBrowserSessions();
  // Signs out every browser an older hub let in from the network (platform "web-network"), newest first;
  // returns how many.
  int signOutNetworkBrowsers();

 private:
  void stampLastSeen(const PairedDevice& device, UtcTime now);

  HubDatabase& db_;
  Clock now_;
  Monotonic monotonic_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> stamped_;  // device id → last write
  std::optional<std::chrono::steady_clock::time_point> stampFailureLogged_;
  std::map<std::string, PairedDevice, std::less<>> found_;  // token hash → device, as of foundMark_
  std::optional<ChangeMark> foundMark_;
  // The count of devices, as of countMark_: health and the claim window ask it on every request.
  int keptCount_ = 0;
  std::optional<ChangeMark> countMark_;
};

}  // namespace kep
