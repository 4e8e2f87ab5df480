#include "vendor/vendor_sessions.h"

#include "media/media_streams.h"
#include "nv_core/logging.h"
#include "nv_core/net/url_credentials.h"
#include "nv_core/text/text.h"

namespace kep {

namespace {

// Stands in for a camera that rests: every operation fails at once, and nothing reaches the camera.
class RestingClient : public VendorControlClient {
 public:
  RestingClient() : VendorControlClient("") {}
  static VendorControlRefused refusal() {
    return VendorControlRefused("resting", "the camera refused the sign-in moments ago and is left alone");
  }
  boost::asio::awaitable<std::optional<SpotlightState>> readSpotlight() override {
    throw refusal();
    co_return std::nullopt;
  }
  boost::asio::awaitable<void> setSpotlight(bool) override {
    throw refusal();
    co_return;
  }
  boost::asio::awaitable<std::optional<MicrophoneState>> readMicrophone() override {
    throw refusal();
    co_return std::nullopt;
  }
  boost::asio::awaitable<void> setMicrophone(bool) override {
    throw refusal();
    co_return;
  }
  boost::asio::awaitable<std::optional<OsdNameState>> readOsdName() override {
    throw refusal();
    co_return std::nullopt;
  }
  boost::asio::awaitable<void> writeOsdName(std::string, std::optional<nv::OsdCorner>) override {
    throw refusal();
    co_return;
  }
};

// Lends the held client: failures are booked with the sessions and passed on; close leaves the held client open.
class BorrowedClient : public VendorControlClient {
 public:
  BorrowedClient(VendorSessions& sessions, nv::Camera camera, VendorAccount account, VendorClientPtr client)
      : VendorControlClient(client->host()),
        sessions_(sessions),
        camera_(std::move(camera)),
        account_(std::move(account)),
        client_(std::move(client)) {}

  boost::asio::awaitable<std::optional<SpotlightState>> readSpotlight() override {
    auto call = [](VendorControlClient& c) { return c.readSpotlight(); };
    co_return co_await run<std::optional<SpotlightState>>(call);
  }
  boost::asio::awaitable<void> setSpotlight(bool on) override {
    auto call = [on](VendorControlClient& c) { return c.setSpotlight(on); };
    co_await runVoid(call);
  }
  boost::asio::awaitable<std::optional<MicrophoneState>> readMicrophone() override {
    auto call = [](VendorControlClient& c) { return c.readMicrophone(); };
    co_return co_await run<std::optional<MicrophoneState>>(call);
  }
  boost::asio::awaitable<void> setMicrophone(bool on) override {
    auto call = [on](VendorControlClient& c) { return c.setMicrophone(on); };
    co_await runVoid(call);
  }
  boost::asio::awaitable<std::optional<OsdNameState>> readOsdName() override {
    auto call = [](VendorControlClient& c) { return c.readOsdName(); };
    co_return co_await run<std::optional<OsdNameState>>(call);
  }
  boost::asio::awaitable<void> writeOsdName(std::string text, std::optional<nv::OsdCorner> corner) override {
    auto call = [&text, corner](VendorControlClient& c) { return c.writeOsdName(text, corner); };
    co_await runVoid(call);
  }

 private:
  template <typename T, typename F>
  boost::asio::awaitable<T> run(F& call) {
    std::optional<T> out;
    std::exception_ptr failed;
    try {
      out = co_await call(*client_);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      sessions_.onFailure(camera_, account_, client_, failed);
      std::rethrow_exception(failed);
    }
    co_return std::move(*out);
  }
  template <typename F>
  boost::asio::awaitable<void> runVoid(F& call) {
    std::exception_ptr failed;
    try {
      co_await call(*client_);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      sessions_.onFailure(camera_, account_, client_, failed);
      std::rethrow_exception(failed);
    }
  }

  VendorSessions& sessions_;
  nv::Camera camera_;
  VendorAccount account_;
  VendorClientPtr client_;
};

}  // namespace

std::optional<VendorAccount> onvifCredentialsFor(const nv::Camera& camera) {
  const auto streams = cameraMediaStreams(camera);
  if (streams.empty()) return std::nullopt;
  auto [user, password] = nv::splitUserInfo(streams.front().url);
  if (user.empty()) return std::nullopt;
  return VendorAccount{camera.onvifAddress(), std::move(password), std::move(user)};
}

std::string vendorErrorWords(std::string_view text, std::string_view password) {
  std::string out = nv::redactSecrets(text);
  if (!password.empty()) out = nv::text::replaceAll(std::move(out), password, "***");
  const auto nl = out.find_first_of("\r\n");
  if (nl != std::string::npos) out.resize(nl);
  return std::string(nv::text::trim(out));
}

std::string vendorErrorWords(const std::exception_ptr& failure, std::string_view password) {
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "an unknown failure";
  }
  return vendorErrorWords(text, password);
}

