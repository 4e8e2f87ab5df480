#include "api/relayed_pipeline.h"

#include <chrono>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

using Clock = std::chrono::steady_clock;

// A name reserved for names that never resolve: the replayed request's URI host.
constexpr std::string_view kPlaceholderHost = "relay.invalid";

RelayedAnswer failure(int status, std::string text) {
  RelayedAnswer a;
  a.status = status;
  a.text = std::move(text);
  return a;
}

// Tasks kept waiting for the next request once they have run one, at most this many.
constexpr std::size_t kMaxIdleWorkers = 64;

// Replays relayed requests into the pipeline and gives each its answer when the pipeline has one, or its 502 at
// its time limit. No task waits for that limit: the requests in the pipeline are listed in the order they came,
// which is the order of their limits, and one timer is set for the first. A request runs in a task kept from an
// earlier one when one waits (a task of its own each time would cost its making, its start and its end).
class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  using Done = RelayedHandler::Done;

  Pipeline(asio::io_context& io, Handler handler, std::chrono::seconds limit, std::size_t cap)
      : io_(io), handler_(std::move(handler)), limit_(limit), cap_(cap), timer_(io) {}

  void start(RelayedRequest relayed, std::shared_ptr<Done> done);
  // The relay is done with the pipeline: no more requests; each running one is answered 502 when it ends.
  void close();

 private:
  // One request in the pipeline. It lives as long as the task that runs it (a request past its limit too),
  // and its answer's headers and body are read from it where they are.
  struct Call {
    Request request;
    Response response;
    std::shared_ptr<Done> done;
    Clock::time_point limit;
    Call* prev = nullptr;
    Call* next = nullptr;
    bool listed = false;
    std::weak_ptr<Pipeline> pipeline;

    ~Call() {
      if (auto p = pipeline.lock()) p->unlist(this);
    }
  };

  using Resume = asio::any_completion_handler<void(std::shared_ptr<Call>)>;

  static asio::awaitable<void> work(std::shared_ptr<Pipeline> self, std::shared_ptr<Call> call);
  void list(Call* call);
  void unlist(Call* call);
  void arm();
  void expire();
  void answered(const std::shared_ptr<Call>& call, std::exception_ptr failed, Response response);
  void finish(const std::shared_ptr<Call>& call, RelayedAnswer answer);
  asio::awaitable<RelayedAnswer> readWhole(std::shared_ptr<Call> call);

  asio::io_context& io_;
  Handler handler_;
  std::chrono::seconds limit_;
  std::size_t cap_;
  asio::steady_timer timer_;
  bool armed_ = false;
  bool closed_ = false;
  Call* first_ = nullptr;
  Call* last_ = nullptr;
  // Tasks between requests, each waiting to be given one.
  std::vector<Resume> idle_;
};

// What the relay holds: when it lets go, the pipeline's tasks are told, since they hold the pipeline.
class Front : public RelayedHandler {
 public:
  explicit Front(std::shared_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  ~Front() override { pipeline_->close(); }
  void start(RelayedRequest relayed, std::shared_ptr<Done> done) override {
    pipeline_->start(std::move(relayed), std::move(done));
  }

 private:
  std::shared_ptr<Pipeline> pipeline_;
};

void Pipeline::start(RelayedRequest relayed, std::shared_ptr<Done> done) {
  const std::string& path = relayed.path;
  const auto query = path.find('?');
  const std::string_view pathOnly = std::string_view(path).substr(0, query);
  // The hub's usual caps: the server would have refused a larger body on a connection.
  if (relayed.body.size() > bodyReadLimitFor(pathOnly)) {
    Response tooLarge = tooLargeResponse(BodyTooLarge(bodyReadLimitFor(pathOnly)));
    RelayedAnswer refused;
    refused.response =
        RelayedResponse::holding(tooLarge.status, {{"content-type", "application/json"}}, std::move(tooLarge.body));
    refused.beforePipeline = true;
    done->answered(std::move(refused));
    return;
  }
  // The push socket is never upgraded through the relay; a subscription comes as a "sub" frame.
  if (toLower(relayed.method) == "get" && pathOnly == "/api/v1/ws" &&
      !relayed.context.contains(std::string(kRelayPushKey))) {
    done->answered(failure(400, "the push socket is not offered through the relay; subscribe with a sub frame"));
    return;
  }

  auto call = std::make_shared<Call>();
  Request& request = call->request;
  request.path = pathOnly;
  if (query != std::string::npos) request.query = path.substr(query + 1);
  request.method = std::move(relayed.method);
  request.https = true;
  request.headers.reserve(relayed.headers.size() + 2);
  for (auto& [name, value] : relayed.headers)
    if (name != "content-length" && name != "host") request.headers.add(name, std::move(value));
  request.headers.set("host", std::string(kPlaceholderHost));
  if (!relayed.body.empty()) request.headers.set("content-length", std::to_string(relayed.body.size()));
  request.body = std::move(relayed.body);
  for (auto& [k, v] : relayed.context)
    if (k != kCallerKey) request.context[k] = std::move(v);
  request.context[std::string(kRemoteKey)] = true;

  call->done = std::move(done);
  call->limit = Clock::now() + limit_;
  call->pipeline = weak_from_this();
  list(call.get());
  arm();
  if (idle_.empty()) {
    asio::co_spawn(io_, work(shared_from_this(), std::move(call)), asio::detached);
    return;
  }
  Resume resume = std::move(idle_.back());
  idle_.pop_back();
  std::move(resume)(std::move(call));
}

// Runs a request, then waits for the next one, until the pipeline has tasks enough waiting or is closed.
asio::awaitable<void> Pipeline::work(std::shared_ptr<Pipeline> self, std::shared_ptr<Call> call) {
  while (call) {
    Response response;
    std::exception_ptr failed;
    try {
      response = co_await self->handler_(call->request);
    } catch (...) {
      failed = std::current_exception();
    }
    if (self->closed_) {
      if (auto done = std::move(call->done)) done->answered(failure(502, "the relay's pipeline is gone"));
      co_return;
    }
    self->answered(call, failed, std::move(response));
    call.reset();
    if (self->closed_ || self->idle_.size() >= kMaxIdleWorkers) co_return;
    call = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::shared_ptr<Call>)>(
        [&self](auto resume) { self->idle_.emplace_back(std::move(resume)); }, asio::use_awaitable);
  }
}

