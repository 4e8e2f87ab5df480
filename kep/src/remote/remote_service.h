#pragma once
// The hub's one line to the relay: dialled out while either remote switch is on, so that no port of the hub
// has to be reachable from outside. Over it the relay forwards the frames of every app connection, each tagged
// with the relay's connection id; every app connection gets its own sealed session, and opened frames are
// replayed into the hub's own HTTP pipeline under the relay filters. The service also carries the two
// switches ("remote.enabled", viewing away from home, and "remote.anywhere", turn on from anywhere).

#include <any>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "log/log_pace.h"
#include "nv_core/hub/relay_session.h"
#include "remote/relay_filters.h"
#include "remote/relay_frames.h"
#include "remote/relay_line.h"
#include "remote/relay_push.h"
#include "remote/remote_keys.h"
#include "state/hub_database.h"

namespace kep {

class HubDatabase;

enum class RemoteRoad { relay, hub, browser, lan };

// Who asked for a switch change, and by which road.
struct RemoteSwitchOrigin {
  std::string name;
  RemoteRoad road = RemoteRoad::lan;
  std::optional<std::string> control;  // "settings-switch", "band" or "admin"

  RemoteSwitchOrigin withControl(const nlohmann::json& value) const;
  std::string describe() const;
  std::string stored() const;
};

enum class RemoteSwitch { enabled, anywhere };

// A relayed request as the hub's pipeline is handed it.
struct RelayedRequest {
  std::string method;
  std::string path;                                          // with its query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  RelayPush::Context context;
};

// What the pipeline answered, read whole. The headers and the body point into `owner`, which holds them.
struct RelayedResponse {
  int status = 200;
  std::span<const std::pair<std::string, std::string>> headers;
  std::string_view body;
  std::shared_ptr<const void> owner;

  // A response that holds headers and a body of its own.
  static RelayedResponse holding(int status, std::vector<std::pair<std::string, std::string>> headers,
                                 std::string body);
};

// What the pipeline answered, read whole; without a response, `status` and `text` say why.
struct RelayedAnswer {
  std::optional<RelayedResponse> response;
  // The response refused the request before the pipeline took it (a body past its cap): it goes back as it is.
  bool beforePipeline = false;
  int status = 0;
  std::string text;
};

// The hub's whole request pipeline, seen from the relay. `start` runs one request and gives its answer to
// `done` exactly once, at once or later: a request that has not finished within the answer limit gets its
// 502 then, without waiting for its end.
class RelayedHandler {
 public:
  // What waits for one request's answer.
  class Done {
   public:
    virtual ~Done() = default;
    virtual void answered(RelayedAnswer answer) = 0;
  };
  virtual ~RelayedHandler() = default;
  virtual void start(RelayedRequest request, std::shared_ptr<Done> done) = 0;
};

struct RemoteServiceOptions {
  std::chrono::seconds redialDelay{10};
  std::chrono::seconds hangUpRedialDelay{2};
  std::chrono::seconds pingInterval{30};
  std::chrono::seconds hangUpFallback{5};
  // A relayed answer is read whole: at most this much, within this long, else 502.
  std::size_t answerCap = 16 * 1024 * 1024;
  std::chrono::seconds answerLimit{30};
};

class RemoteService {
 public:
  using Context = RelayPush::Context;

  RemoteService(boost::asio::io_context& io, HubDatabase& db, const RemoteKeys& keys, std::string relayUrl,
                RemoteServiceOptions options = {});
  ~RemoteService();
  RemoteService(const RemoteService&) = delete;
  RemoteService& operator=(const RemoteService&) = delete;

  // The hub's whole request pipeline; relayed requests answer 503 before it is set.
  void setHandler(std::shared_ptr<RelayedHandler> handler) { handler_ = std::move(handler); }
  const RemoteServiceOptions& options() const { return options_; }

  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> stop();
  RelayJson toJson();
  const RemoteKeys& keys() const { return keys_; }
  bool relayConfigured() const { return !relayUrl_.empty(); }
  bool connected() const { return connected_; }

  // Switches.
  std::optional<std::string> setting(std::string_view key);
  bool isOn(RemoteSwitch s);
  boost::asio::awaitable<void> setEnabled(bool on, const RemoteSwitchOrigin& origin, bool relayed);
  boost::asio::awaitable<void> setAnywhere(bool on, const RemoteSwitchOrigin& origin, bool relayed);
  // {enabled, mayTurnOn}; `admin` is whether the caller is the hub's own machine or a paired device.
  RelayJson statusFor(bool admin, bool relayed);
  std::map<std::string, std::string> relayTurnOns();
  void logSwitchesAtStart();

  // Relayed requests: the answer frame of one opened app frame.
  boost::asio::awaitable<RelayJson> serveRelayed(nlohmann::json frame, std::string connection, Context context = {});
  // The same answer as the text that goes out.
  boost::asio::awaitable<std::string> serveRelayedText(nlohmann::json frame, std::string connection,
                                                       Context context = {});

