/*
 * Keeps one line to the relay open while either remote switch is on, and runs sealed sessions with
 * apps over it. start dials and leaves the reading to readLine, which hands each frame to
 * onRelayFrame; from there a connection's first frame goes to onHello and its later ones to
 * onSealed. What goes out passes through one queue, and pump seals and writes it one item at a
 * time. When the line ends, its sessions are forgotten and a redial is armed, unless the hub hung
 * up itself. Callbacks and tasks can outlive the service, so they check alive_ or self_ before
 * they touch it.
 */
#include "remote/remote_service.h"

#include <openssl/rand.h>

#include <algorithm>
#include <typeinfo>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/core/demangle.hpp>

#include "nv_core/logging.h"
#include "remote/relay_proof.h"
#include "state/db_time.h"

namespace kep {

namespace asio = boost::asio;

namespace {

// The hello that makes the 65th session causes evictOne to drop another one.
constexpr std::size_t kMaxSessions = 64;
// Fingerprints of app keys remembered by onHello; beyond this number the oldest are forgotten.
constexpr std::size_t kMaxSeenKeys = 4096;
// Frames of the relay handled at once, and bytes waiting to go out; beyond them the relay is outrunning the hub
// and further frames are dropped.
constexpr std::size_t kMaxInFlight = 256;
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

void log(const std::string& line) { nv::coreLog(line); }

}  // namespace

// Shared by the service and its reader. Comparing a held Line with line_ tells a task whether its
// line is still the current one.
struct RemoteService::Line {
  std::unique_ptr<RelayLine> ws;
};

RemoteService::RemoteService(asio::io_context& io, HubDatabase& db, const RemoteKeys& keys, std::string relayUrl,
                             RemoteServiceOptions options)
    : io_(io),
      db_(db),
      keys_(keys),
      relayUrl_(std::move(relayUrl)),
      keyId_(relayKeyId(keys.publicKeyText())),
      options_(options) {}

// alive_ and self_ are shared with handlers that may still run later: the flag stops timers and
// tasks, the nulled pointer stops the write callbacks.
RemoteService::~RemoteService() {
  *alive_ = false;
  *self_ = nullptr;
  if (line_) line_->ws->abort();
}

// Replaces a running timer, so one timer slot leads to one start. In the handler alive is read
// before stopped_, because stopped_ is a member and may be gone.
void RemoteService::armTimer(std::unique_ptr<asio::steady_timer>& timer, std::chrono::seconds after) {
  if (timer) timer->cancel();
  timer = std::make_unique<asio::steady_timer>(io_, after);
  timer->async_wait([this, alive = alive_](boost::system::error_code ec) {
    if (ec || !*alive || stopped_) return;
    asio::co_spawn(io_, start(), asio::detached);
  });
}

// May be called at any time: it does nothing when stopped, when both switches are off or when a
// line exists. Clearing hungUp_ first is what allows scheduleRedial to work again after a hang-up.
asio::awaitable<void> RemoteService::start() {
  hungUp_ = false;
  if (stopped_) co_return;
  if (!isOn(RemoteSwitch::enabled) && !isOn(RemoteSwitch::anywhere)) co_return;
  if (relayUrl_.empty()) {
    error_ = "no relay configured on this hub (NVHUB_SIGNAL_URL)";
    co_return;
  }
  if (line_) co_return;
  RelayAddress address;
  try {
    address = relayHubAddress(relayUrl_, keyId_);
  } catch (const std::exception& e) {
    error_ = e.what();
  }
  // Also reached when relayHubAddress threw, since the host is then still empty. The reason stays
  // in error_, and the next try comes after the redial delay.
  if (address.host.empty()) {
    scheduleRedial();
    co_return;
  }
  if (!address.tls && !warnedPlain_) {
    warnedPlain_ = true;
    log("remote: the relay is dialled over ws://, so the line itself is not encrypted; every frame on it is sealed "
        "end to end all the same");
  }
  auto line = std::make_shared<Line>();
  line->ws = RelayLine::make(io_, std::move(address), options_.pingInterval);
  line->ws->onWritten([self = self_](boost::system::error_code) {
    // A failed write is the line's end, which its reader reports; later steps still run.
    if (RemoteService* s = *self) {
      s->writing_ = false;
      s->pump();
    }
  });
  // Set before the dial has finished, so another start during the dial finds a line and does not
  // open a second one.
  line_ = line;
  // The dial runs on its own: a switch request is answered without waiting for the relay.
  asio::co_spawn(io_, readLine(line), asio::detached);
}

// Owns the line from dial to end. After each wait it first checks alive, then whether line_ is
// still this line, because a hang-up or a new start may have happened in between.
asio::awaitable<void> RemoteService::readLine(std::shared_ptr<Line> line) {
  auto alive = alive_;
  std::string failure;
  std::optional<std::string> certificate;
  try {
    co_await line->ws->open();
  } catch (const RelayCertificateRefused& e) {
    certificate = logSafe(e.what());
    failure = "the relay's certificate was refused: " + *certificate;
  } catch (const boost::system::system_error& e) {
    failure = e.code().message();
    if (failure.empty()) failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!*alive) co_return;
  // Hung up or replaced during the dial: this line is closed without touching error_ or arming a
  // redial.
  if (line_ != line) {
    line->ws->abort();
    co_return;
  }
  if (!failure.empty()) {
    // Said once per reason, not at every redial: a refused certificate stays refused until someone acts.
    if (certificate && refusedCertificate_ != certificate) {
      log("remote: " + failure);
      refusedCertificate_ = certificate;
    }
    error_ = failure;
    lineEnded(line);
    co_return;
  }
  // A good connection clears the remembered refusal, so the same certificate error would be logged
  // again if it came back later.
  refusedCertificate_.reset();
  connected_ = true;
  since_ = std::chrono::system_clock::now();
  error_.reset();
  log("remote: connected to relay " + relayUrl_);
  while (true) {
    // Valid until the next read: the frame is handled before it.
    std::string_view text;
    bool ended = false;
    try {
      text = co_await line->ws->read();
    } catch (const boost::system::system_error& e) {
      // An ordinary close leaves error_ alone; other read errors are kept for toJson, and only
      // while this line is the current one.
      if (*alive && line_ == line && e.code() != boost::beast::websocket::error::closed) error_ = e.code().message();
      ended = true;
    }
    if (!*alive) co_return;
    if (ended || line_ != line) break;
    // The frame has already been read, so skipping it costs only that frame. With 256 requests
    // waiting the next one is dropped; reading goes on, so the line stays up.
    if (inFlight_ >= kMaxInFlight) {
      pace_.log("busy", "remote: the relay sends frames faster than the hub answers them; dropped one");
      continue;
    }
    std::string failed;
    try {
      // Thrown into the catch below: a binary frame that is not strict UTF-8 is dropped and the
      // line goes on.
      if (line->ws->lastBinary() && !nv::isStrictUtf8(text)) throw nv::RelayFrameNotUtf8();
      onRelayFrame(text);
    } catch (const std::exception& e) {
      // Only the exception's type goes to the log, not its message.
      failed = boost::core::demangle(typeid(e).name());
    }
    if (!*alive) co_return;
    if (!failed.empty()) log("remote: a frame through the relay failed (" + failed + "); dropped");
  }
  lineEnded(line);
}

// Does nothing for a line that hangUp has already taken out of line_, so a deliberate hang-up is
// not followed by this redial.
void RemoteService::lineEnded(const std::shared_ptr<Line>& line) {
  if (line_ != line) return;
  line_.reset();
  line->ws->abort();
  const auto code = line->ws->closeCode();
  const std::string reason = logSafe(line->ws->closeReason());
  // Close codes from 4000 up are left to applications by the WebSocket standard, so their reason
  // is the relay's own word and is shown as the error. Any other end is logged only if the line
  // had been connected, which keeps failed dials from logging at each redial.
  if (code && *code >= 4000 && !reason.empty()) {
    error_ = "relay closed the line (" + std::to_string(*code) + "): " + reason;
    log("remote: " + *error_);
  } else if (connected_) {
    log("remote: relay connection closed" + (code ? " (code " + std::to_string(*code) + ")" : std::string()) +
        "; dialling again in " + std::to_string(options_.redialDelay.count()) + " s");
  }
  connected_ = false;
  // Sessions belong to the line: apps have to say hello again on the next one.
  forgetConnections();
  scheduleRedial();
}

// Silent after a deliberate hang-up: hungUp_ stays set until start runs again.
void RemoteService::scheduleRedial() {
  if (hungUp_ || stopped_) return;
  if (!isOn(RemoteSwitch::enabled) && !isOn(RemoteSwitch::anywhere)) return;
  armTimer(redialTimer_, options_.redialDelay);
}

asio::awaitable<void> RemoteService::stop() {
  // Set before the wait below, so neither a timer nor a start can open a new line while the old
  // one closes.
  stopped_ = true;
  if (redialTimer_) redialTimer_->cancel();
  co_await hangUp("the hub is stopping");
}

// All state is cleared before the wait for the close, so whatever runs meanwhile sees no line. The
// line's reader then finds line_ changed and ends without a redial.
asio::awaitable<void> RemoteService::hangUp(std::string reason) {
  hangUpPending_ = false;
  if (hangUpFallbackTimer_) hangUpFallbackTimer_->cancel();
  hungUp_ = true;
  forgetConnections();
  if (redialTimer_) redialTimer_->cancel();
  // Taken out of the member first: a start during the close may put a new line there, and this
  // close must not touch it.
  auto line = std::move(line_);
  line_.reset();
  connected_ = false;
  if (line) {
    log("remote: hung up the relay line (" + reason + ")");
    co_await line->ws->close(reason);
  }
}

asio::awaitable<void> RemoteService::hangUpThenRedial(std::string reason) {
  co_await hangUp(std::move(reason));
  // Arms the timer directly, because scheduleRedial refuses while hungUp_ is set. The switches are
  // read after the close, as they may have changed during it.
  if (!stopped_ && (isOn(RemoteSwitch::enabled) || isOn(RemoteSwitch::anywhere)))
    armTimer(redialTimer_, options_.hangUpRedialDelay);
}

void RemoteService::forgetConnections() {
  clearSessions();
  unproven_.clear();
}

// Session entries hold iterators into sessionOrder_, so the two are emptied together.
void RemoteService::clearSessions() {
  push_.dropAll();
  sessions_.clear();
  sessionOrder_.clear();
  appKeyByConnection_.clear();
}

// Forgets one app connection in each place that names it. Requests already in the pipeline hold
// their own share of the session, so their answers can still be sealed and sent.
void RemoteService::dropConnection(const std::string& connection) {
  if (auto it = sessions_.find(connection); it != sessions_.end()) {
    // The list node goes first, while the entry that holds its iterator still exists.
    sessionOrder_.erase(it->second.order);
    sessions_.erase(it);
  }
  std::erase(unproven_, connection);
  appKeyByConnection_.erase(connection);
  push_.dropConnection(connection);
}

// Chooses what to drop above 64 sessions. With two or more connections that have not yet sent a
// frame that opens, the oldest of those goes, so a burst of hellos displaces other hellos and not
// working apps. With fewer, the session that has been quiet longest goes.
void RemoteService::evictOne() {
  while (sessions_.size() > kMaxSessions) {
    std::string victim;
    if (unproven_.size() < 2) {
      victim = sessionOrder_.front();
    } else {
      victim = unproven_.front();
      unproven_.pop_front();
      if (!sessions_.contains(victim)) continue;
    }
    dropConnection(victim);
  }
}

void RemoteService::enqueue(Outgoing step, bool front) {
  // Counts the text before sealing. With 67,108,800 bytes waiting, a 64-byte text still fits the
  // 67,108,864 limit and a 100-byte one is dropped. Steps and the relay proof carry no byte count,
  // so they are not dropped here.
  if (step.bytes > 0 && queuedBytes_ + step.bytes > kMaxQueuedBytes) {
    pace_.log("queue", "remote: the relay line is not taking frames as fast as the hub answers; dropped one");
    return;
  }
  queuedBytes_ += step.bytes;
  if (front)
    queue_.push_front(std::move(step));
  else
    queue_.push_back(std::move(step));
  pump();
}

// Starts at most one write or step and returns; its completion clears writing_ and calls pump
// again. The loop goes round only past frames that could not be sent.
void RemoteService::pump() {
  while (!writing_ && !queue_.empty()) {
    Outgoing o = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= o.bytes;
    if (o.step) {
      // A step holds the queue like a write does, so frames behind a hang-up wait until it is
      // done.
      writing_ = true;
      asio::co_spawn(io_, o.step(), [self = self_](std::exception_ptr) {
        // A failed step (a close that failed) is the line's end, which its reader reports; later steps still run.
        if (RemoteService* s = *self) {
          s->writing_ = false;
          s->pump();
        }
      });
      return;
    }
    std::string frame;
    try {
      // Sealed in queue order, so a session's counters leave rising.
      frame = o.raw       ? std::move(o.text)
              : o.session ? sealedRelayFrameText(o.connection, *o.session, o.text)
                          : relayFrameText(o.connection, o.text);
    } catch (const std::exception&) {
      // Text that cannot be sealed or framed is skipped, so it does not block what is behind it.
      continue;
    }
    auto line = line_;
    // Without a line the frame is dropped and not kept, because its session ended with the line.
    // The proof needs only a line.
    if (!line || !(o.raw || connected_)) continue;
    writing_ = true;
    line->ws->write(std::move(frame));
    return;
  }
}

// A null session sends the text unsealed, as onHello does for its answers.
void RemoteService::send(const std::string& connection, std::shared_ptr<nv::RemoteSession> session, std::string text) {
  Outgoing o;
  o.connection = connection;
  o.session = std::move(session);
  // Read before the text is moved away on the next line.
  o.bytes = text.size();
  o.text = std::move(text);
  enqueue(std::move(o));
}

// An empty result is treated as a protocol mismatch: the version is logged, as text if it is a
// string and as JSON otherwise, and the challenge stays unanswered.
void RemoteService::answerChallenge(const nlohmann::json& challenge) {
  auto proof = relayProof(challenge, keyId_, keys_.keyPair(), keys_.publicKeyText());
  if (!proof) {
    std::string v = "null";
    if (auto it = challenge.find("v"); it != challenge.end()) v = it->is_string() ? it->get<std::string>() : it->dump();
    log("remote: the relay speaks protocol " + logSafe(v) + " and this hub speaks " +
        std::to_string(kRelayProtocolVersion) + "; update the hub");
    return;
  }
  if (!line_) return;
  // Ahead of every app frame waiting to go out; the web socket takes one write at a time.
  Outgoing step;
  step.text = proof->dump();
  step.raw = true;
  enqueue(std::move(step), true);
}

// Tries the light reader first and falls back to the full parser, so both must give onRelayMembers
// the same meaning. A member of the wrong type counts as absent in both.
void RemoteService::onRelayFrame(std::string_view text) {
  using Kind = PlainJsonObject::Kind;
  if (relayFrameReader_.read(text)) {
    const auto& r = relayFrameReader_;
    auto str = [&r](std::string_view key) -> std::optional<std::string_view> {
      const auto* m = r.find(key);
      if (!m || m->kind != Kind::string) return std::nullopt;
      return m->text;
    };
    const auto t = str("t");
    if (t != "challenge") {
      const auto* close = r.find("close");
      // No whole object is passed, which is fine only because the challenge, the one frame that
      // reads it, does not come this way.
      onRelayMembers(t, str("c"), close && close->kind == Kind::literal && close->text == "true", str("f"), nullptr);
      return;
    }
  }
  // Any other spelling, and the challenge, whose proof reads the whole object.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  // Text that is not a JSON object is ignored without a log line.
  if (j.is_discarded() || !j.is_object()) return;
  auto str = [&j](const char* key) -> std::optional<std::string_view> {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get_ref<const std::string&>();
  };
  const auto close = j.find("close");
  // Only a literal true closes a connection; 1 or "true" does not.
  onRelayMembers(str("t"), str("c"), close != j.end() && *close == true, str("f"), &j);
}

// For a challenge `whole` must not be null. Other frames need a connection name, and `close` is
// looked at before `f`, so a frame with both only closes.
void RemoteService::onRelayMembers(std::optional<std::string_view> t, std::optional<std::string_view> c, bool close,
                                   std::optional<std::string_view> f, const nlohmann::json* whole) {
  if (t == "challenge") {
    answerChallenge(*whole);
    return;
  }
  if (t == "registered") {
    log("remote: the relay accepted this hub's key");
    return;
  }
  if (!c) return;
  const std::string connection(*c);
  if (close) {
    dropConnection(connection);
    return;
  }
  if (!f) return;
  auto session = sessions_.find(connection);
  // Having no session is what makes a frame a hello, so an app whose session was dropped has to
  // start with a new one.
  if (session == sessions_.end()) {
    auto inner = nlohmann::json::parse(*f, nullptr, false);
    if (inner.is_discarded()) return;
    onHello(connection, inner);
  } else {
    // A sealed frame is read once, by the session that opens it.
    onSealed(connection, session->second, *f);
  }
}

// Opens a session from an app's key. The order matters: the key is checked against those seen and
// noted, then the session is made and entered in the lists, and the plain answer goes out last.
void RemoteService::onHello(const std::string& connection, const nlohmann::json& frame) {
  auto key = nv::helloAppKey(frame);
  if (!key) {
    nlohmann::json id;
    if (frame.is_object() && frame.contains("id")) id = frame["id"];
    send(connection, nullptr,
         relayErrorAnswer(id, 426,
                          "this hub speaks only sealed frames through the relay; pair again, or open it at home once, "
                          "to learn its key")
             .dump());
    return;
  }
  auto fingerprint = nv::appKeyFingerprint(*key);
  if (!fingerprint) return;
  if (seenKeys_.contains(*fingerprint)) {
    pace_.log("hello",
              "remote: a hello through the relay named an app key seen before; not answered, because the app makes a "
              "new one for every connection and a repeat is a recording played back");
    return;
  }
  // Noted before the key is derived, so that two hellos with one key that arrive together get one answer.
  seenKeys_.insert(*fingerprint);
  seenKeyOrder_.push_back(*fingerprint);
  while (seenKeyOrder_.size() > kMaxSeenKeys) {
    seenKeys_.erase(seenKeyOrder_.front());
    seenKeyOrder_.pop_front();
  }
  // Stays empty for a hello without the newer key derivation; otherwise the same 32 random bytes
  // go into the session's keys and into the answer to the app.
  std::optional<std::string> nonce;
  if (nv::isKdf2Hello(frame)) {
    std::string n(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(n.data()), 32) != 1) return;
    nonce = std::move(n);
  }
  std::shared_ptr<nv::RemoteSession> session;
  try {
    session = std::make_shared<nv::RemoteSession>(nv::RemoteSession::make(*key, connection, nonce, keys_.keyPair()));
  } catch (const std::exception&) {
    // The key stays noted, so the app needs a new one to try again.
    return;
  }
  if (auto old = sessions_.find(connection); old != sessions_.end()) sessionOrder_.erase(old->second.order);
  // The entry keeps its place in sessionOrder_, so using or dropping the session needs no search
  // through that list.
  sessions_[connection] = SessionEntry{session, sessionOrder_.insert(sessionOrder_.end(), connection)};
  appKeyByConnection_[connection] = *fingerprint;
  // Stands here until a first sealed frame opens. The new connection is last in both lists, so
  // evictOne below takes an older one.
  unproven_.push_back(connection);
  evictOne();
  send(connection, nullptr, nv::helloFrame(connection, nonce));
}

