/*
 * Stops sign-ins to a camera that refuses them and finds out when it accepts them again. A
 * suspicion leads to one probe of the camera's video; a refusal becomes a hold with a timer, and
 * each re-check releases the hold or arms the next wait. holdsBack tells callers whether to leave
 * a camera alone. The list of holds is shared without a lock, so a coroutine checks after its
 * probe that its question or hold is still current. Changes to the list are stored, and restore
 * brings the holds back after a restart.
 */
#include "cameras/sign_in_watch.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "cameras/camera_service.h"
#include "nv_core/logging.h"
#include "state/hub_settings.h"

namespace kep {

namespace asio = boost::asio;
using nv::Camera;
using std::chrono::duration_cast;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

constexpr std::string_view kHoldsKey = "signIn.holds";

std::string errorText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return nv::redactSecrets(x.what());
  } catch (...) {
    return "unknown error";
  }
}

long long wholeMinutes(nv::UtcTime::duration d) { return duration_cast<minutes>(d).count(); }

}  // namespace

std::optional<std::string> HubSettingsSignInHolds::load() { return readHubSetting(db_, kHoldsKey); }

void HubSettingsSignInHolds::save(const std::optional<std::string>& value) { writeHubSetting(db_, kHoldsKey, value); }

// The stream URLs carry address and sign-in, so a change to either shows here. The order of the
// streams counts too.
std::string signInFingerprint(const Camera& camera) {
  std::string out;
  bool first = true;
  for (const auto& s : cameraMediaStreams(camera)) {
    if (!first) out += '|';
    out += s.url;
    first = false;
  }
  return out;
}

// Gives two lower-case digits per byte, 64 in all; byte 10 becomes "0a". restore compares these
// strings, so the form must not change between runs.
std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    hex += buf;
  }
  return hex;
}

// One held camera. Its identity matters as well as its content: knock drops its answer when
// another object stands under the key.
struct SignInWatch::Refusal {
  Camera camera;
  std::string fingerprint;
  // Both are wall-clock times, because they must keep their meaning across a restart.
  nv::UtcTime since;
  nv::UtcTime nextCheck;
  int knocks = 0;
  bool relearn = false;
  bool pending = false;
  std::shared_ptr<asio::steady_timer> done;  // waiters of the pending re-check; cancelled when it ends
  SignInWatch::Cancel cancelTimer;           // ends the wait before the next scheduled re-check
};

SignInWatch::SignInWatch(asio::io_context& io, nv::RtspProbe probe, Clock now, Monotonic monotonic)
    : io_(io), probe_(std::move(probe)), now_(std::move(now)), monotonic_(std::move(monotonic)) {
  if (!monotonic_) monotonic_ = [] { return std::chrono::steady_clock::now(); };
  if (!probe_)
    probe_ = [](std::string url, std::chrono::milliseconds limit) { return nv::probeRtspPath(std::move(url), limit); };
  if (!now_)
    now_ = [] { return std::chrono::time_point_cast<nv::UtcTime::duration>(std::chrono::system_clock::now()); };
  // The returned function owns the timer, so it must be kept: dropping it destroys the timer and
  // ends the wait. A cancelled wait arrives with an error and does not fire.
  armTimer = [this](std::chrono::steady_clock::duration wait, std::function<void()> fire) -> Cancel {
    auto timer = std::make_shared<asio::steady_timer>(io_);
    timer->expires_after(wait);
    timer->async_wait([fire = std::move(fire)](boost::system::error_code ec) {
      if (!ec) fire();
    });
    return [timer] { timer->cancel(); };
  };
}

SignInWatch::~SignInWatch() {
  for (auto& [key, r] : refusals_)
    if (r->cancelTimer) r->cancelTimer();
}

SignInWatch::RefusalPtr SignInWatch::held(const std::string& key) const {
  for (const auto& [k, r] : refusals_)
    if (k == key) return r;
  return nullptr;
}

std::vector<std::string> SignInWatch::heldKeys() const {
  std::vector<std::string> keys;
  for (const auto& [k, r] : refusals_) keys.push_back(k);
  return keys;
}

// More than a question: a changed fingerprint releases the hold, which stores the list and posts
// the change notice.
bool SignInWatch::holdsBack(const Camera& camera) {
  if (stopped_) return false;
  auto r = held(camera.id());
  if (!r) return false;
  if (r->fingerprint == signInFingerprint(camera)) return true;
  nv::coreLog("sign-in or address for " + camera.name + " changed; trying it again on every path");
  release(camera.id());
  return false;
}

