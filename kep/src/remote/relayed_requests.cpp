#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/auth.h"
#include "api/capped_body.h"
#include "api/kep_error.h"
#include "footage/footage_io.h"
#include "nv_core/net/url_credentials.h"
#include "nv_core/pair/base64.h"
#include "remote/remote_service.h"

namespace kep {

namespace asio = boost::asio;

// What the pipeline answered, read whole; `status` and `text` say why when there is no response.
struct RemoteService::Answer {
  std::optional<Response> response;
  int status = 0;
  std::string text;
};

namespace {

// A name reserved for names that never resolve: the replayed request's URI host.
constexpr std::string_view kPlaceholderHost = "relay.invalid";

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

asio::awaitable<RemoteService::Answer> RemoteService::runHandler(std::shared_ptr<Request> request) {
  struct State {
    explicit State(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    std::optional<Response> response;
    std::optional<std::string> failure;
    bool done = false;
  };
  auto state = std::make_shared<State>(io_);
  state->timer.expires_after(options_.answerLimit);
  asio::co_spawn(
      io_,
      [handler = handler_, request, state]() -> asio::awaitable<void> {
        try {
          state->response = co_await handler(*request);
        } catch (const std::exception& e) {
          state->failure = e.what();
        }
        state->done = true;
        state->timer.cancel();
      },
      asio::detached);
  if (!state->done) {
    boost::system::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  Answer a;
  if (!state->done) {
    a.status = 502;
    a.text = "the hub did not answer this request within " + std::to_string(options_.answerLimit.count()) + " s";
    co_return a;
  }
  if (state->failure) {
    a.status = 500;
    a.text = nv::redactSecrets(*state->failure);
    co_return a;
  }
  Response& r = *state->response;
  if (r.upgradeToWebSocket) {
    a.response = errorResponse("the push socket is not offered through the relay; subscribe with a sub frame", 400);
    co_return a;
  }
  if (r.file) {
    // A file answer is read into the frame, at most up to the cap.
    const std::uint64_t want = r.file->length;
    if (want > options_.answerCap) {
      a.status = 502;
      a.text = "this answer is too large for the relay";
      co_return a;
    }
    // Read on the file workers (through the route's guard when it gave one): the disk may block.
    std::shared_ptr<FileReader> reader = r.file->reader ? r.file->reader : plainFileReader();
    std::string body;
    bool read = !co_await reader->open(r.file->path);
    while (read && body.size() < want) {
      auto piece = co_await reader->read(
          r.file->offset + body.size(), static_cast<std::size_t>(std::min<std::uint64_t>(want - body.size(), 1 << 20)));
      if (!piece || piece->empty())
        read = false;
      else
        body += *piece;
    }
    if (!read) {
      a.status = 500;
      a.text = "the file of this answer could not be read";
      co_return a;
    }
    r.body = std::move(body);
    r.file.reset();
  }
  if (r.stream) {
    // A body produced while it is sent (a long export, a playback) is gathered up to the cap: the relay carries
    // whole answers only.
    std::shared_ptr<ByteStream> stream = std::move(r.stream);
    bool failed = false;
    while (r.body.size() <= options_.answerCap) {
      std::string piece;
      try {
        piece = co_await stream->next();
      } catch (const std::exception&) {
        failed = true;
      }
      if (failed || piece.empty()) break;
      r.body += piece;
    }
    stream->cancel();
    if (failed) {
      a.status = 500;
      a.text = "the file of this answer could not be read";
      co_return a;
    }
  }
  if (r.body.size() > options_.answerCap) {
    a.status = 502;
    a.text = "this answer is too large for the relay";
    co_return a;
  }
  a.response = std::move(r);
  co_return a;
}

asio::awaitable<RelayJson> RemoteService::serveRelayed(nlohmann::json frame, std::string connection, Context context) {
  nlohmann::json id;
  if (frame.is_object() && frame.contains("id")) id = frame["id"];
  if (!frame.is_object() || frame.value("t", nlohmann::json()) != "req" || !frame.contains("method") ||
      !frame["method"].is_string() || !frame.contains("path") || !frame["path"].is_string())
    co_return relayEmptyAnswer(id);
  if (!handler_) co_return relayAnswer(id, 503, RelayJson::object(), "");
  const std::string method = frame["method"].get<std::string>();
  const std::string path = frame["path"].get<std::string>();
  const nlohmann::json headersJson = frame.value("headers", nlohmann::json());
  const nlohmann::json bodyJson = frame.value("body", nlohmann::json());
  if ((!headersJson.is_null() && !headersJson.is_object()) || (!bodyJson.is_null() && !bodyJson.is_string()))
    co_return relayEmptyAnswer(id);
  std::vector<std::pair<std::string, std::string>> headers;
  if (headersJson.is_object())
    for (auto it = headersJson.begin(); it != headersJson.end(); ++it)
      headers.emplace_back(toLower(it.key()), it->is_string() ? it->get<std::string>() : it->dump());

  const bool off = !isOn(RemoteSwitch::enabled);
  const bool switchRequest = isRemoteSwitchRequest(method, path);
  std::optional<RelayOffAsk> ask;
  std::string key;
  if (off) {
    ask = classifyRelayOffAsk(method, path, bodyJson);
    if (!ask) {
      logViewingOffRefusal(method, path);
      co_return relayOffRefusal(id);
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
        co_return relayOffRefusal(id, 429, extra);
      }
    }
    if (*ask == RelayOffAsk::turnOn && turnedOnBefore(connection)) {
      pace_.log("replay",
                "remote: switch not changed, on refused through the relay: the session asking already turned it on "
                "once, so this is a recording played back");
      co_return relayOffRefusal(id);
    }
  } else if (!relayAllows(method, path)) {
    co_return relayErrorAnswer(id, 403,
                               "not through the relay: the Hub is not exposed; watching and everyday actions pass, and "
                               "the rest waits for home");
  }

  std::string body;
  if (bodyJson.is_string() && !bodyJson.get_ref<const std::string&>().empty()) {
    auto decoded = nv::decodeBase64(bodyJson.get_ref<const std::string&>());
    if (!decoded) co_return relayEmptyAnswer(id);
    body = std::move(*decoded);
  }
  const auto query = path.find('?');
  const std::string pathOnly = path.substr(0, query);
  // The hub's usual caps: the server would have refused a larger body on a connection.
  if (body.size() > bodyReadLimitFor(pathOnly)) {
    Response tooLarge = tooLargeResponse(BodyTooLarge(bodyReadLimitFor(pathOnly)));
    co_return relayAnswer(id, tooLarge.status, RelayJson{{"content-type", "application/json"}}, tooLarge.body);
  }
  // The push socket is never upgraded through the relay; a subscription comes as a "sub" frame.
  if (toLower(method) == "get" && pathOnly == "/api/v1/ws" && !context.contains(std::string(kRelayPushKey)))
    co_return relayErrorAnswer(id, 400, "the push socket is not offered through the relay; subscribe with a sub frame");

  auto request = std::make_shared<Request>();
  request->method = method;
  request->path = pathOnly;
  if (query != std::string::npos) request->query = path.substr(query + 1);
  request->https = true;
  for (auto& [name, value] : headers)
    if (name != "content-length" && name != "host") request->headers.add(name, value);
  request->headers.set("host", std::string(kPlaceholderHost));
  if (!body.empty()) request->headers.set("content-length", std::to_string(body.size()));
  request->body = std::move(body);
  for (auto& [k, v] : context)
    if (k != kCallerKey) request->context[k] = std::move(v);
  request->context[std::string(kRemoteKey)] = true;

  Answer answer = co_await runHandler(request);
  if (!answer.response) {
    if (answer.status == 500) co_return relayAnswer(id, 500, RelayJson::object(), answer.text);
    co_return relayErrorAnswer(id, answer.status, answer.text);
  }
  const int status = answer.response->status;
  if (ask == RelayOffAsk::turnOn || ask == RelayOffAsk::anywhereOff) limiter_.record(key, status != 401);
  if (ask == RelayOffAsk::turnOn && status == 200 && isOn(RemoteSwitch::enabled)) rememberTurnOn(connection);
  if ((ask == RelayOffAsk::anywhereOff && status == 401) || (ask == RelayOffAsk::status && status != 200))
    co_return relayOffRefusal(id);
  if (isOn(RemoteSwitch::enabled) || switchRequest || ask) {
    ++served_;
    RelayJson h = RelayJson::object();
    for (const auto& [name, value] : answer.response->headers.all())
      if (toLower(name) != "content-length") h[name] = value;
    co_return relayAnswer(id, status, h, answer.response->body);
  }
  co_return relayOffRefusal(id);
}

}  // namespace kep
