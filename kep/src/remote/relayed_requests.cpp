/*
 * Takes an app's request frame from the relay, puts it through the local request pipeline and
 * turns the result into an answer frame. Two ways lead in: serveFrame sends the answer itself when
 * the pipeline calls back, while serveRelayedText is a coroutine that hands the answer text to its
 * caller. Both share prepareRelayed, which refuses a frame or fills the request, and
 * finishRelayed, which judges the pipeline's answer. A Pending carries the frame's id, connection
 * and switch details from the first to the second. The remote switch is read in both, because it
 * can change while the pipeline works.
 */
#include <typeinfo>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/core/demangle.hpp>

#include "nv_core/logging.h"
#include "nv_core/pair/base64.h"
#include "nv_core/text/text.h"
#include "remote/remote_service.h"

namespace kep {

namespace asio = boost::asio;

namespace {

// The limit counts bytes before the dots, so the result can be three longer: with max 10, a
// 12-byte text becomes 13 bytes and a 10-byte text stays as it is.
std::string cut(std::string s, std::size_t max) {
  if (s.size() > max) {
    s.resize(max);
    s += "...";
  }
  return s;
}

// Gives headers and body one heap address that stays put while the response around them is moved.
struct Held {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

}  // namespace

// A relayed request on its way through the pipeline: what its answer needs once the pipeline gives it.
struct RemoteService::Pending : RelayedHandler::Done {
  // Ends a request begun by serveFrame. The alive flag has to be read before anything else,
  // because the service pointer may dangle once the service is destroyed. The in-flight count goes
  // down before the work that can throw, so a failing answer still frees its slot.
  void answered(RelayedAnswer answer) override {
    if (!*alive) return;
    --service->inFlight_;
    // Called from the pipeline's handlers: nothing may leave it, or it would leave the loop's run.
    try {
      service->answered(*this, service->finishRelayed(*this, std::move(answer)));
    } catch (const std::exception& e) {
      nv::coreLog("remote: a frame through the relay failed (" + boost::core::demangle(typeid(e).name()) +
                  "); dropped");
    }
  }

