#include "api/relayed_pipeline.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/auth.h"
#include "http/capped_body.h"
#include "http/kep_error.h"
#include "footage/footage_io.h"
#include "nv_core/net/url_credentials.h"

namespace kep {

namespace asio = boost::asio;

namespace {

// A name reserved for names that never resolve: the replayed request's URI host.
constexpr std::string_view kPlaceholderHost = "relay.invalid";

// What the pipeline answered, read whole; `status` and `text` say why when there is no response.
struct Answer {
  std::optional<Response> response;
  int status = 0;
  std::string text;
};

// Runs the pipeline with a time limit and reads its answer whole.
asio::awaitable<Answer> runHandler(asio::io_context& io, const Handler& handler, std::shared_ptr<Request> request,
                                   std::chrono::seconds answerLimit, std::size_t answerCap) {
  struct State {
    explicit State(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    std::optional<Response> response;
    std::optional<std::string> failure;
    bool done = false;
  };
  auto state = std::make_shared<State>(io);
  state->timer.expires_after(answerLimit);
  asio::co_spawn(
      io,
      [handler, request, state]() -> asio::awaitable<void> {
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
    a.text = "the hub did not answer this request within " + std::to_string(answerLimit.count()) + " s";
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
    if (want > answerCap) {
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
    while (r.body.size() <= answerCap) {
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
  if (r.body.size() > answerCap) {
    a.status = 502;
    a.text = "this answer is too large for the relay";
    co_return a;
  }
  a.response = std::move(r);
  co_return a;
}

RelayedAnswer relayedAnswerOf(Answer a) {
  RelayedAnswer out;
  out.status = a.status;
  out.text = std::move(a.text);
  if (a.response) {
    RelayedResponse r;
    r.status = a.response->status;
    for (const auto& [name, value] : a.response->headers.all()) r.headers.emplace_back(name, value);
    r.body = std::move(a.response->body);
    out.response = std::move(r);
  }
  return out;
}

asio::awaitable<RelayedAnswer> replay(asio::io_context& io, Handler pipeline, RelayedRequest relayed,
                                      std::chrono::seconds answerLimit, std::size_t answerCap) {
  const std::string& path = relayed.path;
  const std::string& method = relayed.method;
  std::string& body = relayed.body;
  auto& headers = relayed.headers;
  auto& context = relayed.context;
  const auto query = path.find('?');
  const std::string pathOnly = path.substr(0, query);
  // The hub's usual caps: the server would have refused a larger body on a connection.
  if (body.size() > bodyReadLimitFor(pathOnly)) {
    Response tooLarge = tooLargeResponse(BodyTooLarge(bodyReadLimitFor(pathOnly)));
    RelayedResponse r;
    r.status = tooLarge.status;
    r.headers.emplace_back("content-type", "application/json");
    r.body = std::move(tooLarge.body);
    RelayedAnswer refused;
    refused.response = std::move(r);
    refused.beforePipeline = true;
    co_return refused;
  }
  // The push socket is never upgraded through the relay; a subscription comes as a "sub" frame.
  if (toLower(method) == "get" && pathOnly == "/api/v1/ws" && !context.contains(std::string(kRelayPushKey))) {
    RelayedAnswer refused;
    refused.status = 400;
    refused.text = "the push socket is not offered through the relay; subscribe with a sub frame";
    co_return refused;
  }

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

  Answer answer = co_await runHandler(io, pipeline, request, answerLimit, answerCap);
  co_return relayedAnswerOf(std::move(answer));
}

}  // namespace

RelayedHandler relayedPipeline(asio::io_context& io, Handler pipeline, const RemoteServiceOptions& options) {
  return [&io, pipeline = std::move(pipeline), limit = options.answerLimit, cap = options.answerCap](
             RelayedRequest request) { return replay(io, pipeline, std::move(request), limit, cap); };
}

}  // namespace kep
