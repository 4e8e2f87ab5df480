#include "recording/recording_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <map>
#include <utility>

#include "nv_core/errors/kep_error_code.h"
#include "media/go2rtc_supervisor.h"
#include "media/media_streams.h"
#include "nv_core/logging.h"
#include "recording/storage_facts.h"
#include "state/lock_wait.h"

namespace kep {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

void log(const std::string& line) { nv::coreLog(line); }

constexpr auto kFootageLimit = std::chrono::seconds(10);
constexpr auto kDiskFactsLimit = std::chrono::seconds(5);

}  // namespace

std::string RecordingJob::key() const {
  std::string k = cameraId;
  if (lens) k += "#" + *lens;
  if (quality != "sub") k += "#" + quality;
  return k;
}

RecordingService::Turn::~Turn() {
  if (alive.expired()) return;
  ++service->serving_;
  service->wake_.cancel();
}

RecordingService::RecordingService(asio::any_io_executor executor, RecordingServiceOptions options,
                                   SegmentIndex& segments, RetentionSettings retention)
    : executor_(executor),
      options_(std::move(options)),
      footage_(std::make_shared<FootageIo>(FootageIoOptions{kFootageLimit, options_.footageHold, {}, {}})),
      segments_(segments),
      retention_(std::move(retention)),
      wake_(executor, std::chrono::steady_clock::time_point::max()) {}

RecordingService::~RecordingService() {
  life_.reset();
  for (auto* timer : {&sweepTimer_, &cleanupTimer_, &healthTimer_, &spaceTimer_})
    if (*timer) (*timer)->cancel();
  wake_.cancel();
  recorders_.clear();  // each recorder kills and reaps its ffmpeg
}

asio::awaitable<std::unique_ptr<RecordingService::Turn>> RecordingService::waitTurn() {
  std::weak_ptr<int> alive = life_;
  const std::uint64_t ticket = tickets_++;
  while (ticket != serving_) {
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (alive.expired()) throw std::runtime_error("the recording service is gone");
    // A cancelled wait rearms at once; only the turn counts.
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  // Made in place: a copied Turn would hand the queue on as the copy dies.
  auto turn = std::make_unique<Turn>();
  turn->service = this;
  turn->alive = alive;
  co_return turn;
}

std::vector<RecordingJob> RecordingService::jobsFor(const nv::Camera& camera, bool recordMain) const {
  const std::string id = camera.id();
  const auto media = cameraMediaStreams(camera);
  if (media.empty()) {
    log("not recording " + camera.name + ": it has no playable stream");
    return {};
  }
  // The recorder reads only the engine's restream; a camera's own URL (and its password) never reaches ffmpeg.
  if (!mediaEngine || mediaEngine->state() == MediaState::notConfigured) {
    log("not recording " + camera.name +
        ": the media engine is not configured, and recording reads only its "
        "restream");
    return {};
  }

  struct Group {
    std::optional<std::string> token;
    std::vector<std::size_t> streams;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < camera.streams.size(); ++i) {
    const auto& token = camera.streams[i].sourceToken;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.token == token; });
    if (it == groups.end())
      groups.push_back(Group{token, {i}});
    else
      it->streams.push_back(i);
  }

  std::vector<RecordingJob> jobs;
  std::vector<std::string> unplayable;
  auto add = [&](std::size_t streamIndex, std::optional<std::string> lens, std::string quality) {
    const std::string& url = camera.streams[streamIndex].url;
    for (const auto& m : media) {
      if (m.url != url) continue;
      RecordingJob job;
      job.cameraId = id;
      job.lens = std::move(lens);
      job.quality = std::move(quality);
      job.source = loopbackRestreamUrl(m, mediaEngine->credentials(), mediaEngine->ports().rtsp);
      jobs.push_back(std::move(job));
      return;
    }
    unplayable.push_back(camera.streams[streamIndex].name);
  };

  if (groups.size() > 1) {
    for (const auto& g : groups) {
      add(g.streams.back(), g.token, "sub");
      if (recordMain && g.streams.size() > 1) add(g.streams.front(), g.token, "main");
    }
  } else {
    add(camera.streams.size() == 1 ? 0 : camera.streams.size() - 1, std::nullopt, "sub");
    if (recordMain && media.size() >= 2) add(0, std::nullopt, "main");
  }
  for (const auto& name : unplayable)
    log("not recording stream " + (name.empty() ? std::string("(unnamed)") : name) + " of " + camera.name +
        ": the media engine has no restream of it");
  return jobs;
}

