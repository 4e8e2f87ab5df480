/*
 * Runs the media engine as a child process and keeps it in line with the wanted streams. apply
 * lets callers in one at a time; applyNow writes the config and then starts the engine, updates it
 * through its API or restarts it. startNow records what the process was started with, and
 * liveUpdate compares the wanted sources with that record. A process end reaches handleExit, which
 * chooses the next step, while pollLoop turns API answers into the reported state. After a wait,
 * coroutines check a weak reference to life_ or their cancellation state before touching members.
 * No lock guards the members, so this work must not run in parallel.
 */
#include "media/go2rtc_supervisor.h"
#include "nv_core/text/text.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "media/engine_http.h"
#include "media/go2rtc_client.h"
#include "nv_core/logging.h"
#include "nv_core/onvif/onvif_session.h"
#include "platform/async_process.h"

namespace kep {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::string_view trimmedView(std::string_view s) { return nv::text::trim(s); }

bool wordChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Rounds toward zero, so 1.9 seconds is logged as 1.
long long wholeSeconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// The code a child ended with; a signal reads as its negative number.
int exitCodeOf(const ProcessResult& r) { return r.termSignal != 0 ? -r.termSignal : r.exitCode; }

}  // namespace

std::string_view wireText(MediaState state) noexcept {
  switch (state) {
    case MediaState::notConfigured: return "notConfigured";
    case MediaState::starting: return "starting";
    case MediaState::running: return "running";
    case MediaState::degraded: return "degraded";
    case MediaState::stopped: return "stopped";
  }
  return "notConfigured";
}

// Sorts names into three groups that never overlap. From running {a:1, b:2} to desired {b:3, c:4},
// c is added, b changed and a removed. Only added names carry their source, because a changed one
// leads to a restart, which reads the config file.
EngineStreamChange engineStreamChange(const EngineSources& running, const EngineSources& desired) {
  EngineStreamChange c;
  for (const auto& [name, source] : desired) {
    auto it = running.find(name);
    if (it == running.end()) {
      c.added[name] = source;
    } else if (it->second != source) {
      c.changed.insert(name);
    }
  }
  for (const auto& [name, source] : running)
    if (!desired.contains(name)) c.removed.insert(name);
  return c;
}

