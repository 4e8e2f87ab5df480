/*
 * Keeps one renderer process drawing what the hub wants on its screens: walls, a setup card, or a
 * card that wakes a sleeping screen. A refresh reads the screens, walls and cameras, decides what
 * to show, builds the document text and passes it to apply or showCard, which write the file and
 * start or signal the process. The last document, the card flag and the supervisor's child
 * together say what is on screen now. A stopped renderer goes through a retiring list that the
 * next start waits on, and an exit or failed start sets the earliest time for another. Refreshes
 * suspend at several points, so state is checked again after waits.
 */
#include "walls/wall_renderer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdlib>
#include <system_error>

#include "host/host_profile.h"
#include "nv_core/logging.h"
#include "platform/async_process.h"
#include "state/text_util.h"
#include "walls/wall_document.h"

namespace kep {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

// Used both for the document's motion member and for the key that decides whether the text is
// rebuilt; the two must use the same span, or a kept text would show an outdated flag.
constexpr auto kMotionFlag = std::chrono::seconds(6);

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += state_detail::printable(s);
  }
  return out;
}

}  // namespace

WallRenderer::WallRenderer(asio::any_io_executor executor, std::function<std::vector<nv::Camera>()> cameras,
                           WallRepository& walls, WallEngine engine, WallRendererOptions options)
    : executor_(std::move(executor)),
      cameras_(std::move(cameras)),
      walls_(walls),
      engine_(std::move(engine)),
      options_(std::move(options)),
      screens_(options_.sysfsRoot),
      supervisor_(executor_, RestartBackoff::Options{}) {
  supervisor_.onEnd([this](const Supervisor::Ended& ended) { return handleExit(ended); });
  // A default that sends live stream observations to the host profiles; the member can be replaced
  // after construction.
  observeLiveStreams = [](const std::vector<TileStream>& tiles) { hostProfiles().measurements().observe(tiles); };
  // The engine probe is set up only when the options bring no measurer of their own.
  if (!options_.measurer) {
    engineProbe_.emplace();
    engineProbe_->rtspPort = engine_.rtspPort;
    engineProbe_->addStream = engine_.addStream;
    engineProbe_->removeStream = engine_.removeStream;
  }
}

// Everything a walls document depends on; equal keys give the same text.
struct WallRenderer::DocumentKey {
  bool multi = false;
  std::vector<std::pair<std::string, std::string>> placements;  // output, wall id
  // In the same order as placements, one size for each.
  std::vector<ScreenSize> sizes;
  // The revisions stand in for the wall and camera contents, which keeps the comparison cheap.
  std::uint64_t wallsRevision = 0;
  std::uint64_t camerasRevision = 0;
  bool engineRunning = false;
  int starts = 0;
  int rtspPort = 0;
  RestreamCredentials credentials;
  std::string language;
  HostKnobs knobs;
  bool downscale = false;
  std::uint64_t tileStreams = 0;
  std::string state;  // three flags per camera shown
  // Compares every member, so anything new that affects the text must be added here, or an
  // outdated document is returned as current.
  bool operator==(const DocumentKey&) const = default;
};

// Defined after DocumentKey, which is declared only by name until this point, so the type is
// complete where its holder is destroyed.
WallRenderer::~WallRenderer() = default;

TvStrings WallRenderer::currentStrings() { return strings ? strings() : TvStrings::forLanguage("en"); }

// Each new motion restarts the span, so the flag drops 6 seconds after the latest one; the
// document shows it from the next refresh on.
void WallRenderer::noteMotion(const std::string& cameraId) { motionAt_[cameraId] = std::chrono::steady_clock::now(); }

