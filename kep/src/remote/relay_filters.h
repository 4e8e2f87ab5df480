#pragma once
// What may pass through the relay. While viewing away from home is on, the reads of a short list of areas and
// a few named writes pass; while it is off only the remote status, turning viewing on and turning "on from
// anywhere" off pass, and the two switch asks are rate-limited per device before their sign-in is judged.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kep {

using RelayJson = nlohmann::ordered_json;

enum class RelayOffAsk { status, turnOn, anywhereOff };

// The path before its query when it is a plain absolute path (no "..", "//", backslash, encoded dot or "."
// segment, only characters a URI path may hold); none otherwise.
std::optional<std::string> normaliseRelayPath(std::string_view path);
bool relayAllows(std::string_view method, std::string_view path);
bool isRemoteSwitchRequest(std::string_view method, std::string_view path);
std::optional<RelayOffAsk> classifyRelayOffAsk(std::string_view method, std::string_view path,
                                               const nlohmann::json& body);
// The token hash of the bearer token, or "no token".
std::string relayBearerKey(const std::vector<std::pair<std::string, std::string>>& headers);

// {"t":"res", id, status, headers, body: base64 of body}.
RelayJson relayAnswer(const nlohmann::json& id, int status, const RelayJson& headers, std::string_view body);
// A frame's text as it goes out: invalid UTF-8 replaced.
std::string relayFrameDump(const RelayJson& frame);
// relayFrameDump(relayAnswer(...)), byte for byte, without the body passing through the JSON writer.
std::string relayAnswerText(const nlohmann::json& id, int status, const RelayJson& headers, std::string_view body);
// The same with the headers as names and values, as the object built of them would be written (a name given
// twice keeps its first place and its last value), and `content-length` (in any case) left out when asked.
std::string relayAnswerText(const nlohmann::json& id, int status,
                            std::span<const std::pair<std::string, std::string>> headers, std::string_view body,
                            bool withoutContentLength);
RelayJson relayOffRefusal(const nlohmann::json& id, int status = 403, const RelayJson& extra = RelayJson::object());
RelayJson relayEmptyAnswer(const nlohmann::json& id);
// A JSON answer frame {ok:false, error} with the content type set.
RelayJson relayErrorAnswer(const nlohmann::json& id, int status, std::string_view error);

class RelaySwitchLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RelaySwitchLimiter(Clock clock = {});

  // None when the ask may go on (it is stamped), else the reason.
  std::optional<std::string> check(const std::string& key);
  void record(const std::string& key, bool accepted);
  std::chrono::steady_clock::duration retryAfter(const std::string& key) const;

 private:
  using Time = std::chrono::steady_clock::time_point;
  Clock clock_;
  std::map<std::string, std::vector<Time>, std::less<>> asks_;
  std::deque<std::string> askOrder_;  // keys of asks_, oldest first
  std::deque<std::string> known_;     // oldest first
  std::deque<Time> unknownAsks_;
};

// Control characters (0-31 and 127) replaced by blanks.
std::string blankControls(std::string_view s);
// Control characters replaced by blanks and the text cut to `max` characters, for a log line.
std::string logSafe(std::string_view s, std::size_t max = 200);

}  // namespace kep
