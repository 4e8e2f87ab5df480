#pragma once

// Keeps the hub from signing in again and again with an account a camera refuses. A reported refusal is
// confirmed once on the camera's first stream; a camera that really refuses is held back (every part that signs
// in asks `holdsBack` first) and asked again after 15 min, 30 min, then every hour. Holds survive a restart in
// hub_settings "signIn.holds", which stores only a digest of the stream URLs, never the URLs or passwords.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "nv_core/models/camera.h"
#include "nv_core/models/iso_time.h"
#include "nv_core/rtsp/rtsp_probe.h"

namespace kep {

class HubDatabase;

// The one settings key of the holds.
class HubSettingsSignInHolds {
 public:
  explicit HubSettingsSignInHolds(HubDatabase& db) : db_(db) {}
  virtual ~HubSettingsSignInHolds() = default;
  virtual std::optional<std::string> load();
  virtual void save(const std::optional<std::string>& value);

 private:
  HubDatabase& db_;
};

// The stream URLs in engine order, joined with "|"; its SHA-256 hex is the saved "reach".
std::string signInFingerprint(const nv::Camera& camera);
std::string sha256Hex(std::string_view text);

class SignInWatch {
 public:
  using Clock = std::function<nv::UtcTime()>;
  // The spacing of confirmations is measured on the monotonic clock, so a step of the wall clock (the hub sets
  // it itself) neither silences reports for hours nor lets them through early.
  using Monotonic = std::function<std::chrono::steady_clock::time_point()>;
  explicit SignInWatch(boost::asio::io_context& io, nv::RtspProbe probe = nullptr, Clock now = nullptr,
                       Monotonic monotonic = nullptr);
  ~SignInWatch();

  // Run whenever a hold begins or ends; always posted to the loop, never run inside the caller.
  std::function<boost::asio::awaitable<void>()> onChange;
  std::function<boost::asio::awaitable<void>(const nv::Camera&)> relearn;
  std::unique_ptr<HubSettingsSignInHolds> store;
  // Arms the one-shot wait before a scheduled re-check and gives back its cancel; by default a timer on the loop.
  // Tests set their own, so that the waits of 15, 30 and 60 min need not pass.
  using Cancel = std::function<void()>;
  std::function<Cancel(std::chrono::steady_clock::duration wait, std::function<void()> fire)> armTimer;

  bool holdsBack(const nv::Camera& camera);
  boost::asio::awaitable<void> suspect(nv::Camera camera, std::string reason);
  boost::asio::awaitable<bool> retry(std::string key);
  bool carry(const nv::Camera& camera, bool relearn = false);
  void forget(const std::string& key);
  void restore(const std::vector<nv::Camera>& cameras);
  void stop();

  std::vector<std::string> heldKeys() const;

 private:
  struct Refusal;
  using RefusalPtr = std::shared_ptr<Refusal>;

  boost::asio::awaitable<std::optional<bool>> askVideo(const nv::Camera& camera);
  void hold(const nv::Camera& camera);
  void release(const std::string& key, bool quiet = false);
  boost::asio::awaitable<void> check(RefusalPtr refusal, bool byHand);
  boost::asio::awaitable<void> knock(RefusalPtr refusal, bool byHand);
  void schedule(const RefusalPtr& refusal);
  void persist();
  void notifyChanged();
  RefusalPtr held(const std::string& key) const;

  boost::asio::io_context& io_;
  nv::RtspProbe probe_;
  Clock now_;
  Monotonic monotonic_;
  std::vector<std::pair<std::string, RefusalPtr>> refusals_;  // in the order holds were first made
  std::map<std::string, std::shared_ptr<int>> asking_;
  std::map<std::string, std::chrono::steady_clock::time_point> lastAsked_;
  bool stopped_ = false;
};

inline constexpr std::chrono::seconds kSignInSchedule[3] = {std::chrono::seconds(900), std::chrono::seconds(1800),
                                                            std::chrono::seconds(3600)};
inline constexpr std::chrono::seconds kSignInConfirmSpacing{600};
inline constexpr std::chrono::seconds kSignInRestoreEarliest{60};

}  // namespace kep