// Gives false for accepted, true for refused (the ambiguous verdict) and none for not known. A
// missing stream, a URL without a sign-in, a failed probe or another verdict gives none, which
// does not start a hold.
asio::awaitable<std::optional<bool>> SignInWatch::askVideo(const Camera& camera) {
  auto streams = cameraMediaStreams(camera);
  if (streams.empty()) co_return std::nullopt;
  auto parsed = boost::urls::parse_uri(streams.front().url);
  if (!parsed || !parsed->has_userinfo()) co_return std::nullopt;
  std::optional<nv::RtspProbeVerdict> verdict;
  std::exception_ptr failure;
  try {
    verdict = co_await probe_(streams.front().url, std::chrono::milliseconds(3000));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    nv::coreLog("sign-in for " + camera.name + ": could not ask (" + errorText(failure) + ")");
    co_return std::nullopt;
  }
  nv::coreLog("sign-in for " + camera.name + ": the video answered " + std::string(nv::verdictName(*verdict)));
  if (*verdict == nv::RtspProbeVerdict::confirmed) co_return false;
  if (*verdict == nv::RtspProbeVerdict::ambiguous) co_return true;
  co_return std::nullopt;
}

// Allows one question per camera at a time and none within kSignInConfirmSpacing of the last. The
// monotonic clock keeps changes of the wall clock out of that spacing.
asio::awaitable<void> SignInWatch::suspect(Camera camera, std::string reason) {
  const std::string key = camera.id();
  if (stopped_ || held(key) || asking_.contains(key)) co_return;
  const auto now = monotonic_();
  if (auto it = lastAsked_.find(key); it != lastAsked_.end() && now - it->second < kSignInConfirmSpacing) co_return;
  // The token's address marks this question. If forget drops it during the probe, or a newer
  // question takes its place, the answer is discarded.
  auto token = std::make_shared<int>(0);
  asking_[key] = token;
  lastAsked_[key] = now;
  nv::coreLog("sign-in for " + camera.name + " looks refused (" + nv::redactSecrets(reason) + "); asking once");
  std::optional<bool> refused;
  std::exception_ptr failure;
  try {
    refused = co_await askVideo(camera);
  } catch (...) {
    failure = std::current_exception();
  }
  auto it = asking_.find(key);
  const bool stillOurs = it != asking_.end() && it->second == token;
  if (stillOurs) asking_.erase(it);
  if (!failure && refused == true && !stopped_ && stillOurs) hold(camera);
}

void SignInWatch::hold(const Camera& camera) {
  auto r = std::make_shared<Refusal>();
  r->camera = camera;
  r->fingerprint = signInFingerprint(camera);
  r->since = now_();
  r->nextCheck = r->since + kSignInSchedule[0];
  // Must come before persist, which writes whatever the list holds.
  refusals_.emplace_back(camera.id(), r);
  nv::coreLog("sign-in for " + camera.name + " refused: the hub stops signing in to it, and asks again in " +
              std::to_string(wholeMinutes(kSignInSchedule[0])) + " min");
  schedule(r);
  persist();
  notifyChanged();
}

// Replaces the earlier timer, so a hold has one wait at a time. A check time already past gives a
// wait of zero.
void SignInWatch::schedule(const RefusalPtr& r) {
  if (r->cancelTimer) r->cancelTimer();
  auto wait = r->nextCheck - now_();
  if (wait < wait.zero()) wait = wait.zero();
  // Weak, because the hold owns the timer through its cancel function; a strong pointer would let
  // a replaced hold keep itself alive until the timer ends.
  std::weak_ptr<Refusal> weak = r;
  r->cancelTimer = armTimer(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait), [this, weak] {
    auto r = weak.lock();
    if (!r || stopped_) return;
    asio::co_spawn(io_, check(r, false), asio::detached);
  });
}

