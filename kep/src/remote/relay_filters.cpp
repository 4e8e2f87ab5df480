#include "remote/relay_filters.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "nv_core/hub/relay_session.h"
#include "nv_core/pair/base64.h"
#include "nv_core/text/text.h"
#include "remote/relay_frames.h"
#include "state/device_repository.h"

namespace kep {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPerDeviceLimit = 5;
constexpr std::size_t kUnknownLimit = 20;
constexpr auto kWindow = 600s;
constexpr std::size_t kMaxKeys = 512;

constexpr std::array<std::string_view, 9> kGetPrefixes = {"/api/v1/system/health",
                                                          "/api/v1/system/remote/status",
                                                          "/api/v1/live",
                                                          "/api/v1/cameras",
                                                          "/api/v1/walls",
                                                          "/api/v1/recordings",
                                                          "/api/v1/events",
                                                          "/api/v1/sync",
                                                          "/api/v1/ws"};

// One path segment of a write pattern: a literal, or "[^/]+".
struct WriteRule {
  std::string_view method;
  std::array<std::string_view, 6> segments;  // after "/api/v1/"; "*" is one non-empty segment; "" ends it
  bool optionalTrailingSlash = false;
};

constexpr std::array<WriteRule, 14> kWrites = {{
    {"POST", {"cameras", "*", "ptz"}},
    {"PUT", {"cameras", "*", "light"}},
    {"PUT", {"cameras", "*", "spotlight"}},
    {"PUT", {"cameras", "*", "microphone"}},
    {"PUT", {"cameras", "*", "osd"}},
    {"DELETE", {"cameras", "*", "osd"}},
    {"POST", {"cameras", "*", "reboot"}},
    {"PATCH", {"cameras", "*"}},
    {"PUT", {"sync"}},
    {"POST", {"clips"}, true},
    {"PATCH", {"events", "*"}},
    {"PUT", {"system", "remote"}},
    {"PUT", {"system", "remote", "anywhere"}},
    {"POST", {"pair", "renew"}},
}};

std::vector<std::string_view> splitSegments(std::string_view rest) {
  std::vector<std::string_view> out;
  while (true) {
    auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

bool matchesWrite(const WriteRule& rule, std::string_view path) {
  constexpr std::string_view base = "/api/v1/";
  if (!path.starts_with(base)) return false;
  std::string_view rest = path.substr(base.size());
  if (rule.optionalTrailingSlash && rest.ends_with('/')) rest.remove_suffix(1);
  auto segs = splitSegments(rest);
  std::size_t n = 0;
  while (n < rule.segments.size() && !rule.segments[n].empty()) ++n;
  if (segs.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (rule.segments[i] == "*") {
      if (segs[i].empty()) return false;
    } else if (segs[i] != rule.segments[i]) {
      return false;
    }
  }
  return true;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool isPathChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

std::size_t codePoints(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string blankControls(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  return out;
}

std::string logSafe(std::string_view s, std::size_t max) {
  std::string out = blankControls(s);
  // Cut on a character boundary.
  std::size_t chars = 0, i = 0;
  while (i < out.size()) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) {
      if (chars == max) {
        out.resize(i);
        break;
      }
      ++chars;
    }
    ++i;
  }
  return out;
}

std::optional<std::string> normaliseRelayPath(std::string_view path) {
  std::string_view p = path.substr(0, path.find('?'));
  if (!p.starts_with('/')) return std::nullopt;
  if (p.find("..") != std::string_view::npos || p.find("//") != std::string_view::npos ||
      p.find('\\') != std::string_view::npos)
    return std::nullopt;
  // A URI path: path characters and complete percent escapes only.
  for (std::size_t i = 0; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '%') {
      if (i + 2 >= p.size() || !std::isxdigit(static_cast<unsigned char>(p[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(p[i + 2])))
        return std::nullopt;
      // An encoded dot, in either case.
      if (p[i + 1] == '2' && (p[i + 2] == 'e' || p[i + 2] == 'E')) return std::nullopt;
      i += 2;
    } else if (!isPathChar(c)) {
      return std::nullopt;
    }
  }
  // With ".." gone, removing dot segments changes the path exactly when a segment is ".".
  if (p == "/." || p.find("/./") != std::string_view::npos || p.ends_with("/.")) return std::nullopt;
  return std::string(p);
}

bool relayAllows(std::string_view method, std::string_view path) {
  auto p = normaliseRelayPath(path);
  if (!p) return false;
  const std::string m = upper(method);
  if (m == "GET") {
    return std::any_of(kGetPrefixes.begin(), kGetPrefixes.end(), [&](std::string_view prefix) {
      return *p == prefix || (p->starts_with(prefix) && (*p)[prefix.size()] == '/');
    });
  }
  return std::any_of(kWrites.begin(), kWrites.end(),
                     [&](const WriteRule& r) { return r.method == m && matchesWrite(r, *p); });
}

bool isRemoteSwitchRequest(std::string_view method, std::string_view path) {
  if (upper(method) != "PUT") return false;
  auto p = normaliseRelayPath(path);
  return p && (*p == "/api/v1/system/remote" || *p == "/api/v1/system/remote/anywhere");
}

std::optional<RelayOffAsk> classifyRelayOffAsk(std::string_view method, std::string_view path,
                                               const nlohmann::json& body) {
  const bool noBody = body.is_null() || (body.is_string() && body.get_ref<const std::string&>().empty());
  if (method == "GET" && path == "/api/v1/system/remote/status") {
    if (noBody) return RelayOffAsk::status;
    return std::nullopt;
  }
  std::optional<RelayOffAsk> ask;
  bool expected = false;
  if (method == "PUT" && path == "/api/v1/system/remote")
    ask = RelayOffAsk::turnOn, expected = true;
  else if (method == "PUT" && path == "/api/v1/system/remote/anywhere")
    ask = RelayOffAsk::anywhereOff;
  else
    return std::nullopt;
  if (!body.is_string()) return std::nullopt;
  const auto& text = body.get_ref<const std::string&>();
  if (text.empty() || text.size() > 344) return std::nullopt;
  auto raw = nv::decodeBase64(text);
  if (!raw || !nv::isStrictUtf8(*raw)) return std::nullopt;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.key() != "enabled" && it.key() != "source") return std::nullopt;
  auto enabled = j.find("enabled");
  if (enabled == j.end() || !enabled->is_boolean() || enabled->get<bool>() != expected) return std::nullopt;
  if (auto source = j.find("source"); source != j.end() && !source->is_null()) {
    if (!source->is_string() || codePoints(source->get_ref<const std::string&>()) > 64) return std::nullopt;
  }
  return ask;
}

std::string relayBearerKey(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    std::string n = name;
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n != "authorization") continue;
    std::string_view v = value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!v.starts_with("Bearer ")) return "no token";
    v.remove_prefix(7);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    return tokenHash(v);
  }
  return "no token";
}

