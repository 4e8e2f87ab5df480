#pragma once

// One maker-interface client per camera, lent to every request for up to 600 s so that requests in quick
// succession share one sign-in, and a rest after a refused sign-in: for 300 s (or as long as the camera said it
// locks sign-ins) no request signs in to that camera again with the same account. Both tables live in memory
// only and run on the monotonic clock.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "nv_core/models/camera.h"
#include "vendor/vendor_client.h"

namespace kep {

// The account the hub uses for a camera, ONVIF and maker interface alike.
struct VendorAccount {
  std::string host;  // Camera.onvifAddress
  std::string password;
  std::string username;
  bool operator==(const VendorAccount&) const = default;
};

// From the user information of the camera's first media stream; none without streams or without a user name.
std::optional<VendorAccount> onvifCredentialsFor(const nv::Camera& camera);

// The one-line text of a failure for replies and logs: secrets redacted, the password replaced by "***", cut at
// the first line break and trimmed.
std::string vendorErrorWords(std::string_view text, std::string_view password);
std::string vendorErrorWords(const std::exception_ptr& failure, std::string_view password);

// A new client from the factory for the camera's door, its address, maker and model; none when the door names no
// interface the hub speaks.
VendorClientPtr cameraVendorClient(boost::asio::any_io_executor executor, const nv::Camera& camera,
                                   const std::string& username, const std::string& password);

class VendorSessions {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using ClientMaker =
      std::function<VendorClientPtr(const nv::Camera&, const std::string& username, const std::string& password)>;

  explicit VendorSessions(boost::asio::any_io_executor executor);
  ~VendorSessions();
  VendorSessions(const VendorSessions&) = delete;
  VendorSessions& operator=(const VendorSessions&) = delete;

  // A resting stand-in while the camera rests for this account (every operation fails at once with the resting
  // refusal), none without a maker interface, else a lender around the held client whose close leaves the held
  // client open. For the on-screen name control.
  VendorClientPtr borrow(const nv::Camera& camera, const std::string& username, const std::string& password);
  // The held client for the camera and account, made or replaced as needed; never waits.
  VendorClientPtr clientFor(const nv::Camera& camera, const VendorAccount& account);
  std::optional<std::chrono::microseconds> restingFor(const nv::Camera& camera, const VendorAccount& account);
  // True when the failure was a refused sign-in and a rest began.
  bool onFailure(const nv::Camera& camera, const VendorAccount& account, const VendorClientPtr& client,
                 const std::exception_ptr& failure);
  // With a client, only when the held one is that very client. The dropped client is closed without waiting.
  void dropHeld(const std::string& cameraKey, const VendorControlClient* client = nullptr);
  void forget(const std::string& cameraKey);  // the camera was removed
  void closeAll();                            // the hub stops

  // Seams: the client maker (cameraVendorClient by default), the clock (monotonic) and the windows.
  ClientMaker makeClient;
  std::function<TimePoint()> clock;
  std::chrono::milliseconds reuseWindow{std::chrono::seconds(600)};
  std::chrono::milliseconds rest{std::chrono::seconds(300)};

  // The account key: all six equal means the same account.
  struct AccountKey {
    std::string ip, username, password;
    std::optional<std::string> brand, model, controlApi;
    bool operator==(const AccountKey&) const = default;
  };
  static AccountKey accountKey(const nv::Camera& camera, const VendorAccount& account);

  std::size_t heldCount() const { return held_.size(); }

 private:
  struct Held {
    AccountKey key;
    VendorClientPtr client;
    TimePoint since;
  };
  struct Rest {
    AccountKey key;
    TimePoint until;
  };
  TimePoint now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

  boost::asio::any_io_executor executor_;
  std::map<std::string, Held> held_;
  std::map<std::string, Rest> rests_;
};

}  // namespace kep