  RemoteService* service = nullptr;
  std::shared_ptr<bool> alive;
  nlohmann::json id;
  std::string connection;
  std::shared_ptr<nv::RemoteSession> session;
  std::optional<RelayOffAsk> ask;
  std::string key;
  // Set by prepareRelayed for a request to the remote switch itself; its answer gets through
  // finishRelayed even when that request has just turned viewing off.
  bool switchRequest = false;
};

// The response is filled from the shared block and then owns it, so what refers to the block lives
// as long as the response. The owner is set last, since moving `held` away earlier would leave
// nothing to read from.
RelayedResponse RelayedResponse::holding(int status, std::vector<std::pair<std::string, std::string>> headers,
                                         std::string body) {
  auto held = std::make_shared<Held>(Held{std::move(headers), std::move(body)});
  RelayedResponse r;
  r.status = status;
  r.headers = held->headers;
  r.body = held->body;
  r.owner = std::move(held);
  return r;
}

// Method and path come from the app, so both are cleaned and shortened before they reach the log.
// The query is cut off at '?'; without one, find gives npos and substr keeps the whole path. The
// cut text is also the pacing key, so each method and path is paced by itself.
void RemoteService::logViewingOffRefusal(std::string_view method, std::string_view path) {
  const std::string m = cut(blankControls(method), 10);
  const std::string p = cut(blankControls(path.substr(0, path.find('?'))), 96);
  pace_.log("off:" + m + " " + p, "remote: viewing away is off; refused " + m + " " + p + " through the relay");
}

// The same work as serveRelayedText, with the text parsed again for callers that need the answer
// as JSON, such as the replay behind a subscription.
asio::awaitable<RelayJson> RemoteService::serveRelayed(nlohmann::json frame, std::string connection, Context context) {
  co_return RelayJson::parse(co_await serveRelayedText(std::move(frame), std::move(connection), std::move(context)));
}

asio::awaitable<std::string> RemoteService::serveRelayedText(nlohmann::json frame, std::string connection,
                                                             Context context) {
  AppFrame f = appFrameOf(frame);
  Pending pending;
  pending.connection = std::move(connection);
  RelayedRequest request;
  // A value here is a finished refusal, and the pipeline is not started. After nullopt, `request`
  // is filled and handler_ is known to be set.
  if (auto now = prepareRelayed(f, context, pending, request)) co_return std::move(*now);
  // A copy of its own, so the handler used does not depend on the member while this coroutine
  // waits.
  auto handler = handler_;
  auto executor = io_.get_executor();
  RelayedAnswer answer = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(RelayedAnswer)>(
      [&](auto completion) {
        using Completion = decltype(completion);
        // The answer always comes through the loop, also when the pipeline gives it at once.
        struct Waiting : RelayedHandler::Done {
          Waiting(asio::any_io_executor e, Completion c) : executor(std::move(e)), completion(std::move(c)) {}
          void answered(RelayedAnswer a) override {
            asio::post(executor,
                       [c = std::move(completion), a = std::move(a)]() mutable { std::move(c)(std::move(a)); });
          }
          asio::any_io_executor executor;
          Completion completion;
        };
        handler->start(std::move(request), std::make_shared<Waiting>(executor, std::move(completion)));
      },
      asio::use_awaitable);
  co_return finishRelayed(pending, std::move(answer));
}

// Requests refused in prepareRelayed are answered on the spot and never enter the in-flight count.
void RemoteService::serveFrame(const std::string& connection, std::shared_ptr<nv::RemoteSession> session,
                               AppFrame frame) {
  auto pending = std::make_shared<Pending>();
  pending->service = this;
  pending->alive = alive_;
  pending->connection = connection;
  pending->session = std::move(session);
  RelayedRequest request;
  Context context;
  if (auto now = prepareRelayed(frame, context, *pending, request)) {
    answered(*pending, std::move(*now));
    return;
  }
  // Counted before the start, because the pipeline may answer at once and Pending::answered takes
  // the count down again.
  ++inFlight_;
  // No task of its own waits for the pipeline: its answer is sent from Pending::answered when it comes.
  handler_->start(std::move(request), std::move(pending));
}

void RemoteService::answered(const Pending& pending, std::string text) {
  send(pending.connection, pending.session, std::move(text));
  // hangUpPending_ is cleared here, so a second switch answer does not queue a second hang-up.
  if (pending.switchRequest && hangUpPending_) {
    hangUpPending_ = false;
    // Behind the answer: the app gets it before the line goes down.
    Outgoing step;
    step.step = [this]() -> asio::awaitable<void> {
      co_await hangUpThenRedial("the switch was turned off through the relay");
    };
    enqueue(std::move(step));
  }
}

// Gives the refusal text, or nullopt once `request` is ready for the pipeline. The id is stored
// first, since each refusal carries it. On success the frame's method, path and headers and the
// context are moved out, so the caller must not use them afterwards.
std::optional<std::string> RemoteService::prepareRelayed(AppFrame& frame, Context& context, Pending& pending,
                                                         RelayedRequest& request) {
  pending.id = frame.id;
  const nlohmann::json& id = pending.id;
  // Also for a frame refused below: a switch request's answer, whatever it is, goes out before a hang-up.
  pending.switchRequest = frame.method && frame.path && isRemoteSwitchRequest(*frame.method, *frame.path);
  if (frame.t != "req" || !frame.method || !frame.path) return relayFrameDump(relayEmptyAnswer(id));
  if (!handler_) return relayFrameDump(relayAnswer(id, 503, RelayJson::object(), ""));
  if (frame.headersShape == AppFrame::Shape::other || frame.bodyShape == AppFrame::Shape::other)
    return relayFrameDump(relayEmptyAnswer(id));
  const std::string& method = *frame.method;
  const std::string& path = *frame.path;

  // With viewing off, only the asks that classifyRelayOffAsk recognises go on; with it on,
  // relayAllows decides instead.
  const bool off = !isOn(RemoteSwitch::enabled);
  if (off) {
    // The body goes to the classifier as the frame's own text, before the base64 decoding further
    // down; without a plain body it gets null.
    const nlohmann::json bodyJson = frame.bodyShape == AppFrame::Shape::plain ? nlohmann::json(frame.body) : nullptr;
    pending.ask = classifyRelayOffAsk(method, path, bodyJson);
    if (!pending.ask) {
      logViewingOffRefusal(method, path);
      return relayFrameDump(relayOffRefusal(id));
    }
    // A status ask skips the limiter; the two asks that change a switch are held by their bearer
    // key, before the pipeline judges the sign-in.
    if (*pending.ask != RelayOffAsk::status) {
      pending.key = relayBearerKey(frame.headers);
      const std::string& key = pending.key;
      if (auto reason = limiter_.check(key)) {
        pace_.log("held:" + key, "remote: switch not changed, " +
                                     std::string(*pending.ask == RelayOffAsk::turnOn ? "on" : "from anywhere off") +
                                     " refused through the relay before the sign-in was judged: " + *reason);
        RelayJson extra = RelayJson::object();
        extra["reason"] = "tooManyAttempts";
        extra["retryAfter"] = std::chrono::duration_cast<std::chrono::seconds>(limiter_.retryAfter(key)).count();
        return relayFrameDump(relayOffRefusal(id, 429, extra));
      }
    }
    // Asked after the limiter, so a held key gets the 429 and not this refusal.
    if (*pending.ask == RelayOffAsk::turnOn && turnedOnBefore(pending.connection)) {
      pace_.log("replay",
                "remote: switch not changed, on refused through the relay: the session asking already turned it on "
                "once, so this is a recording played back");
      return relayFrameDump(relayOffRefusal(id));
    }
  } else if (!relayAllows(method, path)) {
    return relayFrameDump(relayErrorAnswer(id, 403,
                                           "not through the relay: the Hub is not exposed; watching and everyday "
                                           "actions pass, and the rest waits for home"));
  }

  if (frame.bodyShape == AppFrame::Shape::plain && !frame.body.empty()) {
    auto decoded = nv::decodeBase64(frame.body);
    // A body that is not base64 gets the empty answer and does not reach the pipeline. An absent
    // or empty body skips this step and leaves request.body as it was.
    if (!decoded) return relayFrameDump(relayEmptyAnswer(id));
    request.body = std::move(*decoded);
  }
  request.method = std::move(*frame.method);
  request.path = std::move(*frame.path);
  request.headers = std::move(frame.headers);
  request.context = std::move(context);
  return std::nullopt;
}

// Without a response, status 500 gives its text as the body and other statuses become error
// answers. An answer from before the pipeline is passed on unjudged: it touches neither the
// limiter nor the served count.
std::string RemoteService::finishRelayed(const Pending& pending, RelayedAnswer answer) {
  const nlohmann::json& id = pending.id;
  const auto ask = pending.ask;
  if (!answer.response) {
    if (answer.status == 500) return relayFrameDump(relayAnswer(id, 500, RelayJson::object(), answer.text));
    return relayFrameDump(relayErrorAnswer(id, answer.status, answer.text));
  }
  const RelayedResponse& response = *answer.response;
  if (answer.beforePipeline) return relayAnswerText(id, response.status, response.headers, response.body, false);
  const int status = response.status;
  // Only 401 is recorded as a failed sign-in; a 403 or 500 is recorded the same way as a 200.
  if (ask == RelayOffAsk::turnOn || ask == RelayOffAsk::anywhereOff) limiter_.record(pending.key, status != 401);
  // Remembered only when the switch really is on after a 200; prepareRelayed checks this to refuse
  // the same session's second turn-on.
  if (ask == RelayOffAsk::turnOn && status == 200 && isOn(RemoteSwitch::enabled)) rememberTurnOn(pending.connection);
  // With viewing off, a wrong sign-in or a failed status ask gets the same refusal as any other
  // path.
  if ((ask == RelayOffAsk::anywhereOff && status == 401) || (ask == RelayOffAsk::status && status != 200))
    return relayFrameDump(relayOffRefusal(id));
  // The switch is read again: a plain request admitted while it was on is refused if it went off
  // meanwhile. Asks and switch requests still get their real answer.
  if (isOn(RemoteSwitch::enabled) || pending.switchRequest || ask) {
    ++served_;
    return relayAnswerText(id, status, response.headers, response.body, true);
  }
  return relayFrameDump(relayOffRefusal(id));
}

}  // namespace kep