RelayJson relayAnswer(const nlohmann::json& id, int status, const RelayJson& headers, std::string_view body) {
  RelayJson j = RelayJson::object();
  j["t"] = "res";
  j["id"] = id;
  j["status"] = status;
  j["headers"] = headers;
  j["body"] = nv::encodeBase64(body);
  return j;
}

std::string relayFrameDump(const RelayJson& frame) {
  return frame.dump(-1, ' ', false, RelayJson::error_handler_t::replace);
}

std::string relayAnswerText(const nlohmann::json& id, int status, const RelayJson& headers, std::string_view body) {
  // The body goes last and base64 holds nothing a JSON string escapes, so its text is written straight after the
  // rest: the library's writer would read an answer's kilobytes once more, a character at a time.
  std::string text = relayFrameDump(relayAnswer(id, status, headers, {}));
  text.reserve(text.size() + (body.size() + 2) / 3 * 4);
  text.resize(text.size() - 2);  // the closing "}
  nv::appendBase64(text, body);
  text += "\"}";
  return text;
}

std::string relayAnswerText(const nlohmann::json& id, int status,
                            std::span<const std::pair<std::string, std::string>> headers, std::string_view body,
                            bool withoutContentLength) {
  auto kept = [&](const std::string& name) {
    return !withoutContentLength || name.size() != 14 || nv::text::lower(name) != "content-length";
  };
  std::size_t room = 64 + (body.size() + 2) / 3 * 4;
  for (const auto& [name, value] : headers) room += name.size() + value.size() + 6;
  std::string text;
  text.reserve(room);
  text += "{\"t\":\"res\",\"id\":";
  // The usual ids, numbers and texts, written here; the library's writer is made afresh for each value it writes.
  if (id.is_number_integer())
    text += id.is_number_unsigned() ? std::to_string(id.get<std::uint64_t>()) : std::to_string(id.get<std::int64_t>());
  else if (id.is_string())
    appendJsonString(text, id.get_ref<const std::string&>());
  else
    text += id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += ",\"status\":";
  text += std::to_string(status);
  text += ",\"headers\":{";
  bool first = true;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    if (!kept(name)) continue;
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = headers[j].first == name;
    if (seen) continue;
    const std::string* last = &value;
    for (std::size_t j = i + 1; j < headers.size(); ++j)
      if (headers[j].first == name) last = &headers[j].second;
    if (!first) text += ',';
    first = false;
    appendJsonString(text, name);
    text += ':';
    appendJsonString(text, *last);
  }
  text += "},\"body\":\"";
  nv::appendBase64(text, body);
  text += "\"}";
  return text;
}

