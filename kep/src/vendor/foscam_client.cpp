/*
 * Controls the white light of a Foscam camera through one CGI address that takes the command and
 * the credentials as query parameters. Commands and field names come from a JSON profile:
 * commandFor looks up the command, and call sends it and checks both the HTTP status and the
 * result element of the XML reply. Reading the light turns a refusal into an empty result, while
 * switching it passes the refusal on. The microphone can be neither read nor switched here.
 */
#include "nv_core/text/text.h"
#include "vendor/vendor_clients.h"

namespace kep {

namespace asio = boost::asio;

// Finds the first plain <name>text</name>. An element that contains further markup is passed over,
// and the text is returned raw, without decoding entities. "<result>0</result>" gives "0", and an
// empty element gives an empty string, not nullopt.
std::optional<std::string> xmlElementText(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">", close = "</" + std::string(name) + ">";
  for (std::size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
    const std::size_t start = at + open.size();
    const std::size_t end = text.find('<', start);
    // With no '<' left there can be no closing tag, and no later element either.
    if (end == std::string_view::npos) return std::nullopt;
    if (text.substr(end, close.size()) == close) return std::string(text.substr(start, end - start));
  }
  return std::nullopt;
}

FoscamControlClient::FoscamControlClient(std::string host, std::optional<std::string> username,
                                         std::optional<std::string> password, VendorHttp exchange,
                                         nlohmann::json profile)
    : VendorControlClient(std::move(host)),
      username_(std::move(username)),
      password_(std::move(password)),
      exchange_(std::move(exchange)),
      profile_(std::move(profile)) {}

// Absent credentials are sent as empty parameters, not left out.
std::string FoscamControlClient::commandUrl(const std::string& command) const {
  const std::string path = profile::text(profile_, "endpoint").value_or("/cgi-bin/CGIProxy.fcgi");
  return urlFor(path) + "?" +
         formQuery({{"cmd", command}, {"usr", username_.value_or("")}, {"pwd", password_.value_or("")}});
}

std::string FoscamControlClient::commandFor(const std::string& key) const {
  const auto command = profile::text(profile_, "commands." + key);
  if (!command) throw VendorControlRefused(key, profileGapMessage(key, "command"));
  return *command;
}

// Returns the body only for a 2xx status whose result element is "0" or absent. A failed command
// can arrive with HTTP 200, so the status alone does not show success.
asio::awaitable<std::string> FoscamControlClient::call(const std::string& command) {
  VendorRequest r;
  r.url = commandUrl(command);
  const VendorResponse answer = co_await exchange_(r);
  VendorRefusalDetails d;
  if (answer.status >= 200 && answer.status <= 299) {
    const auto result = xmlElementText(answer.body, "result");
    if (result && *result != "0") {
      try {
        std::size_t used = 0;
        const int n = std::stoi(*result, &used);
        // The code is set only if the whole text is a number: "-3" gives -3, but for "3x"
        // std::stoi stops after one of two characters and the code stays unset.
        if (used == result->size()) d.code = n;
      } catch (const std::exception&) {
      }
      throw VendorControlRefused(command, "result " + *result, d);
    }
    co_return answer.body;
  }
  d.code = answer.status;
  throw VendorControlRefused(command,
                             answer.status == 401 || answer.status == 403 ? "the sign-in was refused"
                                                                          : "HTTP " + std::to_string(answer.status),
                             d);
}

asio::awaitable<std::optional<SpotlightState>> FoscamControlClient::readSpotlight() {
  std::optional<std::string> body;
  // A command missing from the profile and a refusal by the camera both end as nullopt. Other
  // exceptions pass through.
  try {
    const std::string command = commandFor("device_state");
    body = co_await call(command);
  } catch (const VendorControlRefused&) {
    body.reset();
  }
  if (!body) co_return std::nullopt;
  SpotlightState s;
  for (const auto& field : profile::texts(profile_, "spotlight_state_fields").value_or(std::vector<std::string>{})) {
    if (const auto v = xmlElementText(*body, field)) {
      // The first listed field present in the reply decides, and any text but "0" means on. If
      // none is present, the default state is returned.
      s.on = *v != "0";
      break;
    }
  }
  co_return s;
}

asio::awaitable<void> FoscamControlClient::setSpotlight(bool on) {
  const std::string command = commandFor(on ? "spotlight_on" : "spotlight_off");
  co_await call(command);
}

asio::awaitable<std::optional<MicrophoneState>> FoscamControlClient::readMicrophone() { co_return std::nullopt; }

asio::awaitable<void> FoscamControlClient::setMicrophone(bool) {
  throw VendorControlRefused("microphone",
                             "Foscam publishes no microphone capture command; its volume commands control the speaker");
  // Makes this function a coroutine, so the refusal is thrown when the caller awaits it, not when
  // it is called.
  co_return;
}

}  // namespace kep