void Pipeline::close() {
  closed_ = true;
  timer_.cancel();
  // A waiting task given up ends without running on; the tasks running a request end after it.
  std::vector<Resume> idle = std::move(idle_);
  idle_.clear();
}

void Pipeline::list(Call* call) {
  call->prev = last_;
  call->next = nullptr;
  (last_ ? last_->next : first_) = call;
  last_ = call;
  call->listed = true;
}

void Pipeline::unlist(Call* call) {
  if (!call->listed) return;
  (call->prev ? call->prev->next : first_) = call->next;
  (call->next ? call->next->prev : last_) = call->prev;
  call->prev = call->next = nullptr;
  call->listed = false;
}

// The timer waits for the first limit in the list; set once, it is not moved when that request ends, but set
// again for the new first when it fires.
void Pipeline::arm() {
  if (armed_ || closed_ || !first_) return;
  armed_ = true;
  timer_.expires_at(first_->limit);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code) {
    if (auto self = weak.lock()) {
      self->armed_ = false;
      if (!self->closed_) self->expire();
    }
  });
}

void Pipeline::expire() {
  const auto now = Clock::now();
  while (first_ && first_->limit <= now) {
    Call* call = first_;
    unlist(call);
    // The task goes on to its end; what it then answers is dropped.
    auto done = std::move(call->done);
    call->done = nullptr;
    done->answered(failure(502, "the hub did not answer this request within " + std::to_string(limit_.count()) + " s"));
  }
  arm();
}

void Pipeline::answered(const std::shared_ptr<Call>& call, std::exception_ptr failed, Response response) {
  unlist(call.get());
  if (!call->done) return;  // past its limit: answered with 502 already
  if (failed) {
    std::string text = "an unknown failure";
    try {
      std::rethrow_exception(failed);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    finish(call, failure(500, nv::redactSecrets(text)));
    return;
  }
  if (response.upgradeToWebSocket) {
    response = errorResponse("the push socket is not offered through the relay; subscribe with a sub frame", 400);
  } else if (response.file || response.stream) {
    // Read on: a file on the file workers, a stream as it comes. The time limit was the pipeline's.
    call->response = std::move(response);
    auto self = shared_from_this();
    asio::co_spawn(io_, readWhole(call), [self, call](std::exception_ptr e, RelayedAnswer answer) {
      self->finish(call, e ? failure(500, "the file of this answer could not be read") : std::move(answer));
    });
    return;
  }
  if (response.body.size() > cap_) {
    finish(call, failure(502, "this answer is too large for the relay"));
    return;
  }
  call->response = std::move(response);
  RelayedAnswer a;
  RelayedResponse& r = a.response.emplace();
  r.status = call->response.status;
  r.headers = call->response.headers.all();
  r.body = call->response.body;
  r.owner = std::shared_ptr<const void>(call, &call->response);
  finish(call, std::move(a));
}

void Pipeline::finish(const std::shared_ptr<Call>& call, RelayedAnswer answer) {
  auto done = std::move(call->done);
  call->done = nullptr;
  if (done) done->answered(std::move(answer));
}

// A file or stream answer read whole into the body, up to the cap: the relay carries whole answers only.
asio::awaitable<RelayedAnswer> Pipeline::readWhole(std::shared_ptr<Call> call) {
  Response& r = call->response;
  if (r.file) {
    const std::uint64_t want = r.file->length;
    if (want > cap_) co_return failure(502, "this answer is too large for the relay");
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
    if (!read) co_return failure(500, "the file of this answer could not be read");
    r.body = std::move(body);
    r.file.reset();
  }
  if (r.stream) {
    // A body produced while it is sent (a long export, a playback) is gathered up to the cap.
    std::shared_ptr<ByteStream> stream = std::move(r.stream);
    bool failed = false;
    while (r.body.size() <= cap_) {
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
    if (failed) co_return failure(500, "the file of this answer could not be read");
  }
  if (r.body.size() > cap_) co_return failure(502, "this answer is too large for the relay");
  RelayedAnswer a;
  RelayedResponse& out = a.response.emplace();
  out.status = r.status;
  out.headers = r.headers.all();
  out.body = r.body;
  out.owner = std::shared_ptr<const void>(call, &call->response);
  co_return a;
}

}  // namespace

std::shared_ptr<RelayedHandler> relayedPipeline(asio::io_context& io, Handler pipeline,
                                                const RemoteServiceOptions& options) {
  return std::make_shared<Front>(
      std::make_shared<Pipeline>(io, std::move(pipeline), options.answerLimit, options.answerCap));
}

}  // namespace kep