// Answers from a memo when it can, else through restreamOf. The memo holds for one combination of
// camera revision, port and account, and is emptied as a whole when any of them changes, since
// each URL is built from all three.
std::optional<std::string> WallRenderer::restreamFor(const nv::Camera& camera, const std::string& stream,
                                                     const std::optional<std::string>& lens) const {
  // Only for the cameras of the kept list: a camera object from elsewhere may differ under the same id.
  const bool memo = inputs_ && inputs_->valid && inputs_->camerasRevision && camerasRevision &&
                    camerasRevision() == *inputs_->camerasRevision && inputs_->byId.contains(camera.id());
  std::tuple<std::string, std::string, std::string> key;
  if (memo) {
    const int port = engine_.rtspPort ? engine_.rtspPort() : 0;
    RestreamCredentials account = engine_.credentials ? engine_.credentials() : RestreamCredentials{};
    if (restreamMemo_.camerasRevision != *inputs_->camerasRevision || restreamMemo_.rtspPort != port ||
        !(restreamMemo_.credentials == account)) {
      restreamMemo_.urls.clear();
      restreamMemo_.camerasRevision = *inputs_->camerasRevision;
      restreamMemo_.rtspPort = port;
      restreamMemo_.credentials = std::move(account);
    }
    // No lens and an empty lens share a key, because restreamOf treats them alike.
    key = {camera.id(), stream, lens.value_or("")};
    if (auto it = restreamMemo_.urls.find(key); it != restreamMemo_.urls.end()) return it->second;
  }
  auto url = restreamOf(camera, stream, lens);
  // A result of no URL is remembered too.
  if (memo) restreamMemo_.urls.emplace(std::move(key), url);
  return url;
}

// Picks the stream in three steps: by lens, then by role, then simply the first one. A camera
// without media streams gives no URL.
std::optional<std::string> WallRenderer::restreamOf(const nv::Camera& camera, const std::string& stream,
                                                    const std::optional<std::string>& lens) const {
  const auto media = cameraMediaStreams(camera);
  if (media.empty()) return std::nullopt;
  const MediaStream* chosen = nullptr;
  if (lens && !lens->empty()) {
    std::vector<const nv::CameraStream*> ofLens;
    for (const auto& s : camera.streams)
      if (s.sourceToken == *lens) ofLens.push_back(&s);
    if (!ofLens.empty()) {
      // Relies on the order of the camera's streams: with a lens that has streams A, B and C,
      // "main" takes A and any other name takes C. A lens with one stream gives that one for both.
      const std::string& wanted = stream == "main" ? ofLens.front()->url : ofLens.back()->url;
      for (const auto& m : media)
        if (m.url == wanted) {
          chosen = &m;
          break;
        }
    }
  }
  if (!chosen) {
    const StreamRole role = stream == "main" ? StreamRole::main : StreamRole::sub;
    for (const auto& m : media)
      if (m.role == role) {
        chosen = &m;
        break;
      }
  }
  // Reached when neither the lens nor the role matched; showing some stream is preferred to
  // leaving the tile out.
  if (!chosen) chosen = &media.front();
  return loopbackRestreamUrl(*chosen, engine_.credentials ? engine_.credentials() : RestreamCredentials{},
                             engine_.rtspPort ? engine_.rtspPort() : 0);
}

// Asked at each process start, so a changed knob or debug setting reaches a renderer only when it
// is started anew.
std::vector<std::string> WallRenderer::rendererEnvironment() {
  std::vector<std::string> env;
  const HostKnobs k = knobs ? knobs() : HostKnobs{};
  // The hub's own values reach the renderer by inheritance and win over the knobs.
  if (k.hwdec && !std::getenv("NVWALL_HWDEC")) env.push_back("NVWALL_HWDEC=" + *k.hwdec);
  if (k.rssLimitMb && !std::getenv("NVWALL_RSS_LIMIT_MB"))
    env.push_back("NVWALL_RSS_LIMIT_MB=" + std::to_string(*k.rssLimitMb));
  if (walls_.debugOverlay()) env.push_back("NVWALL_DEBUG=1");
  return env;
}

HostKnobs WallRenderer::currentKnobs() { return knobs ? knobs() : HostKnobs{}; }