RelayJson relayErrorAnswer(const nlohmann::json& id, int status, std::string_view error) {
  RelayJson body = RelayJson::object();
  body["ok"] = false;
  body["error"] = std::string(error);
  return relayAnswer(id, status, RelayJson{{"content-type", "application/json"}}, body.dump());
}

RelayJson relayOffRefusal(const nlohmann::json& id, int status, const RelayJson& extra) {
  RelayJson body = RelayJson::object();
  body["ok"] = false;
  body["code"] = "NV-KEP-036";
  body["error"] = "Watch away from home is off on this Hub. A paired device can ask to turn it on.";
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return relayAnswer(id, status, RelayJson{{"content-type", "application/json"}}, body.dump());
}

RelayJson relayEmptyAnswer(const nlohmann::json& id) { return relayAnswer(id, 400, RelayJson::object(), ""); }

RelaySwitchLimiter::RelaySwitchLimiter(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<std::string> RelaySwitchLimiter::check(const std::string& key) {
  const auto now = clock_();
  std::vector<Time> recent;
  if (auto it = asks_.find(key); it != asks_.end())
    for (auto t : it->second)
      if (now - t < kWindow) recent.push_back(t);
  while (!unknownAsks_.empty() && now - unknownAsks_.front() >= kWindow) unknownAsks_.pop_front();

  auto store = [&](std::vector<Time> times) {
    if (!asks_.contains(key)) askOrder_.push_back(key);
    asks_[key] = std::move(times);
  };
  if (recent.size() >= kPerDeviceLimit) {
    store(std::move(recent));
    return "too many asks from one device: " + std::to_string(kPerDeviceLimit) + " in 10 minutes";
  }
  const bool known = std::find(known_.begin(), known_.end(), key) != known_.end();
  if (!known && unknownAsks_.size() >= kUnknownLimit) {
    store(std::move(recent));
    return "too many asks from devices this Hub does not know: " + std::to_string(kUnknownLimit) + " in 10 minutes";
  }
  recent.push_back(now);
  store(std::move(recent));
  while (asks_.size() > kMaxKeys && !askOrder_.empty()) {
    asks_.erase(askOrder_.front());
    askOrder_.pop_front();
  }
  return std::nullopt;
}

void RelaySwitchLimiter::record(const std::string& key, bool accepted) {
  if (!accepted) {
    unknownAsks_.push_back(clock_());
    while (unknownAsks_.size() > kMaxKeys) unknownAsks_.pop_front();
    return;
  }
  std::erase(known_, key);
  known_.push_back(key);
  while (known_.size() > kMaxKeys) known_.pop_front();
}

std::chrono::steady_clock::duration RelaySwitchLimiter::retryAfter(const std::string& key) const {
  auto it = asks_.find(key);
  if (it == asks_.end() || it->second.empty()) return kWindow;
  const auto age = clock_() - it->second.front();
  return std::max<std::chrono::steady_clock::duration>(kWindow - age, std::chrono::steady_clock::duration::zero());
}

}  // namespace kep