// Keeps re-checks of one hold from overlapping: a second caller waits for the running one and
// returns without asking. The done timer is set to the far end of time, so it is the cancel that
// wakes the waiters.
asio::awaitable<void> SignInWatch::check(RefusalPtr r, bool byHand) {
  if (r->pending) {
    auto done = r->done;
    boost::system::error_code ec;
    co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  r->pending = true;
  r->done = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
  std::exception_ptr failure;
  try {
    co_await knock(r, byHand);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared after a failure too; otherwise later calls would wait for a re-check that is no longer
  // running.
  r->pending = false;
  r->done->cancel();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> SignInWatch::knock(RefusalPtr r, bool byHand) {
  const std::string key = r->camera.id();
  if (stopped_ || held(key) != r) co_return;
  std::optional<bool> refused = co_await askVideo(r->camera);
  // A release, carry or stop during the probe makes this answer stale.
  if (stopped_ || held(key) != r) co_return;
  if (refused == false) {
    nv::coreLog("sign-in for " + r->camera.name + " accepted again; signing in on every path");
    // Released before relearning, so holdsBack no longer keeps the camera back while its streams
    // are learned.
    release(key);
    if (r->relearn && relearn) {
      nv::coreLog("sign-in for " + r->camera.name +
                  " accepted again; learning its streams once, for the port change made while it was held");
      std::exception_ptr failure;
      try {
        co_await relearn(r->camera);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) nv::coreLog("learning " + r->camera.name + "'s streams again failed: " + errorText(failure));
    }
    co_return;
  }
  // A re-check by hand does not move the schedule on. From 0, the first scheduled one leads to
  // step 1 and later ones to step 2, where the clamp stays. No answer counts like a refusal.
  if (!byHand) ++r->knocks;
  const auto delay = kSignInSchedule[std::clamp(r->knocks, 0, 2)];
  r->nextCheck = now_() + delay;
  nv::coreLog("sign-in for " + r->camera.name + " still " + (refused ? "refused" : "not answering") +
              "; asking again in " + std::to_string(wholeMinutes(delay)) + " min");
  schedule(r);
  persist();
}

// An unknown key changes nothing. Dropping lastAsked_ lets a new suspicion be asked at once; quiet
// leaves out the change notice, but the list is still stored.
void SignInWatch::release(const std::string& key, bool quiet) {
  auto it = std::find_if(refusals_.begin(), refusals_.end(), [&](const auto& e) { return e.first == key; });
  if (it == refusals_.end()) return;
  if (it->second->cancelTimer) it->second->cancelTimer();
  refusals_.erase(it);
  lastAsked_.erase(key);
  persist();
  if (!quiet) notifyChanged();
}

void SignInWatch::notifyChanged() {
  if (!onChange) return;
  // Posted, so that a hold ending inside a reconcile (through holdsBack) never runs a reconcile within it.
  auto change = onChange;
  asio::co_spawn(
      io_,
      [change]() -> asio::awaitable<void> {
        std::exception_ptr failure;
        try {
          co_await change();
        } catch (...) {
          failure = std::current_exception();
        }
        if (failure) nv::coreLog("sign-in hold changed, but applying it failed: " + errorText(failure));
      },
      asio::detached);
}

// True means the camera was held and its re-check has ended, not that it accepted. The timer is
// cancelled first so it does not ask as well; knock arms a new one if the hold stays.
asio::awaitable<bool> SignInWatch::retry(std::string key) {
  auto r = held(key);
  if (!r) co_return false;
  nv::coreLog("sign-in for " + r->camera.name + " asked again by hand; asking its video once");
  if (r->cancelTimer) r->cancelTimer();
  co_await check(r, true);
  co_return true;
}

// Moves a hold to the camera's changed record. The new fingerprint keeps holdsBack from releasing
// it, the schedule carries on where it was, and a relearn wish once set stays.
bool SignInWatch::carry(const Camera& camera, bool relearnFlag) {
  auto old = held(camera.id());
  if (!old || stopped_) return false;
  if (old->cancelTimer) old->cancelTimer();
  // A new object instead of an edit, so knock ignores an answer still on its way for the old
  // record.
  auto r = std::make_shared<Refusal>();
  r->camera = camera;
  r->fingerprint = signInFingerprint(camera);
  r->since = old->since;
  r->nextCheck = old->nextCheck;
  r->knocks = old->knocks;
  r->relearn = old->relearn || relearnFlag;
  for (auto& e : refusals_)
    if (e.first == camera.id()) e.second = r;
  schedule(r);
  persist();
  nv::coreLog("sign-in for " + camera.name + " still refused: held back where its record now reaches it");
  return true;
}

// release returns early when the camera is not held, so the spacing is cleared here as well.
// Erasing the token makes a running suspect drop its answer.
void SignInWatch::forget(const std::string& key) {
  release(key, true);
  lastAsked_.erase(key);
  asking_.erase(key);
}

// Rewrites the whole list, and saves no value when it is empty. A failure is logged and not passed
// on, since the holds still work in memory.
void SignInWatch::persist() {
  if (!store || stopped_) return;
  std::exception_ptr failure;
  try {
    std::optional<std::string> value;
    if (!refusals_.empty()) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& [key, r] : refusals_) {
        nlohmann::ordered_json j;
        j["cameraId"] = key;
        // Hashed, so the stream URLs with their sign-in are not written to the store.
        j["reach"] = sha256Hex(r->fingerprint);
        j["since"] = nv::formatIsoUtc(r->since);
        j["nextCheck"] = nv::formatIsoUtc(r->nextCheck);
        j["knocks"] = r->knocks;
        if (r->relearn) j["relearn"] = true;
        list.push_back(std::move(j));
      }
      value = list.dump();
    }
    store->save(value);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) nv::coreLog("sign-in holds could not be kept for a restart: " + errorText(failure));
}

void SignInWatch::restore(const std::vector<Camera>& cameras) {
  if (!store) return;
  struct Saved {
    std::string reach;
    nv::UtcTime since;
    nv::UtcTime nextCheck;
    int knocks = 0;
    bool relearn = false;
  };
  std::map<std::string, Saved> saved;
  std::optional<std::string> text;
  try {
    text = store->load();
  } catch (const std::exception& e) {
    nv::coreLog(std::string("sign-in holds from before the restart could not be read: ") + e.what());
    return;
  }
  if (!text) return;
  try {
    auto list = nlohmann::json::parse(*text);
    if (!list.is_array()) throw std::runtime_error("not a list");
    for (const auto& e : list) {
      // An entry without a camera id is skipped, but a bad field in any other entry throws and
      // gives up the whole list.
      if (!e.is_object() || !e.contains("cameraId") || !e["cameraId"].is_string()) continue;
      Saved s;
      s.reach = e.at("reach").get<std::string>();
      auto since = nv::parseIsoTime(e.at("since").get<std::string>());
      auto next = nv::parseIsoTime(e.at("nextCheck").get<std::string>());
      if (!since || !next) throw std::runtime_error("a time that does not parse");
      s.since = *since;
      s.nextCheck = *next;
      if (e.contains("knocks") && !e["knocks"].is_null()) s.knocks = static_cast<int>(e["knocks"].get<double>());
      s.relearn = e.contains("relearn") && e["relearn"].is_boolean() && e["relearn"].get<bool>();
      saved[e["cameraId"].get<std::string>()] = s;
    }
  } catch (const std::exception& e) {
    nv::coreLog(std::string("sign-in holds from before the restart were unreadable: ") + e.what());
    return;
  }
  if (saved.empty()) return;
  const nv::UtcTime now = now_();
  for (const auto& camera : cameras) {
    auto it = saved.find(camera.id());
    if (it == saved.end() || held(camera.id())) continue;
    const std::string fingerprint = signInFingerprint(camera);
    if (it->second.reach != sha256Hex(fingerprint)) {
      nv::coreLog("sign-in for " + camera.name + " changed while the hub was off; trying it again on every path");
      continue;
    }
    auto r = std::make_shared<Refusal>();
    r->camera = camera;
    r->fingerprint = fingerprint;
    r->since = it->second.since;
    r->knocks = it->second.knocks;
    r->relearn = it->second.relearn;
    // An overdue check waits kSignInRestoreEarliest instead of running at once, and a time too far
    // ahead is pulled back to the last step of the schedule.
    r->nextCheck = std::clamp(it->second.nextCheck, now + kSignInRestoreEarliest, now + kSignInSchedule[2]);
    refusals_.emplace_back(camera.id(), r);
    schedule(r);
    nv::coreLog("sign-in for " + camera.name + " was refused before the restart: still held back, asking again in " +
                std::to_string(wholeMinutes(r->nextCheck - now)) + " min");
  }
  // Also drops stored holds whose camera is gone or has changed.
  persist();
}

void SignInWatch::stop() {
  // With the flag set persist writes nothing, so the stored list outlives the clearing below and
  // restore can use it at the next start.
  stopped_ = true;
  for (auto& [key, r] : refusals_)
    if (r->cancelTimer) r->cancelTimer();
  refusals_.clear();
  asking_.clear();
  lastAsked_.clear();
}

}  // namespace kep