// Keeps walls and cameras between refreshes and reads each again only when its revision moved.
// Without a camera revision function the cameras are read at every call. The returned reference is
// to the kept object, which the next call may refill.
const WallRenderer::Inputs& WallRenderer::inputs() {
  if (!inputs_) inputs_ = std::make_unique<Inputs>();
  Inputs& in = *inputs_;
  // Both revisions are taken before the data: a change in between leaves the older number here, so
  // the next call reads again.
  const std::uint64_t walls = walls_.revision();
  const std::optional<std::uint64_t> cameras =
      camerasRevision ? std::optional<std::uint64_t>(camerasRevision()) : std::nullopt;
  const bool wallsStale = !in.valid || walls != in.wallsRevision;
  const bool camerasStale = !in.valid || !cameras || cameras != in.camerasRevision;
  in.valid = false;  // until both are read: a read that throws leaves nothing half kept
  if (wallsStale) {
    // Fresh lists are made rather than the old ones edited, because a suspended refresh may still
    // hold the old ones.
    auto all = std::make_shared<std::vector<nv::HubWall>>(walls_.walls());
    const auto down = walls_.takenDown();
    auto standing = std::make_shared<std::vector<nv::HubWall>>();
    for (const auto& w : *all)
      if (!down.contains(w.id)) standing->push_back(w);
    in.all = std::move(all);
    in.standing = std::move(standing);
    in.wallsRevision = walls;
  }
  if (camerasStale) {
    in.cameras = cameras_();
    in.byId.clear();
    // Holds positions in in.cameras; for a repeated id the first camera counts.
    for (std::size_t i = 0; i < in.cameras.size(); ++i) in.byId.emplace(in.cameras[i].id(), i);
    in.camerasRevision = cameras;
  }
  in.valid = true;
  return in;
}

// Gathers everything the text depends on into a key and returns the kept text when the key is
// unchanged; otherwise it builds anew. Unless multi is set, placements must have at least one
// entry, and only the first is drawn.
std::string WallRenderer::wallsDocument(const std::vector<WallPlacement>& placements, bool multi,
                                        const ScreenReading& screens) {
  followEngineStarts();
  const Inputs& in = inputs();
  DocumentKey key;
  key.multi = multi;
  for (const auto& p : placements) {
    key.placements.emplace_back(p.output, p.wall.id);
    key.sizes.push_back(screens.sizeOf(p.output));
  }
  key.wallsRevision = in.wallsRevision;
  key.camerasRevision = in.camerasRevision.value_or(0);
  key.engineRunning = engine_.running && engine_.running();
  key.starts = engine_.starts ? engine_.starts() : 0;
  key.rtspPort = engine_.rtspPort ? engine_.rtspPort() : 0;
  key.credentials = engine_.credentials ? engine_.credentials() : RestreamCredentials{};
  key.language = currentStrings().language();
  key.knobs = currentKnobs();
  key.downscale = downscaling();
  key.tileStreams = tileStreamsVersion_;
  {
    const auto now = std::chrono::steady_clock::now();
    std::set<std::string> seen;
    for (const auto& p : placements)
      for (const auto& tile : p.wall.tiles) {
        auto it = in.byId.find(tile.cameraId);
        if (it == in.byId.end() || !seen.insert(tile.cameraId).second) continue;
        const nv::Camera& c = in.cameras[it->second];
        auto m = motionAt_.find(c.id());
        // Three letters per camera in order of first appearance, a repeated camera counted once:
        // "o-R" is signed in, no recent motion, recording, and "rm-" is refused, motion, not
        // recording.
        key.state.push_back(signInRefused && signInRefused(c) ? 'r' : 'o');
        key.state.push_back(m != motionAt_.end() && now - m->second < kMotionFlag ? 'm' : '-');
        key.state.push_back(isRecording && isRecording(c.id()) ? 'R' : '-');
      }
  }
  // A list without a revision may have changed at any time: its documents are never kept.
  if (in.camerasRevision && documentKey_ && *documentKey_ == key) return documentText_;
  DocumentSources sources = documentSources(in.cameras);
  // Uses the same screen reading as the key's sizes, so key and text cannot disagree on them. The
  // reference is good because sources does not outlive this call.
  sources.screenSize = [&screens](const std::string& output) { return screens.sizeOf(output); };
  std::string text = multi ? multiScreenDocument(placements, sources)
                           : screenDocument(placements.front().wall, placements.front().output, sources).dump();
  ++documentBuilds_;
  // Kept with the version it started from: a change during the build (an engine answering at once) is seen by
  // the next refresh.
  documentKey_ = std::make_unique<DocumentKey>(std::move(key));
  documentText_ = text;
  return text;
}