asio::awaitable<std::optional<nlohmann::json>> readGo2rtcApi(asio::any_io_executor executor, int port,
                                                             std::string target) {
  try {
    const EngineHttpRequest req{"GET", std::move(target), "", ""};
    const EngineHttpLimits limits{.connect = 2s, .response = 3s, .body = 3s, .maxBody = 1024 * 1024};
    auto a = co_await engineHttp(executor, port, req, limits);
    if (a.status != 200 || a.bodyTimedOut) co_return std::nullopt;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (j.is_discarded()) co_return std::nullopt;
    // Valid JSON that is not an object still proves that something answers, so it yields an empty
    // object, not none.
    if (!j.is_object()) co_return nlohmann::json::object();
    co_return j;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// Tests by binding, so nothing is sent to whatever holds the port. The answer holds for this
// moment only; a listen error of the engine itself is handled in refuseListenFailure. A port out
// of range or a failed socket call reads as not taken.
bool loopbackPortTaken(int port) {
  if (port <= 0 || port > 65535) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // As the engine binds: a port left in TIME_WAIT by an engine that just ended is not taken.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is read straight after bind, before close can change it. A bind that fails for another
  // reason does not count as taken.
  const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// Finds the first bracketed word of letters, digits and underscores: "[a-b] [rtsp] text" gives
// "rtsp", because the hyphen disqualifies the first pair. Empty brackets are passed over too.
std::optional<std::string> engineModuleTag(std::string_view line) {
  for (std::size_t i = line.find('['); i != std::string_view::npos; i = line.find('[', i + 1)) {
    std::size_t j = i + 1;
    while (j < line.size() && wordChar(line[j])) ++j;
    if (j > i + 1 && j < line.size() && line[j] == ']') return std::string(line.substr(i + 1, j - i - 1));
  }
  return std::nullopt;
}

std::optional<std::string> engineStreamParameter(std::string_view line) {
  constexpr std::string_view key = "stream=";
  for (std::size_t i = line.find(key); i != std::string_view::npos; i = line.find(key, i + 1)) {
    // Skips a longer word that merely ends in the key, such as "upstream=x".
    if (i > 0 && wordChar(line[i - 1])) continue;
    std::size_t j = i + key.size();
    const std::size_t from = j;
    while (j < line.size() && line[j] != '"' && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    // An empty value does not end the search; a later "stream=" may still carry a name.
    if (j > from) return std::string(line.substr(from, j - from));
  }
  return std::nullopt;
}

// applyWake_ is set to the end of time and serves as a signal: it is not meant to expire, and
// cancelling it wakes the callers queued in apply.
Go2rtcSupervisor::Go2rtcSupervisor(asio::any_io_executor executor, Go2rtcSupervisorOptions options)
    : executor_(executor),
      options_(std::move(options)),
      supervisor_(executor, options_.backoff),
      applyWake_(executor, std::chrono::steady_clock::time_point::max()) {
  supervisor_.onEnd([this](const Supervisor::Ended& ended) { return handleExit(ended); });
  supervisor_.onRestart([this] {
    if (!stopping_) startNow();
  });
}

Go2rtcSupervisor::~Go2rtcSupervisor() {
  // Tasks are cancelled and life_ is dropped first, so a coroutine that resumes later finds out
  // and leaves without touching members. Clearing the two callbacks keeps the owner from being
  // called during teardown.
  tasks_.cancel();
  life_.reset();
  onState = nullptr;
  onStreamAuthFailure = nullptr;
  if (pollTimer_) pollTimer_->cancel();
  applyWake_.cancel();
  // The supervisor, going with it, kills the engine's group and reaps it.
}

std::optional<int> Go2rtcSupervisor::pid() const {
  if (!supervisor_.child()) return std::nullopt;
  return supervisor_.child()->pid();
}

// The new state is stored before the callback runs, so a callback that reads it sees the new
// value. Setting the same state again notifies nobody.
void Go2rtcSupervisor::setState(MediaState state) {
  if (state == state_) return;
  state_ = state;
  if (onState) onState(state);
}

asio::awaitable<void> Go2rtcSupervisor::apply(std::vector<MediaStream> streams) {
  std::weak_ptr<int> alive = life_;
  // With both counters at 5, a caller takes ticket 5 and goes straight on. The next takes 6 and
  // waits until Turn raises applyServing_ to 6.
  const std::uint64_t ticket = applyTickets_++;
  while (ticket != applyServing_) {
    boost::system::error_code ec;
    // A cancelled wait is the normal wake-up, so its error is ignored. The cancel wakes all the
    // waiters, and the loop sends back those whose turn has not come.
    co_await applyWake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (alive.expired()) co_return;
  }
  // The next queued call runs once this one ends, whatever its outcome.
  struct Turn {
    // A destructor passes the turn on even when applyNow throws; otherwise one failed call would
    // block the queue for good. The weak reference covers a supervisor destroyed in the meantime.
    Go2rtcSupervisor* self;
    std::weak_ptr<int> alive;
    ~Turn() {
      if (alive.expired()) return;
      ++self->applyServing_;
      self->applyWake_.cancel();
    }
  } turn{this, alive};
  co_await applyNow(std::move(streams));
}

asio::awaitable<void> Go2rtcSupervisor::applyNow(std::vector<MediaStream> streams) {
  std::weak_ptr<int> alive = life_;
  streams_ = std::move(streams);
  const std::string full = go2rtcYaml(streams_, options_.ffmpegPath, options_.ports, options_.credentials);
  // The same YAML without streams. Comparing it separately shows whether anything besides the
  // streams changed, which a live update cannot apply.
  settingsYaml_ = go2rtcYaml({}, options_.ffmpegPath, options_.ports, options_.credentials);
  desiredSources_ = go2rtcSources(streams_);
  // Written before the checks below, so the file holds the newest streams even when no engine is
  // started now.
  writeConfig(full);
  if (!options_.executable) {
    setState(MediaState::notConfigured);
    co_return;
  }
  if (stopping_) co_return;
  // Also the case while a restart is pending: startNow cancels the wait and starts at once with
  // the new config.
  if (!supervisor_.child()) {
    startNow();
    co_return;
  }
  if (settingsYaml_ == runningSettingsYaml_ && desiredSources_ == runningSources_) co_return;
  const bool live = co_await liveUpdate();
  if (alive.expired()) co_return;
  if (live) {
    // Restores the full text if the file changed during the live update; an unchanged file is left
    // alone.
    writeConfig(full);
    co_return;
  }
  co_await restart();
}

// Leaves a file that already holds this text untouched. The inner block closes the reader before
// the file is written.
void Go2rtcSupervisor::writeConfig(const std::string& text) {
  {
    std::ifstream in(options_.configPath, std::ios::binary);
    if (in) {
      std::stringstream old;
      old << in.rdbuf();
      if (old.str() == text) return;
    }
  }
  writeOwnerOnlyFile(options_.configPath, text);
}

// Returns true only if the engine accepted every change. Reasons that need no request are checked
// first, and viewers are counted before anything is altered. A refusal halfway leaves the engine
// partly updated, but the false makes applyNow restart it from the complete file.
asio::awaitable<bool> Go2rtcSupervisor::liveUpdate() {
  std::weak_ptr<int> alive = life_;
  const EngineStreamChange change = engineStreamChange(runningSources_, desiredSources_);
  // Copied before the first wait, so the record made at the end is the set that was compared here.
  const EngineSources desired = desiredSources_;
  Go2rtcClient client(executor_, options_.ports.api);
  std::optional<std::string> reason;
  if (settingsYaml_ != runningSettingsYaml_) {
    reason = "its settings changed";
  } else if (state_ != MediaState::running) {
    reason = "its API has not answered yet";
  } else if (!change.changed.empty()) {
    reason = "the source of " + nv::text::join(change.changed, ", ") + " changed";
  } else if (!change.removed.empty()) {
    const auto counts = co_await client.streamCounts();
    if (alive.expired()) co_return false;
    if (!counts) {
      // Not knowing the viewers is reason enough to give up the live update; no stream is removed
      // on a guess.
      reason = "it did not say who is watching " + nv::text::join(change.removed, ", ");
    } else {
      // A name missing from the engine's answer counts as unwatched, as there is no consumer to
      // cut off.
      std::vector<std::string> watched;
      for (const auto& name : change.removed)
        if (auto it = counts->find(name); it != counts->end() && it->second >= 1) watched.push_back(name);
      if (!watched.empty()) reason = nv::text::join(watched, ", ") + " still has viewers";
    }
  }
  if (!reason) {
    for (const auto& [name, source] : change.added) {
      const bool ok = co_await client.addStream(name, source);
      if (alive.expired()) co_return false;
      if (!ok) {
        reason = "adding " + name + " was refused";
        break;
      }
    }
  }
  if (!reason) {
    for (const auto& name : change.removed) {
      const bool ok = co_await client.removeStream(name);
      if (alive.expired()) co_return false;
      if (!ok) {
        reason = "removing " + name + " was refused";
        break;
      }
    }
  }
  if (reason) {
    nv::coreLog("go2rtc: restarting rather than updating live: " + *reason);
    co_return false;
  }
  // Recorded only after every call succeeded; the next comparison builds on it.
  runningSources_ = desired;
  ++liveUpdates_;
  std::string line = "go2rtc: updated live, no restart (" + std::to_string(change.added.size()) + " added, " +
                     std::to_string(change.removed.size()) + " removed";
  if (!change.added.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, source] : change.added) names.push_back(name);
    line += ": " + nv::text::join(names, ", ");
  }
  nv::coreLog(line + ")");
  co_return true;
}

asio::awaitable<void> Go2rtcSupervisor::start() {
  startNow();
  co_return;
}

// Does nothing harmful when called twice: an existing child or a stop under way ends it early.
// Both the first start and the supervisor's restart callback come through here.
void Go2rtcSupervisor::startNow() {
  // Comes before the early return, so a pending restart cannot fire later on top of this start.
  supervisor_.cancelRestart();
  if (supervisor_.child() || stopping_) return;
  if (!options_.executable) {
    setState(MediaState::notConfigured);
    return;
  }
  setState(MediaState::starting);
  // Records what this process reads at launch. liveUpdate compares against these values, so they
  // must change together with the process.
  runningSettingsYaml_ = settingsYaml_;
  runningSources_ = desiredSources_;
  // Another program on the engine's API port would answer every poll and be taken for the engine.
  if (loopbackPortTaken(options_.ports.api)) {
    failStart("its API port " + std::to_string(options_.ports.api) +
              " on 127.0.0.1 is already taken by another program");
    return;
  }
  std::shared_ptr<ChildProcess> process;
  try {
    // The engine reads its settings from the config file, so applyNow must have written it before.
    // Its output arrives in onOutput.
    process = std::make_shared<ChildProcess>(executor_, *options_.executable,
                                             std::vector<std::string>{"-config", options_.configPath.string()},
                                             [this](std::string_view chunk) { onOutput(chunk); });
  } catch (const ProcessStartError& e) {
    failStart(e.what());
    return;
  }
  supervisor_.adopt(process);
  // Identifies this process. Polling and stopping carry the number across their waits, to notice
  // when another process has taken its place.
  const std::uint64_t run = supervisor_.run();
  ++starts_;
  // Clears what the previous process left behind. An error from a failed start thus stays visible
  // until a start succeeds.
  lastError_.reset();
  runningVersion_.reset();
  runningRevision_.reset();
  listenErrors_.clear();
  apiListenFailed_ = false;
  startPolling(run);
  nv::coreLog("go2rtc started (pid " + std::to_string(process->pid()) + ")");
}

// Shared by a taken port and a process that could not be launched. There is no child whose end
// could trigger a restart, so the retry is scheduled here.
void Go2rtcSupervisor::failStart(const std::string& why) {
  setState(MediaState::degraded);
  lastError_ = why;
  // A running time of zero tells the backoff that nothing ran.
  const auto delay = supervisor_.backoff().next(RestartBackoff::Duration::zero());
  nv::coreLog("NV-KEP-007: could not start go2rtc: " + why + "; retrying in " + std::to_string(wholeSeconds(delay)) +
              "s");
  supervisor_.restartAfter(delay);
}

void Go2rtcSupervisor::refuseListenFailure(std::uint64_t run, const std::string& line) {
  // The engine may print several such lines; the flag lets only the first act, until startNow
  // clears it for the next process.
  if (apiListenFailed_ || !supervisor_.child() || run != supervisor_.run() || stopping_) return;
  // Set before anything else, because a poll may be in flight: its answer, perhaps from the other
  // program, then fails the current() test and cannot report running.
  apiListenFailed_ = true;
  if (pollTimer_) pollTimer_->cancel();
  lastError_ = "it could not listen on its API port " + std::to_string(options_.ports.api) + ": " + line;
  nv::coreLog("NV-KEP-007: go2rtc could not listen on its API port " + std::to_string(options_.ports.api) +
              "; stopping it, whatever answers there is not it");
  setState(MediaState::degraded);
  // Spawned because this runs inside the output callback, which cannot await the stop.
  tasks_.spawn(executor_, stopRefused(run));
}

asio::awaitable<void> Go2rtcSupervisor::stopRefused(std::uint64_t run) {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  // It may have ended on its own before this ran.
  if (run != supervisor_.run() || !supervisor_.child()) co_return;
  const ProcessResult result = co_await supervisor_.child()->stop(options_.stopGrace);
  // Cancellation comes from the destructor, so no member may be touched after it.
  if (cancelled(cancellation)) co_return;
  supervisor_.settle(run, result);
}

// The end of the current engine process, stopped or not (the supervisor hands over only that one).
Supervisor::Next Go2rtcSupervisor::handleExit(const Supervisor::Ended& ended) {
  // An engine killed by signal 9 gives -9, one that exits with 1 gives 1.
  const int code = exitCodeOf(ended.result);
  if (pollTimer_) pollTimer_->cancel();
  lastExitCode_ = code;
  // The order matters: a stop outranks a planned restart, and both outrank the backoff.
  if (stopping_) {
    setState(MediaState::stopped);
    return Supervisor::nothing();
  }
  if (restartingForConfig_) {
    // Used up by this one end, so a later crash goes through the backoff again. A planned restart
    // leaves no exit code to report.
    restartingForConfig_ = false;
    lastExitCode_.reset();
    return Supervisor::restartNow();
  }
  // An engine stopped for its API listen failure never really started: the backoff grows as for a failed start.
  const auto ranFor = apiListenFailed_ ? RestartBackoff::Duration::zero() : ended.ranFor;
  const auto delay = supervisor_.backoff().next(ranFor);
  setState(MediaState::degraded);
  nv::coreLog("NV-KEP-007: go2rtc exited with " + std::to_string(code) + " after " +
              std::to_string(wholeSeconds(ranFor)) + "s; restarting in " + std::to_string(wholeSeconds(delay)) +
              "s (attempt " + std::to_string(supervisor_.backoff().attempts()) + ")");
  return Supervisor::waitThenRestart(delay);
}

void Go2rtcSupervisor::startPolling(std::uint64_t run) {
  if (pollTimer_) pollTimer_->cancel();
  apiAnswered_ = false;
  // A new timer for each run: an older loop keeps its own alive through the shared pointer, and
  // cancelling that one cannot disturb the new loop.
  pollTimer_ = std::make_shared<asio::steady_timer>(executor_);
  tasks_.spawn(executor_, pollLoop(run, pollTimer_));
}

asio::awaitable<void> Go2rtcSupervisor::pollLoop(std::uint64_t run, std::shared_ptr<asio::steady_timer> timer) {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  // The first poll goes out without delay.
  std::chrono::milliseconds delay = 0ms;
  // Asked again after each wait, since by then the process may have ended, been replaced or been
  // told to stop.
  const auto current = [&] {
    return !cancelled(cancellation) && run == supervisor_.run() && supervisor_.child() && !stopping_ &&
           !apiListenFailed_;
  };
  while (true) {
    timer->expires_after(delay);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !current()) co_return;
    auto answer = co_await readGo2rtcApi(executor_, options_.ports.api, "/api");
    // Cancelling the timer does not interrupt a request in progress, so the answer may belong to a
    // run that is over.
    if (!current()) co_return;
    if (answer) {
      apiAnswered_ = true;
      // A field that is absent or not a string leaves the earlier value in place.
      if (auto v = answer->find("version"); v != answer->end() && v->is_string())
        runningVersion_ = v->get<std::string>();
      if (auto r = answer->find("revision"); r != answer->end() && r->is_string())
        runningRevision_ = r->get<std::string>();
      if (state_ != MediaState::running) nv::coreLog("go2rtc API is answering");
      setState(MediaState::running);
      // Once the run counts as stable, a later crash starts again with the backoff's first delay.
      if (supervisor_.stable()) supervisor_.backoff().reset();
    } else {
      // A missed answer only lowers the state; the process is left running and the next answer
      // raises it again.
      setState(MediaState::degraded);
    }
    // setState may have called the owner's callback, which can change what current() looks at.
    if (!current()) co_return;
    // apiAnswered_ stays set for the whole run, so a later missed poll does not bring back the
    // interval used before the first answer.
    delay = apiAnswered_ ? options_.pollWhileAnswering : options_.pollUntilAnswered;
  }
}

asio::awaitable<bool> Go2rtcSupervisor::untilAnswering(std::chrono::milliseconds limit) {
  std::weak_ptr<int> alive = life_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(executor_);
  std::vector<asio::ip::address> loopback;
  loopback.push_back(asio::ip::make_address_v4("127.0.0.1"));
  // alive is tested first, so no member is read once the object is gone.
  while (!alive.expired() && !stopping_ && options_.executable) {
    // The API answering is what the poll sets running on; the restream's own port may open a moment apart.
    if (state_ == MediaState::running) {
      const bool rtsp = co_await nv::isPortOpen(loopback, options_.ports.rtsp, 500ms);
      if (alive.expired()) co_return false;
      // The state is checked again because it can change during the port test, which may take up
      // to 500 ms.
      if (rtsp && state_ == MediaState::running) co_return true;
    }
    // Checked after the attempt, so even a limit of zero gets one try.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    // Waits 200 ms or whatever is left: with 50 ms to the deadline it waits 50.
    pause.expires_after(
        std::min<std::chrono::steady_clock::duration>(200ms, deadline - std::chrono::steady_clock::now()));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return false;
}

asio::awaitable<void> Go2rtcSupervisor::restart() {
  if (!supervisor_.child()) {
    startNow();
    co_return;
  }
  std::weak_ptr<int> alive = life_;
  // Set before the stop begins, so handleExit sees it whichever way the end is noticed, and
  // restarts at once without a backoff delay.
  restartingForConfig_ = true;
  ++reloads_;
  nv::coreLog("go2rtc config changed, restarting it");
  // Read before the wait, because a new process may already be running when the wait is over.
  const std::uint64_t run = supervisor_.run();
  // The old engine gets the stop grace, then SIGKILL, so a hung one never holds the apply queue.
  const ProcessResult result = co_await supervisor_.child()->stop(options_.stopGrace);
  if (alive.expired()) co_return;
  // Its end starts the new one at once, if the supervisor has not seen it first.
  supervisor_.settle(run, result);
}

asio::awaitable<void> Go2rtcSupervisor::stop() {
  // Set first: startNow refuses to launch and pollLoop ends while it is set.
  stopping_ = true;
  if (pollTimer_) pollTimer_->cancel();
  // Taken from the supervisor: neither its end nor a pending restart starts anything again.
  std::shared_ptr<ChildProcess> process = supervisor_.take();
  // Reported before the process has ended; the wait for it follows.
  setState(MediaState::stopped);
  if (!process) co_return;
  std::weak_ptr<int> alive = life_;
  const ProcessResult result = co_await process->stop(options_.stopGrace);
  if (alive.expired()) co_return;
  // Recorded here, because a process taken from the supervisor no longer passes through
  // handleExit.
  lastExitCode_ = exitCodeOf(result);
  nv::coreLog("go2rtc stopped");
}

void Go2rtcSupervisor::onOutput(std::string_view chunk) {
  // The child's lines end at line feeds; the engine's carriage returns end lines too.
  while (true) {
    const auto cr = chunk.find('\r');
    // Without a carriage return this is the whole rest. "a\rb" is handled as "a" and then "b"; the
    // empty piece after a trailing one is skipped.
    const std::string_view line = chunk.substr(0, cr);
    const std::string_view text = trimmedView(line);
    if (!text.empty()) {
      std::optional<std::string> module;
      if (line.find("listen error") != std::string_view::npos) {
        // An untagged listen error is kept under "?". Only the "api" module leads to a stop below;
        // errors of other modules are merely shown by toJson.
        module = engineModuleTag(line).value_or("?");
        listenErrors_[*module] = std::string(text);
      }
      nv::coreLog("[go2rtc] " + std::string(line));
      // Comes after the log call, so the engine's own line stands before the explanation.
      if (module == "api") refuseListenFailure(supervisor_.run(), std::string(text));
      if (line.find("wrong user/pass") != std::string_view::npos) {
        if (auto stream = engineStreamParameter(line); stream && onStreamAuthFailure) onStreamAuthFailure(*stream);
      }
    }
    if (cr == std::string_view::npos) break;
    chunk.remove_prefix(cr + 1);
  }
}

// Optional values and zero counters are left out, so a missing key means unknown or not happened.
nlohmann::ordered_json Go2rtcSupervisor::toJson() const {
  nlohmann::ordered_json j;
  j["state"] = wireText(state_);
  j["expectedVersion"] = kExpectedVersion;
  if (runningVersion_) j["runningVersion"] = *runningVersion_;
  if (runningRevision_) j["runningRevision"] = *runningRevision_;
  // The first character of the expected version is dropped and the rest searched for anywhere in
  // the reported text: an expected "v1.2.3" would match "1.2.3" as well as "v1.2.3".
  if (runningVersion_ && runningVersion_->find(kExpectedVersion.substr(1)) == std::string::npos)
    j["versionMismatch"] = true;
  j["streams"] = streams_.size();
  j["restarts"] = supervisor_.backoff().attempts();
  if (reloads_ > 0) j["reloads"] = reloads_;
  if (liveUpdates_ > 0) j["liveUpdates"] = liveUpdates_;
  if (!listenErrors_.empty()) j["listenErrors"] = listenErrors_;
  if (lastExitCode_) j["lastExitCode"] = *lastExitCode_;
  if (lastError_) j["lastError"] = *lastError_;
  if (state_ == MediaState::degraded || state_ == MediaState::stopped)
    j["error"] = {{"code", "NV-KEP-007"}, {"summary", "media engine (go2rtc) down"}};
  return j;
}

asio::awaitable<void> rotateRestreamAccount(Go2rtcSupervisor& supervisor, const std::filesystem::path& keysDirectory,
                                            std::function<asio::awaitable<void>()> reconcile) {
  // Comes before reconcile, so an apply made there builds its YAML with the new account. With an
  // empty reconcile nothing here touches the running engine.
  supervisor.setCredentials(rotateRestreamCredentials(keysDirectory));
  nv::coreLog("restream password rotated after an unpair; every viewer has to ask /api/v1/live for a new URL");
  if (reconcile) co_await reconcile();
}

}  // namespace kep