asio::awaitable<bool> RecordingService::isBootDevice() {
  std::weak_ptr<int> alive = life_;
  std::string path = options_.root;
  while (true) {
    const std::string probe = path;
    std::optional<bool> exists = co_await footage_->exists(probe);
    if (alive.expired()) co_return false;
    if (!exists || *exists) break;
    auto slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    if (parent == path) {
      path = options_.root;
      break;
    }
    path = parent;
  }
  auto facts = co_await readStorageAsync(path, kDiskFactsLimit);
  co_return facts && facts->isBootDevice;
}

asio::awaitable<void> RecordingService::apply(std::vector<nv::Camera> cameras, std::set<std::string> signInRefused,
                                              std::set<std::string> recordMain, std::set<std::string> enabled) {
  auto turn = co_await waitTurn();
  co_await applyNow(std::move(cameras), std::move(signInRefused), std::move(recordMain), std::move(enabled));
}

// Gaps: every camera whose reason for not recording changed since the last apply.
void RecordingService::shiftGaps(const std::set<std::string>& enabled, const std::set<std::string>& signInRefused,
                                 UtcTime now) {
  auto causeOf = [](const std::string& id, const std::set<std::string>& on,
                    const std::set<std::string>& refused) -> std::optional<std::string> {
    if (on.contains(id)) return std::nullopt;
    if (refused.contains(id)) return std::string("signInRefused");
    return std::string("off");
  };
  std::set<std::string> ids = lastEnabled_;
  ids.insert(lastSignInRefused_.begin(), lastSignInRefused_.end());
  ids.insert(enabled.begin(), enabled.end());
  ids.insert(signInRefused.begin(), signInRefused.end());
  for (const auto& id : ids) {
    const auto before = causeOf(id, lastEnabled_, lastSignInRefused_);
    const auto after = causeOf(id, enabled, signInRefused);
    if (before == after) continue;
    gapLog->close(id, before.value_or("cameraDown"), now);
    if (after) gapLog->open(id, *after, now);
  }
}