// The callbacks capture this and are meant for the build that follows, not for keeping.
DocumentSources WallRenderer::documentSources(const std::vector<nv::Camera>& cameras) {
  DocumentSources s;
  s.cameras = cameras;
  s.tileUrl = [this](const nv::Camera& c, const nv::HubWallTile& t, int w, int h) {
    return tileUrl(c, t.stream, w, h, t.lens);
  };
  // One moment for all cameras, so two tiles of a wall are judged against the same clock.
  const auto now = std::chrono::steady_clock::now();
  s.cameraState = [this, now](const nv::Camera& c) {
    Json st = Json::object();
    st["link"] = signInRefused && signInRefused(c) ? "signInRefused" : "ok";
    auto it = motionAt_.find(c.id());
    st["motion"] = it != motionAt_.end() && now - it->second < kMotionFlag;
    st["recording"] = isRecording ? isRecording(c.id()) : false;
    return st;
  };
  // While the engine is down the count stays unset, and the document has no engine member.
  if (engine_.running && engine_.running()) s.engineStarts = engine_.starts ? engine_.starts() : 0;
  s.labels = currentStrings().labels();
  return s;
}

// Skips the disk when the text is what was last written and the file is still there; a file
// removed by someone else is written again. A failing write throws before lastWritten_ changes, so
// the next call tries once more.
void WallRenderer::write(const std::string& text) {
  std::error_code ec;
  if (text == lastWritten_ && std::filesystem::exists(options_.documentPath, ec)) return;
  writeDocument(options_.documentPath, text);
  lastWritten_ = text;
  ++documentWrites_;
}

// The first reporting output wins. With none, the output last drawn on is used and marked as a
// wake; with no such record there is nowhere to draw. The log line appears once and is armed again
// when a screen reports.
std::optional<WallRenderer::Target> WallRenderer::wakeTarget(const std::vector<std::string>& outputs) {
  if (!outputs.empty()) {
    loggedNoScreen_ = false;
    return Target{outputs.front(), false};
  }
  auto last = lastDrawnOutput(options_.documentPath);
  if (!last) return std::nullopt;
  if (!loggedNoScreen_) {
    loggedNoScreen_ = true;
    nv::coreLog("wall: no screen reports itself; waking " + state_detail::printable(*last) +
                ", where this hub last drew, with a card rather than the wall");
  }
  return Target{*last, true};
}

TvCard WallRenderer::wakeCard() {
  const TvStrings s = currentStrings();
  TvCard card;
  card.body = s.wakeBody();
  card.subtitle = s.wakeSubtitle();
  return card;
}