void RemoteService::onSealed(const std::string& connection, SessionEntry& entry, std::string_view f) {
  // A share of its own: dropConnection below destroys the entry, and the request needs the session
  // until it is answered.
  auto session = entry.session;
  auto plain = session->open(f);
  // A frame that does not open changes nothing: the session neither counts as used nor as proven.
  if (!plain) return;
  // Moves the node to the end as the most recently used; splice keeps the stored iterator valid.
  sessionOrder_.splice(sessionOrder_.end(), sessionOrder_, entry.order);
  if (!unproven_.empty()) std::erase(unproven_, connection);
  AppFrame frame;
  nlohmann::json whole;
  // Frames the light reader cannot take are parsed in full, and `whole` is filled only then.
  if (!appFrameReader_.read(*plain) || !appFrameOf(appFrameReader_, frame)) {
    whole = nlohmann::json::parse(*plain, nullptr, false);
    if (whole.is_discarded() || !whole.is_object()) return;
    frame = appFrameOf(whole);
  }
  // The sealed frame cannot have been altered on the way, so it is believed over the plain hello
  // when the two disagree about the offer.
  if (!session->kdf2 && frame.kdf2) {
    dropConnection(connection);
    pace_.log("stripped",
              "remote: a frame through the relay says its app offered this hub's value for the key, and the offer "
              "was taken out of its hello on the way; the connection is not answered");
    return;
  }
  if (frame.t == "sub") {
    // After the light reader the full object is still missing, and the subscription needs it.
    if (whole.is_null()) whole = nlohmann::json::parse(*plain);
    subscribe(connection, std::move(session), std::move(whole));
  } else if (frame.t == "unsub") {
    push_.unsubscribe(connection, frame.id);
  } else {
    serveFrame(connection, std::move(session), std::move(frame));
  }
}