VendorClientPtr cameraVendorClient(boost::asio::any_io_executor executor, const nv::Camera& camera,
                                   const std::string& username, const std::string& password) {
  VendorClientArgs args;
  if (camera.profile) args.controlApi = camera.profile->controlApi;
  args.host = camera.ip;
  args.manufacturer = camera.profile && camera.profile->brand ? camera.profile->brand : camera.manufacturer;
  args.model = camera.model;
  args.password = password;
  args.username = username;
  return vendorClientFor(std::move(executor), args);
}

VendorSessions::VendorSessions(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {
  makeClient = [this](const nv::Camera& camera, const std::string& username, const std::string& password) {
    return cameraVendorClient(executor_, camera, username, password);
  };
}

VendorSessions::~VendorSessions() = default;

VendorSessions::AccountKey VendorSessions::accountKey(const nv::Camera& camera, const VendorAccount& account) {
  AccountKey key;
  key.ip = camera.ip;
  key.username = account.username;
  key.password = account.password;
  key.brand = camera.profile && camera.profile->brand ? camera.profile->brand : camera.manufacturer;
  key.model = camera.model;
  if (camera.profile) key.controlApi = camera.profile->controlApi;
  return key;
}

VendorClientPtr VendorSessions::clientFor(const nv::Camera& camera, const VendorAccount& account) {
  const AccountKey key = accountKey(camera, account);
  const std::string& cameraKey = camera.id();
  if (auto it = held_.find(cameraKey);
      it != held_.end() && it->second.key == key && now() - it->second.since < reuseWindow) {
    return it->second.client;
  }
  dropHeld(cameraKey);
  VendorClientPtr client = makeClient ? makeClient(camera, account.username, account.password) : nullptr;
  if (!client) return nullptr;
  held_[cameraKey] = Held{key, client, now()};
  return client;
}

std::optional<std::chrono::microseconds> VendorSessions::restingFor(const nv::Camera& camera,
                                                                    const VendorAccount& account) {
  auto it = rests_.find(camera.id());
  if (it == rests_.end()) return std::nullopt;
  const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(it->second.until - now());
  if (it->second.key == accountKey(camera, account) && remaining.count() > 0) return remaining;
  rests_.erase(it);
  return std::nullopt;
}

VendorClientPtr VendorSessions::borrow(const nv::Camera& camera, const std::string& username,
                                       const std::string& password) {
  VendorAccount account{camera.onvifAddress(), password, username};
  if (restingFor(camera, account)) return std::make_shared<RestingClient>();
  VendorClientPtr client = clientFor(camera, account);
  if (!client) return nullptr;
  return std::make_shared<BorrowedClient>(*this, camera, std::move(account), std::move(client));
}

bool VendorSessions::onFailure(const nv::Camera& camera, const VendorAccount& account, const VendorClientPtr& client,
                               const std::exception_ptr& failure) {
  bool refusedSignIn = false, ended = false, plainRefusal = false;
  std::optional<std::chrono::seconds> lockedFor;
  try {
    std::rethrow_exception(failure);
  } catch (const VendorControlRefused& r) {
    refusedSignIn = r.signInRefused() || r.code() == 401;
    ended = r.sessionEnded();
    plainRefusal = r.code() && !refusedSignIn && !ended;
    lockedFor = r.lockedFor();
  } catch (...) {
  }
  if (plainRefusal) return false;
  dropHeld(camera.id(), client.get());
  if (ended) nv::coreLog("vendor " + camera.name + ": the camera ended the session; the next request signs in afresh");
  if (!refusedSignIn) return false;
  const std::chrono::milliseconds restFor = lockedFor ? std::chrono::milliseconds(*lockedFor) : rest;
  rests_[camera.id()] = Rest{accountKey(camera, account), now() + restFor};
  nv::coreLog("vendor " + camera.name + ": the camera refused the sign-in; not signing in again for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(restFor).count()) +
              " s, or until its account changes");
  return true;
}

void VendorSessions::dropHeld(const std::string& cameraKey, const VendorControlClient* client) {
  auto it = held_.find(cameraKey);
  if (it == held_.end()) return;
  if (client && it->second.client.get() != client) return;
  VendorClientPtr dropped = std::move(it->second.client);
  held_.erase(it);
  dropped->close();
}

void VendorSessions::forget(const std::string& cameraKey) {
  dropHeld(cameraKey);
  rests_.erase(cameraKey);
}

void VendorSessions::closeAll() {
  auto held = std::move(held_);
  held_.clear();
  rests_.clear();
  for (auto& [key, h] : held) h.client->close();
}

}  // namespace kep