// Tries in this order: a setup card while the hub is unclaimed, several walls at once, a single
// wall, the setup card, the setting-up card, the wake card. The first that can be shown ends the
// refresh. When none fits, the renderer is stopped at once or after some empty rounds. Errors from
// reading or writing are thrown to the caller.
asio::awaitable<void> WallRenderer::refresh() {
  if (shutDown_) co_return;
  // One reading of the screens per refresh.
  const ScreenReading screens = screens_.read();
  const std::vector<std::string>& outputs = screens.outputs;
  // A renderer started on a wake card was launched while no screen reported itself, so it is
  // replaced once one does; the rest of this refresh starts the new one.
  if (wakeStart_ && supervisor_.child() && !outputs.empty()) {
    nv::coreLog("wall: the screen woke and reports itself on " + joined(outputs) + "; drawing on it properly");
    stop();
    showingCard_ = false;
  }
  if (isClaimed && !isClaimed()) {
    if (auto card = setupCard ? setupCard() : std::nullopt) {
      const bool shown = co_await showCard(*card, outputs);
      if (shown) co_return;
    }
    if (supervisor_.child()) {
      stop();
      showingCard_ = false;
    }
    std::vector<nv::HubWall> none;
    co_await retireDownscaled(std::move(none));
    co_return;
  }
  const std::optional<TvCard> setup = setupCard ? setupCard() : std::nullopt;
  // Held by shared pointer across the waits below, during which another call of inputs() may put
  // new lists in place.
  const auto allWalls = inputs().all;
  const auto standingWalls = inputs().standing;
  const std::vector<nv::HubWall>& all = *allWalls;
  const std::vector<nv::HubWall>& standing = *standingWalls;
  // A child may also be showing a card, which does not count as drawing walls.
  const bool drawingWalls = supervisor_.child() && !showingCard_;
  if (!setup) {
    const std::set<std::string> busy = drawingWalls ? lastDocumentOutputs() : std::set<std::string>{};
    auto placements = pairScreens(outputs, standing, busy, all);
    // Fewer than two pairs fall through to the single-wall choice, which has its own rules for
    // picking.
    if (placements.size() >= 2) {
      std::string text = wallsDocument(placements, true, screens);
      co_await apply(std::move(placements), std::move(text));
      co_return;
    }
  }
  std::optional<WallPlacement> one;
  // Before a start the choice depends on the connected outputs; while walls are drawn the outputs
  // are not consulted, so a screen that stops reporting does not by itself change the wall.
  if (!drawingWalls) {
    one = setup ? firstConnectedWall(outputs, all) : pickForStart(outputs, all, standing);
  } else {
    one = setup ? firstAssignedWall(all) : pickWhileDrawing(all, standing);
  }
  if (one) {
    std::vector<WallPlacement> placements{std::move(*one)};
    std::string text = wallsDocument(placements, false, screens);
    co_await apply(std::move(placements), std::move(text));
    co_return;
  }
  // Nothing shows walls from here on: the engine's downscaled streams are wanted by none.
  {
    std::vector<nv::HubWall> none;
    co_await retireDownscaled(std::move(none));
  }
  // Asked again instead of using setup, since other work may have run during the wait above.
  if (auto again = setupCard ? setupCard() : std::nullopt) {
    const bool shown = co_await showCard(*again, outputs);
    if (shown) co_return;
  }
  if (auto busyCard = settingUpCard ? settingUpCard() : std::nullopt) {
    const bool shown = co_await showCard(*busyCard, outputs, true);
    if (shown) co_return;
  }
  const bool hasWalls = firstAssignedWall(all).has_value() || !standing.empty();
  // There is something to show but no screen reports itself, so the last used output gets a card
  // to wake it.
  if (hasWalls && outputs.empty()) {
    const TvCard wake = wakeCard();
    const bool shown = co_await showCard(wake, outputs);
    if (shown) co_return;
  }
  if (!hasWalls || showingCard_) {
    stop();
    showingCard_ = false;
    co_return;
  }
  // A drawing renderer survives four refreshes in a row without a wall to place and is stopped at
  // the fifth; apply sets the count back to 0.
  if (++emptyRounds_ >= 5) stop();
}

// Parses only when the last document's text changed since the previous call.
const std::set<std::string>& WallRenderer::lastDocumentOutputs() {
  if (outputsOf_ != lastDocument_) {
    lastOutputs_ = documentOutputs(lastDocument_);
    outputsOf_ = lastDocument_;
  }
  return lastOutputs_;
}

// Logs an error when it differs from that of the previous refresh, so a lasting fault gives one
// line; a success clears it, and the same fault is then logged again.
asio::awaitable<void> WallRenderer::refreshQuietly() {
  std::string error;
  try {
    co_await refresh();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty() && error != lastRefreshError_)
    nv::coreLog("wall: refresh failed (" + error + "); trying again at the next tick");
  lastRefreshError_ = error;
}

asio::awaitable<void> WallRenderer::refreshIfRunning() {
  if (supervisor_.child()) co_await refresh();
}

