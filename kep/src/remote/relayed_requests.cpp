#include "nv_core/pair/base64.h"
#include "nv_core/text/text.h"
#include "remote/remote_service.h"

namespace kep {

namespace asio = boost::asio;

namespace {

std::string cut(std::string s, std::size_t max) {
  if (s.size() > max) {
    s.resize(max);
    s += "...";
  }
  return s;
}

}  // namespace

void RemoteService::logViewingOffRefusal(std::string_view method, std::string_view path) {
  const std::string m = cut(blankControls(method), 10);
  const std::string p = cut(blankControls(path.substr(0, path.find('?'))), 96);
  pace_.log("off:" + m + " " + p, "remote: viewing away is off; refused " + m + " " + p + " through the relay");
}

asio::awaitable<RelayJson> RemoteService::serveRelayed(nlohmann::json frame, std::string connection, Context context) {
  co_return RelayJson::parse(co_await serveRelayedText(std::move(frame), std::move(connection), std::move(context)));
}

asio::awaitable<std::string> RemoteService::serveRelayedText(nlohmann::json frame, std::string connection,
                                                             Context context) {
  nlohmann::json id;
  if (frame.is_object() && frame.contains("id")) id = frame["id"];
  if (!frame.is_object() || frame.value("t", nlohmann::json()) != "req" || !frame.contains("method") ||
      !frame["method"].is_string() || !frame.contains("path") || !frame["path"].is_string())
    co_return relayFrameDump(relayEmptyAnswer(id));
  if (!handler_) co_return relayFrameDump(relayAnswer(id, 503, RelayJson::object(), ""));
  const std::string method = frame["method"].get<std::string>();
  const std::string path = frame["path"].get<std::string>();
  const nlohmann::json headersJson = frame.value("headers", nlohmann::json());
  const nlohmann::json bodyJson = frame.value("body", nlohmann::json());
  if ((!headersJson.is_null() && !headersJson.is_object()) || (!bodyJson.is_null() && !bodyJson.is_string()))
    co_return relayFrameDump(relayEmptyAnswer(id));
  std::vector<std::pair<std::string, std::string>> headers;
  if (headersJson.is_object())
    for (auto it = headersJson.begin(); it != headersJson.end(); ++it)
      headers.emplace_back(nv::text::lower(it.key()), it->is_string() ? it->get<std::string>() : it->dump());

  const bool off = !isOn(RemoteSwitch::enabled);
  const bool switchRequest = isRemoteSwitchRequest(method, path);
  std::optional<RelayOffAsk> ask;
  std::string key;
  if (off) {
    ask = classifyRelayOffAsk(method, path, bodyJson);
    if (!ask) {
      logViewingOffRefusal(method, path);
      co_return relayFrameDump(relayOffRefusal(id));
    }
    if (*ask != RelayOffAsk::status) {
      key = relayBearerKey(headers);
      if (auto reason = limiter_.check(key)) {
        pace_.log("held:" + key, "remote: switch not changed, " +
                                     std::string(*ask == RelayOffAsk::turnOn ? "on" : "from anywhere off") +
                                     " refused through the relay before the sign-in was judged: " + *reason);
        RelayJson extra = RelayJson::object();
        extra["reason"] = "tooManyAttempts";
        extra["retryAfter"] = std::chrono::duration_cast<std::chrono::seconds>(limiter_.retryAfter(key)).count();
        co_return relayFrameDump(relayOffRefusal(id, 429, extra));
      }
    }
    if (*ask == RelayOffAsk::turnOn && turnedOnBefore(connection)) {
      pace_.log("replay",
                "remote: switch not changed, on refused through the relay: the session asking already turned it on "
                "once, so this is a recording played back");
      co_return relayFrameDump(relayOffRefusal(id));
    }
  } else if (!relayAllows(method, path)) {
    co_return relayFrameDump(relayErrorAnswer(id, 403,
                                              "not through the relay: the Hub is not exposed; watching and everyday "
                                              "actions pass, and the rest waits for home"));
  }

  std::string body;
  if (bodyJson.is_string() && !bodyJson.get_ref<const std::string&>().empty()) {
    auto decoded = nv::decodeBase64(bodyJson.get_ref<const std::string&>());
    if (!decoded) co_return relayFrameDump(relayEmptyAnswer(id));
    body = std::move(*decoded);
  }
  RelayedRequest request;
  request.method = method;
  request.path = path;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.context = std::move(context);
  RelayedAnswer answer = co_await handler_(std::move(request));
  if (!answer.response) {
    if (answer.status == 500) co_return relayFrameDump(relayAnswer(id, 500, RelayJson::object(), answer.text));
    co_return relayFrameDump(relayErrorAnswer(id, answer.status, answer.text));
  }
  if (answer.beforePipeline) {
    RelayJson h = RelayJson::object();
    for (const auto& [name, value] : answer.response->headers) h[name] = value;
    co_return relayFrameDump(relayAnswer(id, answer.response->status, h, answer.response->body));
  }
  const int status = answer.response->status;
  if (ask == RelayOffAsk::turnOn || ask == RelayOffAsk::anywhereOff) limiter_.record(key, status != 401);
  if (ask == RelayOffAsk::turnOn && status == 200 && isOn(RemoteSwitch::enabled)) rememberTurnOn(connection);
  if ((ask == RelayOffAsk::anywhereOff && status == 401) || (ask == RelayOffAsk::status && status != 200))
    co_return relayFrameDump(relayOffRefusal(id));
  if (isOn(RemoteSwitch::enabled) || switchRequest || ask) {
    ++served_;
    RelayJson h = RelayJson::object();
    for (const auto& [name, value] : answer.response->headers)
      if (nv::text::lower(name) != "content-length") h[name] = value;
    co_return relayAnswerText(id, status, h, answer.response->body);
  }
  co_return relayFrameDump(relayOffRefusal(id));
}

}  // namespace kep
