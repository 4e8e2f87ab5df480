#pragma once

// The five maker clients. Each holds the protocol mechanics; the door's profile (from the camera database) holds
// the vocabulary that differs between firmware families.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <optional>
#include <variant>
#include <string>

#include "vendor/vendor_client.h"

namespace kep {

// Reolink's JSON commands: Login with a session token (or credentials in the query where the profile allows
// it), Logout on close.
class ReolinkControlClient : public VendorControlClient {
 public:
  ReolinkControlClient(boost::asio::any_io_executor executor, std::string host, std::optional<std::string> username,
                       std::optional<std::string> password, int channel, VendorPost post, nlohmann::json profile);

  boost::asio::awaitable<std::optional<SpotlightState>> readSpotlight() override;
  boost::asio::awaitable<void> setSpotlight(bool on) override;
  boost::asio::awaitable<std::optional<MicrophoneState>> readMicrophone() override;
  boost::asio::awaitable<void> setMicrophone(bool on) override;
  boost::asio::awaitable<std::optional<OsdNameState>> readOsdName() override;
  boost::asio::awaitable<void> writeOsdName(std::string text, std::optional<nv::OsdCorner> corner) override;
  void close() override;

  boost::asio::awaitable<std::optional<VendorDeviceInfo>> readDeviceInfo();

  struct Call {
    std::uint64_t generation = 0;
    bool afterWrite = false;
  };

 private:
  struct OsdPair {
    std::optional<nlohmann::ordered_json> factory;
    nlohmann::ordered_json now;
  };
  Call begin() const { return Call{generation_, false}; }
  boost::asio::awaitable<void> signIn(Call& call, const std::string& name);
  boost::asio::awaitable<nlohmann::ordered_json> command(std::string name, nlohmann::ordered_json list, Call& call);
  boost::asio::awaitable<nlohmann::ordered_json> commandEntry(std::string name, nlohmann::ordered_json list,
                                                              Call& call);
  boost::asio::awaitable<nlohmann::ordered_json> post(std::string path, std::string name,
                                                      const nlohmann::ordered_json& list,
                                                      std::optional<std::string> endpointOverride = std::nullopt);
  boost::asio::awaitable<nlohmann::ordered_json> postValue(std::string path, std::string name,
                                                           const nlohmann::ordered_json& list,
                                                           std::optional<std::string> endpointOverride = std::nullopt);
  std::string commandUrl(const std::string& name, const std::string& path) const;
  VendorControlRefused refusalFor(const std::string& name, const std::string& message, std::optional<int> code);
  bool isLockedAnswer(const std::string& message) const;
  boost::asio::awaitable<void> logoutIfMapped(std::string path, std::string token);
  boost::asio::awaitable<void> logout(std::string path, std::string token);
  boost::asio::awaitable<std::optional<SpotlightState>> readSpotlightOn(Call& call);
  boost::asio::awaitable<std::optional<nlohmann::ordered_json>> readEncoder(Call& call);
  boost::asio::awaitable<std::optional<OsdPair>> readOsd(Call& call);
  boost::asio::awaitable<std::optional<std::string>> deviceNameLabel(
      const std::optional<nlohmann::ordered_json>& factory, Call& call);
  boost::asio::awaitable<std::optional<std::string>> readDeviceName(Call& call);
  boost::asio::awaitable<std::optional<VendorDeviceInfo>> readDeviceInfoOn(Call& call);

  boost::asio::any_io_executor executor_;
  std::optional<std::string> username_, password_;
  int channel_;
  VendorPost post_;
  nlohmann::json profile_;
  std::optional<std::string> endpoint_;
  std::optional<std::string> token_;
  bool queryCredentials_ = false;
  std::uint64_t generation_ = 0;
};

// A JSON value with every whole-text "[KEY]" of the table replaced by its value, keeping the value's type.
nlohmann::ordered_json fillJsonTemplate(const nlohmann::ordered_json& value,
                                        const std::vector<std::pair<std::string, nlohmann::ordered_json>>& values);
// The refusal means the camera lacks the feature ("ability", "not support").
bool looksUnsupported(const VendorControlRefused& refusal);

// Dahua's CGI: GET with a query, key=value answers, the camera's own lock time read from a refusal.
class DahuaControlClient : public VendorControlClient {
 public:
  DahuaControlClient(std::string host, int channel, VendorHttp exchange, nlohmann::json profile);