// A backoff still running holds the new start back; this call does not shorten it.
asio::awaitable<void> WallRenderer::restart() {
  stop();
  co_await refresh();
}

// Puts walls on the screens. With a running renderer the file is rewritten and a signal sent only
// if the layout changed; without one a start follows, provided the engine runs.
asio::awaitable<void> WallRenderer::apply(std::vector<WallPlacement> placements, std::string text) {
  if (showingCard_) {
    stop();
    showingCard_ = false;
  }
  emptyRounds_ = 0;
  std::vector<nv::HubWall> walls;
  for (const auto& p : placements) walls.push_back(p.wall);
  startMeasuring(placements);
  reportLiveStreams(walls);
  co_await retireDownscaled(walls);
  if (supervisor_.child() && text == lastDocument_) co_return;
  // Both comparisons need the previous document, so they come before lastDocument_ is replaced.
  const bool changed = !supervisor_.child() || !sameLayout(lastDocument_, text);
  const std::size_t oldTiles = documentTileCount(lastDocument_);
  lastDocument_ = text;
  write(text);
  // While a start is under way no second one is made: that start passes the path of the file just
  // written.
  if (supervisor_.child() || starting_) {
    if (changed && supervisor_.child()) {
      std::vector<std::string> outputs;
      for (const auto& p : placements) outputs.push_back(p.output);
      nv::coreLog("wall: layout changed (" + std::to_string(oldTiles) + " -> " +
                  std::to_string(documentTileCount(text)) + " tiles on " + joined(outputs) +
                  "), renderer told to reload");
      // Sent after the write, so the renderer reloads the new text. A change of state or labels
      // alone is written without a signal.
      supervisor_.child()->signal(SIGHUP);
    }
    co_return;
  }
  // Tiles play the engine's restream: without the engine there is nothing to draw yet.
  if (!engine_.running || !engine_.running()) co_return;
  if (const int n = unmeasuredStreams(walls); n > 0)
    nv::coreLog("wall: starting on " + std::to_string(n) +
                " unmeasured stream(s) as configured; measuring in the background, a tile that changes reloads the "
                "wall");
  co_await startProcess();
}

// Returns false only when there is no output to draw on. True means the card is what should be
// shown; the process may still be held back by the backoff.
asio::awaitable<bool> WallRenderer::showCard(const TvCard& card, const std::vector<std::string>& outputs, bool busy) {
  auto target = wakeTarget(outputs);
  if (!target) co_return false;
  const std::string text = cardDocument(card, target->output, target->wake, busy, currentStrings().labels());
  if (!supervisor_.child() || !showingCard_ || text != lastDocument_) {
    // A renderer drawing walls is stopped first, while one already showing a card keeps running
    // and just gets the new file. stop() clears lastDocument_, so it has to come before the
    // assignment.
    if (supervisor_.child() && !showingCard_) stop();
    lastDocument_ = text;
    write(text);
    showingCard_ = true;
    if (!supervisor_.child() && !starting_) {
      // Recorded only for a new start, which lets refresh tell later whether this renderer was
      // launched at a silent screen.
      wakeStart_ = target->wake;
      co_await startProcess();
    }
  }
  co_return true;
}

