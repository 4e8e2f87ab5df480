// Motion turned into logged events: the event at once, then its still from the media engine, then its motion
// boxes. Box work of one camera runs one piece at a time in the order motion began and ended.

#include "events/motion_internal.h"

#include "media/media_streams.h"
#include "nv_core/logging.h"
#include "nv_core/onvif/onvif_failure.h"

namespace kep {

namespace asio = boost::asio;

// Makes a queue out of signals: each call leaves its own signal as the key's last one and hands
// back the signal that was last before. With turns A, B and C, B waits for A's signal and C for
// B's. A turn that is not released blocks those behind it.
MotionService::Turn MotionService::boxTurn(const std::string& key) {
  std::shared_ptr<Signal> previous;
  if (auto it = turns_.find(key); it != turns_.end()) previous = it->second;
  auto mine = std::make_shared<Signal>(executor_);
  turns_[key] = mine;
  auto alive = alive_;
  Turn turn;
  turn.previous = previous;
  // Copies of this callable share one flag, so a second release does nothing.
  turn.release = [this, alive, key, mine, released = std::make_shared<bool>(false)] {
    if (*released) return;
    *released = true;
    mine->complete();
    // The signal is completed first, so waiters wake even when the service is gone; only the map
    // needs the service alive.
    if (!*alive) return;
    // The entry is erased only while it is still this turn's. If a later turn has replaced it,
    // erasing would let the next caller start without waiting.
    if (auto it = turns_.find(key); it != turns_.end() && it->second == mine) turns_.erase(it);
  };
  return turn;
}

// Takes the first sub stream, or the last stream in the list when there is no sub stream.
asio::awaitable<std::optional<std::string>> MotionService::stillOf(const nv::Camera& camera) {
  const auto streams = cameraMediaStreams(camera);
  if (streams.empty()) co_return std::nullopt;
  const MediaStream* source = &streams.back();
  for (const auto& s : streams)
    if (s.role == StreamRole::sub) {
      source = &s;
      break;
    }
  std::string name = mediaStreamName(*source);
  if (!frame_) co_return std::nullopt;
  co_return co_await frame_(std::move(name));
}

asio::awaitable<HubEvent> MotionService::recordMotion(nv::Camera camera, UtcTime time, std::vector<std::string> labels,
                                                      std::string source, std::string type) {
  // Floored before the id is made, so the id and the stored time come from the same instant:
  // 12.3459 s becomes 12.345 s for both.
  time = std::chrono::floor<std::chrono::milliseconds>(time);
  HubEvent event;
  event.id = motionEventId(time, camera.id());
  event.cameraId = camera.id();
  event.time = time;
  event.type = type;
  event.source = source;
  event.labels = std::move(labels);
  HubEvent stored = events_.record(event);
  nv::coreLog(type + " on " + camera.name + " (" + event.id + ")" + (source == "onvif" ? "" : " from " + source));
  if (stored.imagePath) co_return stored;
  // A second report of the same event, while its still is being fetched, waits for that fetch and
  // then reads the event again instead of starting another.
  if (auto inFlight = stillsInFlight_.find(event.id); inFlight != stillsInFlight_.end()) {
    auto signal = inFlight->second;
    co_await signal->wait();
    auto now = events_.byId(event.id);
    co_return now ? *now : stored;
  }
  auto signal = std::make_shared<Signal>(executor_);
  stillsInFlight_[event.id] = signal;
  // The exception is held back so that the entry is erased and the signal completed on failure
  // too; otherwise later reports of this event would wait forever.
  std::exception_ptr failure;
  std::optional<HubEvent> result;
  try {
    result = co_await attachStill(camera, time, stored);
  } catch (...) {
    failure = std::current_exception();
  }
  stillsInFlight_.erase(event.id);
  signal->complete();
  if (failure) std::rethrow_exception(failure);
  co_return *result;
}

asio::awaitable<HubEvent> MotionService::attachStill(nv::Camera camera, UtcTime time, HubEvent stored) {
  std::optional<Turn> turn;
  // The turn is taken before the first suspension, so the order follows when motion began and not
  // which still arrived first.
  if (boxes_) turn = boxTurn(camera.id());
  auto release = [&turn] {
    if (turn) turn->release();
  };
  std::exception_ptr failure;
  std::optional<HubEvent> out;
  try {
    std::optional<std::string> still = co_await stillOf(camera);
    if (!still) {
      out = stored;
    } else {
      std::string bytes = *still;
      auto path = co_await stills_.write(time, std::move(bytes), camera, stored.id);
      if (!path) {
        out = stored;
      } else {
        HubEvent withImage = stored;
        withImage.imagePath = *path;
        withImage.caption.reset();
        withImage.boxes.clear();
        HubEvent recorded = events_.record(withImage);
        out = recorded;
        if (boxes_) {
          // The wait comes only after the event is recorded with its picture, so slow box work for
          // an earlier turn delays the boxes but not the picture.
          if (turn && turn->previous) co_await turn->previous->wait();
          std::optional<std::vector<MotionRegion>> regions;
          // A box failure is kept apart from the outer one: it is logged, and the event with its
          // picture is still returned.
          std::exception_ptr boxFailure;
          try {
            std::string copy = *still;
            regions = co_await boxes_->begin(time, camera.id(), camera.name, stored.id, std::move(copy));
          } catch (...) {
            boxFailure = std::current_exception();
          }
          if (boxFailure)
            nv::coreLog("motion boxes for " + camera.name + ": failed on event " + stored.id + " (" +
                        nv::errorText(boxFailure) + ")");
          if (regions && !regions->empty()) out = events_.record(recorded.withBoxes(std::move(*regions)));
        }
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached on failure as well, since everything above is caught; the camera's next turn depends
  // on it.
  release();
  if (failure) std::rethrow_exception(failure);
  co_return *out;
}

asio::awaitable<void> MotionService::onMotionEnd(nv::Camera camera, UtcTime time) {
  if (!boxes_) co_return;
  auto boxes = boxes_;
  Turn turn = boxTurn(camera.id());
  // Waits before the still is fetched, so an earlier event's comparison has finished and may be
  // waiting for this rest frame.
  if (turn.previous) co_await turn.previous->wait();
  std::exception_ptr failure;
  try {
    std::optional<std::string> still;
    if (!cameraMediaStreams(camera).empty()) {
      still = co_await stillOf(camera);
      if (!still) nv::coreLog("motion boxes for " + camera.name + ": no still when its motion ended, so no rest frame");
    }
    if (still) {
      std::string bytes = std::move(*still);
      auto compared = co_await boxes->end(time, camera.id(), camera.name, std::move(bytes));
      if (compared && !compared->second.empty()) {
        // The event is read again by its id, so the boxes go onto its present state; if it no
        // longer exists they are dropped.
        if (auto event = events_.byId(compared->first)) events_.record(event->withBoxes(std::move(compared->second)));
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) nv::coreLog("motion boxes for " + camera.name + ": failed at rest (" + nv::errorText(failure) + ")");
  turn.release();
}

asio::awaitable<std::optional<HubEvent>> MotionService::recordDetection(UtcTime time, std::string cameraKey,
                                                                        std::vector<std::string> labels,
                                                                        std::string source, std::string type) {
  auto watch = find(cameraKey);
  if (!watch) co_return std::nullopt;
  // A copy is passed on, so the recording does not depend on the watch's camera while it is
  // suspended.
  nv::Camera camera = watch->camera;
  HubEvent event =
      co_await recordMotion(std::move(camera), time, std::move(labels), std::move(source), std::move(type));
  co_return event;
}

}  // namespace kep