  boost::asio::awaitable<std::optional<SpotlightState>> readSpotlight() override;
  boost::asio::awaitable<void> setSpotlight(bool on) override;
  boost::asio::awaitable<std::optional<MicrophoneState>> readMicrophone() override;
  boost::asio::awaitable<void> setMicrophone(bool on) override;

 private:
  std::string endpoint(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& values = {}) const;
  boost::asio::awaitable<VendorResponse> get(const std::string& path);
  [[noreturn]] void refuseWithLockout(const std::string& what, const VendorResponse& answer);
  boost::asio::awaitable<bool> coaxialLampAnswers();
  std::string audioField(const std::string& format) const;
  std::vector<std::string> audioFormats() const;
  boost::asio::awaitable<std::optional<int>> audioInputCount();

  int channel_;
  VendorHttp exchange_;
  nlohmann::json profile_;
  std::optional<int> lightProfile_, lightIndex_;
  bool coaxial_ = false;
};

// Lines of key=value text; a later equal key replaces the earlier value in its place.
std::vector<std::pair<std::string, std::string>> parseKeyValueLines(std::string_view text);

// Hikvision's ISAPI: GET the settings document, PUT it back whole with one element changed.
class HikvisionControlClient : public VendorControlClient {
 public:
  HikvisionControlClient(std::string host, int channel, VendorHttp exchange, nlohmann::json profile);

  boost::asio::awaitable<std::optional<SpotlightState>> readSpotlight() override;
  boost::asio::awaitable<void> setSpotlight(bool on) override;
  boost::asio::awaitable<std::optional<MicrophoneState>> readMicrophone() override;
  boost::asio::awaitable<void> setMicrophone(bool on) override;

 private:
  std::string endpoint(const std::string& name) const;
  boost::asio::awaitable<VendorResponse> get(const std::string& path);
  boost::asio::awaitable<std::optional<VendorResponse>> read(std::string what, std::string path);
  // True, or the identity path's status when it is neither 2xx, 401, 403 nor 404 (404: false).
  boost::asio::awaitable<std::variant<bool, int>> confirmIsapi();
  boost::asio::awaitable<std::string> onMode();

  int channel_;
  VendorHttp exchange_;
  nlohmann::json profile_;
  bool isapiConfirmed_ = false;
};

// The first member object's boolean `enabled`, else the top object's; a text that is not JSON throws.
std::optional<bool> findAudioEnabled(std::string_view text);

// Axis VAPIX: the light control service (JSON by POST) and the parameter service.
class AxisControlClient : public VendorControlClient {
 public:
  AxisControlClient(std::string host, VendorHttp exchange, nlohmann::json profile);

  boost::asio::awaitable<std::optional<SpotlightState>> readSpotlight() override;
  boost::asio::awaitable<void> setSpotlight(bool on) override;
  boost::asio::awaitable<std::optional<MicrophoneState>> readMicrophone() override;
  boost::asio::awaitable<void> setMicrophone(bool on) override;

 private:
  std::string url(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query) const;
  std::string endpoint(const std::string& name) const;
  std::string lightMethod(const std::string& name) const;
  boost::asio::awaitable<std::optional<nlohmann::ordered_json>> lightControl(const nlohmann::ordered_json& request);

  VendorHttp exchange_;
  nlohmann::json profile_;
  std::optional<std::string> lightId_;
};

// Foscam's CGI proxy: one path, the command and the account in the query, an XML result code.
class FoscamControlClient : public VendorControlClient {
 public:
  FoscamControlClient(std::string host, std::optional<std::string> username, std::optional<std::string> password,
                      VendorHttp exchange, nlohmann::json profile);

  boost::asio::awaitable<std::optional<SpotlightState>> readSpotlight() override;
  boost::asio::awaitable<void> setSpotlight(bool on) override;
  boost::asio::awaitable<std::optional<MicrophoneState>> readMicrophone() override;
  boost::asio::awaitable<void> setMicrophone(bool on) override;

 private:
  std::string commandUrl(const std::string& command) const;
  std::string commandFor(const std::string& key) const;
  boost::asio::awaitable<std::string> call(const std::string& command);

  std::optional<std::string> username_, password_;
  VendorHttp exchange_;
  nlohmann::json profile_;
};

// The text of the first <name>...</name> element (no markup inside), or none.
std::optional<std::string> xmlElementText(std::string_view text, std::string_view name);

// Query parameters encoded as form fields (a blank as "+", reserved characters percent-encoded).
std::string formQuery(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace kep