asio::awaitable<void> RecordingService::applyNow(std::vector<nv::Camera> cameras, std::set<std::string> signInRefused,
                                                 std::set<std::string> recordMain, std::set<std::string> enabled) {
  std::weak_ptr<int> alive = life_;
  if (stopped_) co_return;
  headroomBytes_.reset();
  const UtcTime now = dbNow();

  // Tried again while another process holds the lock: a gap opens once, a closed one stays closed.
  if (gapLog) {
    co_await writeOnceUnlocked([&] { shiftGaps(enabled, signInRefused, now); });
    if (alive.expired()) co_return;
  }

  const std::set<std::string> wasEnabled = std::exchange(lastEnabled_, enabled);
  lastCameras_ = cameras;
  lastSignInRefused_ = signInRefused;
  lastRecordMain_ = recordMain;

  bool refusing = false;
  if (!options_.allowBootDevice) {
    refusing = co_await isBootDevice();
    if (alive.expired()) co_return;
  }
  const bool wasRefusing = refusingBootDevice_;
  refusingBootDevice_ = refusing;

  if (refusing) {
    while (!recorders_.empty()) {
      auto entry = recorders_.front();
      recorders_.erase(recorders_.begin());
      co_await entry.recorder->stop();
      if (alive.expired()) co_return;
    }
    const std::string why =
        ". That is the device this hub booted from, and continuous recording is what kills it. "
        "Point the hub at another disk (Storage in the web admin, or NVHUB_RECORDINGS), or set "
        "NVHUB_RECORD_ON_BOOT_DEVICE=1 if losing it is the expected outcome.";
    const std::string code(nv::KepErrorCode::recordingOnBootDevice.code());
    if (!wasRefusing) {
      if (gapLog) {
        co_await writeOnceUnlocked([&] {
          for (const auto& id : enabled) gapLog->open(id, "bootDevice", now);
        });
        if (alive.expired()) co_return;
      }
      if (!enabled.empty()) log(code + ": not recording into " + options_.root + why);
    } else {
      // A camera switched on while the refusal lasts is refused as well, and told so; one switched off no
      // longer waits for the disk.
      for (const auto& id : enabled) {
        if (wasEnabled.contains(id)) continue;
        if (gapLog) gapLog->open(id, "bootDevice", now);
        log(code + ": not recording " + id + " into " + options_.root + why);
      }
      if (gapLog)
        for (const auto& id : wasEnabled)
          if (!enabled.contains(id)) gapLog->close(id, "bootDevice", now);
    }
  } else {
    if (wasRefusing && gapLog) {
      for (const auto& id : enabled) gapLog->close(id, "bootDevice", now);
      for (const auto& id : wasEnabled)
        if (!enabled.contains(id)) gapLog->close(id, "bootDevice", now);
    }

    // The wanted jobs by key, in camera order; a later job with the same key takes the earlier one's place.
    std::vector<RecordingJob> wanted;
    for (const auto& camera : cameras) {
      if (!enabled.contains(camera.id())) continue;
      for (auto& job : jobsFor(camera, recordMain.contains(camera.id()))) {
        auto it =
            std::find_if(wanted.begin(), wanted.end(), [&](const RecordingJob& w) { return w.key() == job.key(); });
        if (it != wanted.end())
          *it = std::move(job);
        else
          wanted.push_back(std::move(job));
      }
    }
    auto isWanted = [&](const std::string& key) {
      return std::any_of(wanted.begin(), wanted.end(), [&](const RecordingJob& w) { return w.key() == key; });
    };
    for (std::size_t i = 0; i < recorders_.size();) {
      if (isWanted(recorders_[i].key)) {
        ++i;
        continue;
      }
      auto entry = recorders_[i];
      recorders_.erase(recorders_.begin() + static_cast<std::ptrdiff_t>(i));
      co_await entry.recorder->stop();
      if (alive.expired()) co_return;
    }
    // A recorder started before the engine's restream listens only fails once and waits out its backoff, with a
    // gap: the engine gets a while to come up first.
    const bool starting = std::any_of(wanted.begin(), wanted.end(), [&](const RecordingJob& job) {
      return std::none_of(recorders_.begin(), recorders_.end(),
                          [&](const Entry& e) { return e.key == job.key() && e.recorder->inputUrl() == job.source; });
    });
    if (starting && mediaEngine) {
      const bool answering = co_await mediaEngine->untilAnswering(options_.engineWait);
      if (alive.expired()) co_return;
      if (!answering) log("the media engine is not answering yet; the recorders start anyway and retry");
    }
    for (const auto& job : wanted) {
      const std::string key = job.key();
      auto it = std::find_if(recorders_.begin(), recorders_.end(), [&](const Entry& e) { return e.key == key; });
      if (it != recorders_.end()) {
        if (it->recorder->inputUrl() == job.source) continue;
        log("recording source for " + job.cameraId + " moved; restarting that recorder");
        auto entry = *it;
        recorders_.erase(it);
        co_await entry.recorder->stop();
        if (alive.expired()) co_return;
      }
      RecorderOptions ro;
      ro.cameraId = job.cameraId;
      ro.inputUrl = job.source;
      ro.root = options_.root;
      ro.lens = job.lens;
      ro.quality = job.quality;
      ro.segmentLength = options_.segmentLength;
      ro.settleTime = options_.settleTime;
      ro.program = options_.program;
      ro.ffprobe = options_.ffprobe;
      // Each start of a recorder looks again, so a recordings disk that vanishes between two sweeps never has
      // footage land on the boot disk beneath its mount point.
      ro.allowBootDevice = options_.allowBootDevice;
      auto recorder = std::make_shared<CameraRecorder>(executor_, std::move(ro), *footage_, segments_);
      recorders_.push_back(Entry{key, recorder});
      co_await recorder->start();
      if (alive.expired()) co_return;
    }
  }
  startTimers();
}

void RecordingService::startTimers() {
  if (stopped_ || sweepTimer_) return;
  sweepTimer_ = std::make_unique<asio::steady_timer>(executor_);
  cleanupTimer_ = std::make_unique<asio::steady_timer>(executor_);
  healthTimer_ = std::make_unique<asio::steady_timer>(executor_);
  spaceTimer_ = std::make_unique<asio::steady_timer>(executor_);
  arm(*sweepTimer_, options_.sweepPeriod, &RecordingService::sweep, "recording sweep");
  arm(*cleanupTimer_, options_.cleanupPeriod, &RecordingService::cleanupTick, "recording cleanup");
  arm(*healthTimer_, options_.healthPeriod, &RecordingService::healthSweep, "recording health sweep");
  arm(*spaceTimer_, options_.spacePeriod, &RecordingService::spaceTick, "recording space check");
}