// Starts at most one renderer at a time; starting_ covers the waits in between. Returning without
// a start is normal, and a later refresh tries again.
asio::awaitable<void> WallRenderer::startProcess() {
  if (starting_) co_return;
  // The earliest time set by the last exit or failed start; too early means no start and no error.
  if (nextStart_ && supervisor_.now() < *nextStart_) co_return;
  starting_ = true;
  // The timer never expires by itself: finish cancels it, which wakes whatever waits for this
  // start to end.
  auto done = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
  startDone_ = done;
  const auto finish = [this, done] {
    starting_ = false;
    // Cleared only if it is still this start's timer, so a newer one would be left in place.
    if (startDone_ == done) startDone_.reset();
    done->cancel();
  };
  // The old renderer must have let go of the display before the new one opens it.
  while (!retiring_.empty()) {
    // A copy keeps the process object alive during the wait, as its own retire task may drop it
    // from the list meanwhile; erasing it again then does nothing.
    auto old = retiring_.front();
    try {
      co_await old->wait();
    } catch (const std::exception&) {
    }
    std::erase(retiring_, old);
  }
  // A stop or another start may have come while this one waited.
  if (supervisor_.child() || shutDown_) {
    finish();
    co_return;
  }
  std::shared_ptr<ChildProcess> child;
  std::string failure;
  try {
    child = std::make_shared<ChildProcess>(
        executor_, options_.rendererPath, std::vector<std::string>{options_.documentPath.string()},
        rendererEnvironment(), [](std::string_view line) { nv::coreLog(std::string(line)); });
  } catch (const ProcessStartError& e) {
    failure = e.what();
  } catch (...) {
    // Without this starting_ would stay set, and no later start would get past the first check.
    finish();
    throw;
  }
  if (child) {
    supervisor_.adopt(child);
    nv::coreLog("wall renderer started (pid " + std::to_string(child->pid()) + ")");
  } else {
    nv::coreLog("wall renderer could not start: " + failure);
    // A failed start counts as a run of zero length, so repeated failures go through the same
    // backoff as quick exits.
    nextStart_ = supervisor_.now() + supervisor_.backoff().next(RestartBackoff::Duration::zero());
  }
  finish();
}

// The end of the renderer this hub runs (one it stopped is not handed over). Nothing starts here: the next
// refresh that reaches a start does, once the backoff allows.
Supervisor::Next WallRenderer::handleExit(const Supervisor::Ended& ended) {
  lastDocument_.clear();
  RestartBackoff& backoff = supervisor_.backoff();
  // A run that lasted long enough clears the earlier failures before the next delay is drawn, so a
  // late crash does not inherit an old penalty.
  if (ended.ranFor >= backoff.stableAfter()) backoff.reset();
  const auto delay = backoff.next(ended.ranFor);
  nextStart_ = supervisor_.now() + delay;
  const ProcessResult& r = ended.result;
  // An end by signal is shown as a shell would: signal 9 gives 128 + 9 = 137.
  const int code = r.exitCode >= 0 ? r.exitCode : 128 + r.termSignal;
  nv::coreLog("wall renderer exited (" + std::to_string(code) + "); starting again in " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + "s");
  return Supervisor::nothing();
}

// Ends a process in the background. It is on the list before the task is spawned, so a start that
// follows at once already sees it and waits.
void WallRenderer::retire(std::shared_ptr<ChildProcess> old, std::chrono::milliseconds grace) {
  retiring_.push_back(old);
  std::weak_ptr<bool> alive = alive_;
  asio::co_spawn(
      executor_,
      [this, alive, old, grace]() -> asio::awaitable<void> {
        co_await old->stop(grace);
        // The wait may outlast this object, so the list is touched only while alive_ still exists.
        if (!alive.expired()) std::erase(retiring_, old);
      },
      asio::detached);
}

// Returns before the process has ended; startProcess does the waiting. showingCard_ is left as it
// is.
void WallRenderer::stop() {
  if (!supervisor_.child()) return;
  // Taken from the supervisor first: its end is charged to no backoff.
  auto old = supervisor_.take();
  lastDocument_.clear();
  wakeStart_ = false;
  retire(std::move(old), options_.restartGrace);
}

asio::awaitable<void> WallRenderer::shutDown() {
  // Set before anything else: later refreshes return at once, and a start that is waiting gives up
  // at its second check.
  shutDown_ = true;
  if (supervisor_.child()) {
    auto old = supervisor_.take();
    lastDocument_.clear();
    retire(old, options_.finalGrace);
  }
  // Each retiring renderer is signalled already; the final grace bounds the wait for every one of them.
  auto pending = retiring_;
  for (auto& old : pending) {
    try {
      co_await old->stop(options_.finalGrace);
    } catch (const std::exception&) {
    }
  }
  retiring_.clear();
}

}  // namespace kep