void RemoteService::subscribe(const std::string& connection, std::shared_ptr<nv::RemoteSession> session,
                              nlohmann::json frame) {
  // A subscription waits for its replayed request: a task of its own, so that the frames behind it do not.
  ++inFlight_;
  asio::co_spawn(
      io_,
      [this, alive = alive_, connection, session = std::move(session),
       frame = std::move(frame)]() mutable -> asio::awaitable<void> {
        std::string failed;
        try {
          co_await onSub(connection, std::move(session), std::move(frame));
        } catch (const std::exception& e) {
          failed = boost::core::demangle(typeid(e).name());
        }
        // Checked before the count is touched, because the service may have gone while the request
        // was replayed.
        if (!*alive) co_return;
        --inFlight_;
        if (!failed.empty()) log("remote: a frame through the relay failed (" + failed + "); dropped");
      },
      asio::detached);
}

asio::awaitable<void> RemoteService::onSub(std::string connection, std::shared_ptr<nv::RemoteSession> session,
                                           nlohmann::json frame) {
  // The push sender lives as long as the subscription; holding the session weakly lets it end when
  // the connection is dropped.
  std::weak_ptr<nv::RemoteSession> weak = session;
  RelayPush::Runner run = [this, connection](RelayJson f, Context context) -> asio::awaitable<RelayJson> {
    co_return co_await serveRelayed(nlohmann::json(f), connection, std::move(context));
  };
  RelayPush::Sender push = [this, connection, weak](std::string text) {
    auto s = weak.lock();
    // Pushes stop as soon as viewing is off or the session is gone; the message is dropped, not
    // kept.
    if (!s || !isOn(RemoteSwitch::enabled)) return;
    send(connection, s, std::move(text));
  };
  RelayJson answer = co_await push_.subscribe(std::move(run), connection, frame, std::move(push));
  // Bytes that are not valid UTF-8 are replaced in the output, where a plain dump would throw and
  // leave the app without an answer.
  send(connection, session, answer.dump(-1, ' ', false, RelayJson::error_handler_t::replace));
}

// The state shown for the remote switch. "since" is the time of the last connect and stays after
// the line ends, so it has to be read together with "connected". Time, error and change notes are
// left out when there are none.
RelayJson RemoteService::toJson() {
  RelayJson j = RelayJson::object();
  j["enabled"] = isOn(RemoteSwitch::enabled);
  j["anywhere"] = isOn(RemoteSwitch::anywhere);
  j["relay"] = relayUrl_;
  j["available"] = !relayUrl_.empty();
  j["connected"] = connected_;
  j["key"] = keys_.publicKeyText();
  if (since_) j["since"] = formatDbTime(std::chrono::time_point_cast<std::chrono::microseconds>(*since_));
  j["served"] = served_;
  j["subscribed"] = push_.count();
  if (error_) j["error"] = *error_;
  for (auto [member, key] : {std::pair{"changedAt", "remote.changedAt"}, std::pair{"changedBy", "remote.changedBy"},
                             std::pair{"anywhereChangedAt", "remote.anywhereChangedAt"},
                             std::pair{"anywhereChangedBy", "remote.anywhereChangedBy"}})
    if (auto v = setting(key)) j[member] = *v;
  return j;
}

}  // namespace kep