void RecordingService::arm(asio::steady_timer& timer, std::chrono::milliseconds period, TimerWork work,
                           const char* what) {
  timer.expires_after(period);
  std::weak_ptr<int> alive = life_;
  timer.async_wait([this, alive, &timer, period, work, what](const boost::system::error_code& ec) {
    if (ec || alive.expired() || stopped_) return;
    // The work runs beside the next period; its own mark keeps two runs of a kind from overlapping.
    asio::co_spawn(executor_, (this->*work)(), [what](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log(std::string(what) + " failed: " + ex.what());
      }
    });
    arm(timer, period, work, what);
  });
}

asio::awaitable<void> RecordingService::spaceTick() { co_await checkSpaceSoon(); }

asio::awaitable<void> RecordingService::cleanupTick() { co_await cleanup(false); }

asio::awaitable<void> RecordingService::stopAll() {
  auto turn = co_await waitTurn();
  std::weak_ptr<int> alive = life_;
  stopped_ = true;
  for (auto* timer : {&sweepTimer_, &cleanupTimer_, &healthTimer_, &spaceTimer_}) {
    if (*timer) (*timer)->cancel();
    timer->reset();
  }
  auto all = recorders();
  for (const auto& recorder : all) {
    co_await recorder->stop();
    if (alive.expired()) co_return;
  }
  recorders_.clear();
}

std::vector<std::shared_ptr<CameraRecorder>> RecordingService::recorders() const {
  std::vector<std::shared_ptr<CameraRecorder>> out;
  for (const auto& e : recorders_) out.push_back(e.recorder);
  return out;
}

bool RecordingService::isRecording(const std::string& cameraId) const {
  return std::any_of(recorders_.begin(), recorders_.end(), [&](const Entry& e) {
    return e.recorder->cameraId() == cameraId && e.recorder->state() == RecorderState::recording;
  });
}

Json RecordingService::toJson() const {
  Json j;
  j["directory"] = options_.root;
  j["recording"] = recorders_.size();
  j["segments"] = segments_.totalCount();
  j["bytes"] = segments_.totalBytes();
  j["outOfSpace"] = outOfSpace_;
  j["refusingBootDevice"] = refusingBootDevice_;
  j["unwritable"] = unwritable_;
  if (unwritableReason_) j["unwritableReason"] = *unwritableReason_;
  if (space_) j["space"] = space_->toJson();
  if (outOfSpace_ || unwritable_)
    j["error"] = nv::KepErrorCode::storageUnwritable.toJson();
  else if (refusingBootDevice_)
    j["error"] = nv::KepErrorCode::recordingOnBootDevice.toJson();
  Json cameras = Json::array();
  for (const auto& e : recorders_) cameras.push_back(e.recorder->toJson());
  j["cameras"] = std::move(cameras);
  return j;
}

asio::awaitable<Json> RecordingService::currentJson() {
  std::weak_ptr<int> alive = life_;
  // Each recorder's quiet time then counts from the last bytes written, not from the last sweep; storage in its
  // hold is not asked, and the status shows the last write seen.
  for (const auto& recorder : recorders()) {
    if (footage_->isStalled()) break;
    co_await recorder->lastWrite();
    if (alive.expired()) co_return Json::object();
  }
  co_return toJson();
}

std::optional<Json> RecordingService::refusal() const {
  if (unwritable_ || outOfSpace_) {
    Json j;
    j["code"] = std::string(nv::KepErrorCode::storageUnwritable.code());
    j["reason"] = unwritableReason_ ? *unwritableReason_
                  : outOfSpace_     ? std::string("the recording storage is full")
                                    : std::string("the recording storage is not answering");
    j["cause"] = "storage";
    return j;
  }
  if (refusingBootDevice_) {
    Json j;
    j["code"] = std::string(nv::KepErrorCode::recordingOnBootDevice.code());
    j["reason"] = std::string(nv::KepErrorCode::recordingOnBootDevice.summary());
    j["cause"] = "bootDevice";
    return j;
  }
  return std::nullopt;
}

}  // namespace kep