  // Line and connections (public for the tests of the frame handling). A frame is handled at once; what it
  // starts (a request in the pipeline, a subscription) goes on without holding up the frames behind it.
  void onRelayFrame(std::string_view text);
  void send(const std::string& connection, std::shared_ptr<nv::RemoteSession> session, std::string text);
  void dropConnection(const std::string& connection);
  void clearSessions();
  boost::asio::awaitable<void> hangUp(std::string reason);
  boost::asio::awaitable<void> hangUpThenRedial(std::string reason);
  void scheduleRedial();
  std::size_t sessionCount() const { return sessions_.size(); }

 private:
  struct Line;
  struct Pending;
  // A connection's session and its place in the order of use.
  struct SessionEntry {
    std::shared_ptr<nv::RemoteSession> session;
    std::list<std::string>::iterator order;
  };
  // One step of the outgoing queue: a hub frame, a text as it is (the proof), or a step of its own (a hang-up).
  struct Outgoing {
    std::string connection;
    std::shared_ptr<nv::RemoteSession> session;  // seals the text when set
    std::string text;
    bool raw = false;
    std::function<boost::asio::awaitable<void>()> step;
    std::size_t bytes = 0;
  };

  void recordSwitch(RemoteSwitch s, bool on, const RemoteSwitchOrigin& origin);
  void rememberTurnOn(const std::string& connection);
  bool turnedOnBefore(const std::string& connection);
  void logViewingOffRefusal(std::string_view method, std::string_view path);
  void armHangUpFallback(std::string reason);
  void armTimer(std::unique_ptr<boost::asio::steady_timer>& timer, std::chrono::seconds after);

  void answerChallenge(const nlohmann::json& challenge);
  void onRelayMembers(std::optional<std::string_view> t, std::optional<std::string_view> c, bool close,
                      std::optional<std::string_view> f, const nlohmann::json* whole);
  void onHello(const std::string& connection, const nlohmann::json& frame);
  void onSealed(const std::string& connection, SessionEntry& entry, std::string_view f);
  void subscribe(const std::string& connection, std::shared_ptr<nv::RemoteSession> session, nlohmann::json frame);
  boost::asio::awaitable<void> onSub(std::string connection, std::shared_ptr<nv::RemoteSession> session,
                                     nlohmann::json frame);
  // A relayed request from an app connection: through the filters and the pipeline, its answer sent sealed.
  void serveFrame(const std::string& connection, std::shared_ptr<nv::RemoteSession> session, AppFrame frame);
  // The filters before the pipeline: the answer's text when one is due at once, else the request to replay.
  std::optional<std::string> prepareRelayed(AppFrame& frame, Context& context, Pending& pending,
                                            RelayedRequest& request);
  // The filters after it: the answer's text.
  std::string finishRelayed(const Pending& pending, RelayedAnswer answer);
  void answered(const Pending& pending, std::string text);
  boost::asio::awaitable<void> readLine(std::shared_ptr<Line> line);
  void lineEnded(const std::shared_ptr<Line>& line);
  void forgetConnections();
  void evictOne();

  // The outgoing queue: steps run one after another; `front` puts a step ahead of the waiting ones.
  void enqueue(Outgoing step, bool front = false);
  // Starts the next step unless one is under way; each step's end starts the one after it.
  void pump();

  boost::asio::io_context& io_;
  HubDatabase& db_;
  const RemoteKeys& keys_;
  std::string relayUrl_;
  std::string keyId_;
  RemoteServiceOptions options_;
  RelaySwitchLimiter limiter_;
  // Sessions in least-recently-used order: the front is the one whose frame opened longest ago.
  std::unordered_map<std::string, SessionEntry> sessions_;
  std::list<std::string> sessionOrder_;
  std::deque<std::string> unproven_;
  std::deque<std::string> seenKeyOrder_;
  std::unordered_set<std::string> seenKeys_;
  LogPace pace_;
  std::map<std::string, std::string, std::less<>> appKeyByConnection_;
  RelayPush push_;
  std::shared_ptr<RelayedHandler> handler_;
  // Read again for every frame: kept, so that their room is made once.
  PlainJsonObject relayFrameReader_;
  PlainJsonObject appFrameReader_;
  std::shared_ptr<Line> line_;
  std::unique_ptr<boost::asio::steady_timer> redialTimer_;
  std::unique_ptr<boost::asio::steady_timer> hangUpFallbackTimer_;
  bool hungUp_ = false;
  bool hangUpPending_ = false;
  bool connected_ = false;
  bool stopped_ = false;
  bool warnedPlain_ = false;
  std::optional<std::string> refusedCertificate_;  // the reason last logged for a refused relay certificate
  std::optional<std::chrono::system_clock::time_point> since_;
  std::optional<std::string> error_;
  std::uint64_t served_ = 0;
  // The hub settings read since the database last changed (a key that has none is kept as none).
  std::optional<ChangeMark> settingsMark_;
  std::map<std::string, std::optional<std::string>, std::less<>> settings_;
  std::deque<Outgoing> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  std::size_t inFlight_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // This service while it exists, for what ends after it may have gone (a write); none after.
  std::shared_ptr<RemoteService*> self_ = std::make_shared<RemoteService*>(this);
};

// After a restore: stamps both switches that have a stored value with the time and the text, and answers
// whether viewing away from home was on in the restored state.
bool noteSwitchesRestored(HubDatabase& db, std::chrono::system_clock::time_point at, const std::string& by);

}  // namespace kep
