/*
 * Finds where a picture moved by comparing an event's still with one of the same camera at rest.
 * `begin` compares at once when a recent enough rest frame is held; otherwise it parks the event
 * until `end` brings the still taken after the motion. Both reduce the JPEG to a grid through
 * `frameOf` and share two maps by key: the last rest frame, and at most one waiting event. An
 * empty result list means compared and nothing found, while no value means there is no answer from
 * this call.
 */
#include "events/motion_boxes.h"

#include "nv_core/logging.h"
#include "platform/host_platform.h"

namespace kep {

namespace {

// Reads two bytes, high byte first, without a bounds check; the caller makes sure that at + 1 is
// inside the data.
int be16(std::string_view b, std::size_t at) {
  return (static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]);
}

bool startOfFrame(unsigned m) {
  // The gaps are deliberate: 0xC4, 0xC8 and 0xCC lie in this range but are not frame headers, and
  // reading a size from a Huffman table (0xC4) would give nonsense.
  return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) || (m >= 0xCD && m <= 0xCF);
}

}  // namespace

// Hops from marker to marker up to the first frame header, without decoding any picture data.
std::optional<JpegSize> jpegSize(std::string_view b) {
  if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8)
    return std::nullopt;
  std::size_t pos = 2;
  // The bound covers the marker and its two length bytes, which be16 reads below.
  while (pos + 3 < b.size() && static_cast<unsigned char>(b[pos]) == 0xFF) {
    const unsigned m = static_cast<unsigned char>(b[pos + 1]);
    // These markers stand alone, with no length field to skip by.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
      continue;
    }
    // Extra 0xFF bytes may pad the space before a marker, so one is skipped and the next is tried
    // as the start.
    if (m == 0xFF) {
      pos += 1;
      continue;
    }
    const int length = be16(b, pos + 2);
    // The length counts its own two bytes, so a smaller value is malformed.
    if (length < 2) return std::nullopt;
    if (startOfFrame(m)) {
      // The height sits at offsets 5 and 6 and the width at 7 and 8, so offset 8 has to exist.
      if (pos + 8 >= b.size()) return std::nullopt;
      const int height = be16(b, pos + 5), width = be16(b, pos + 7);
      if (width == 0 || height == 0) return std::nullopt;
      return JpegSize{width, height};
    }
    // Compressed picture data follows a start of scan, and hopping by lengths no longer works
    // there.
    if (m == 0xDA) return std::nullopt;
    // The two added bytes are the marker itself: a segment at 2 with length 16 leads to 20.
    pos += static_cast<std::size_t>(length) + 2;
  }
  return std::nullopt;
}

std::string ageText(std::chrono::microseconds age) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  // Whole units, rounded down: 119 s stays "119 s", 120 s becomes "2 min" and so does 179 s.
  if (s > 119) return std::to_string(s / 60) + " min";
  return std::to_string(s) + " s";
}

// `name` is a reference kept across a suspension. It stays valid because begin and end own their
// copy and await this call directly.
boost::asio::awaitable<std::optional<MotionBoxes::Frame>> MotionBoxes::frameOf(std::string still, UtcTime at,
                                                                               const std::string& name) {
  // The size is read first because the still is moved into the grid call afterwards.
  const auto size = jpegSize(still);
  if (!size) {
    nv::coreLog("motion boxes for " + name + ": a still with no readable JPEG header; not compared");
    co_return std::nullopt;
  }
  auto grid = co_await grid_(std::move(still));
  if (!grid) co_return std::nullopt;
  co_return Frame{std::move(*grid), *size, at};
}

std::optional<std::vector<MotionRegion>> MotionBoxes::compare(const std::string& label, const std::string& name,
                                                              const Frame& event, const std::string& eventId,
                                                              const Frame& rest) {
  // A frame of another size cannot be matched cell by cell with this scene, so a changed stream
  // gives no answer instead of false regions.
  if (rest.size != event.size) {
    nv::coreLog("motion boxes for " + name + ": event " + eventId + " gets none, the stream changed size (" +
                std::to_string(rest.size.width) + "x" + std::to_string(rest.size.height) + " then " +
                std::to_string(event.size.width) + "x" + std::to_string(event.size.height) + ")");
    return std::nullopt;
  }
  MotionRegionResult result = findMotionRegions(event.grid, rest.grid, config_);
  nv::coreLog("motion boxes for " + name + ": event " + eventId + " against " + label + ": " +
              std::string(verdictName(result.verdict)) + " (" + result.summary + ")");
  // Found and nothing both count as answers, the latter as an empty list; any other verdict gives
  // no value.
  if (result.verdict == MotionRegionVerdict::found) return std::move(result.regions);
  if (result.verdict == MotionRegionVerdict::nothing) return std::vector<MotionRegion>{};
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::vector<MotionRegion>>> MotionBoxes::begin(UtcTime at, std::string key,
                                                                                    std::string name,
                                                                                    std::string eventId,
                                                                                    std::string still) {
  auto frame = co_await frameOf(std::move(still), at, name);
  // An unusable still returns before the maps are touched, so an older waiting event keeps its
  // place.
  if (!frame) co_return std::nullopt;
  // One event may wait per key. The older one is given up here even if the new event can be
  // compared at once.
  if (auto old = pending_.find(key); old != pending_.end()) {
    nv::coreLog("motion boxes for " + name + ": event " + old->second.eventId +
                " gets none, a newer event arrived before its motion ended");
    pending_.erase(old);
  }
  auto rest = restFrames_.find(key);
  // A rest frame later than the event is not used as the scene before it; the event waits instead.
  if (rest == restFrames_.end() || rest->second.at > at) {
    nv::coreLog("motion boxes for " + name + ": no rest frame yet; waiting for this motion's own end");
    pending_[key] = Pending{eventId, std::move(*frame)};
    co_return std::nullopt;
  }
  const auto age = at - rest->second.at;
  // An age of exactly maxRestAge still counts as recent enough.
  if (age <= maxRestAge) {
    co_return compare("the scene at rest " + ageText(age) + " before", name, *frame, eventId, rest->second);
  }
  nv::coreLog("motion boxes for " + name + ": the last rest frame is " + ageText(age) + " old (limit " +
              std::to_string(std::chrono::duration_cast<std::chrono::minutes>(maxRestAge).count()) +
              " min); waiting for this motion's own end instead");
  pending_[key] = Pending{eventId, std::move(*frame)};
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::pair<std::string, std::vector<MotionRegion>>>> MotionBoxes::end(
    UtcTime at, std::string key, std::string name, std::string still) {
  auto frame = co_await frameOf(std::move(still), at, name);
  if (!frame) co_return std::nullopt;
  // Stored before looking for a waiting event, so every readable still from an end serves later
  // events, even when this call returns nothing.
  restFrames_[key] = *frame;
  auto it = pending_.find(key);
  if (it == pending_.end()) co_return std::nullopt;
  // Taken out of the map before the checks, so the event is finished with here whether or not it
  // gets regions.
  Pending waiting = std::move(it->second);
  pending_.erase(it);
  const auto d = at - waiting.frame.at;
  // A negative length means that the end is stamped before the beginning; like one that is too
  // long, it rules the pair out.
  if (d < UtcTime::duration::zero() || d > maxMotionLength) {
    nv::coreLog("motion boxes for " + name + ": event " + waiting.eventId + " gets none, its motion ended " +
                ageText(d) + " after it began (limit " + std::to_string(maxMotionLength.count()) + " s)");
    co_return std::nullopt;
  }
  auto regions = compare("the scene at rest " + ageText(d) + " after", name, waiting.frame, waiting.eventId, *frame);
  if (!regions) co_return std::nullopt;
  // The id goes along because the regions belong to the event that waited, which the caller of
  // `end` did not name.
  co_return std::make_pair(waiting.eventId, std::move(*regions));
}

// Drops both the rest frame and the waiting event, so the next event under this key starts without
// a reference.
void MotionBoxes::forget(const std::string& key) {
  restFrames_.erase(key);
  pending_.erase(key);
}

// Gives null when ffmpeg is not found, so the caller must test the result before using it.
std::shared_ptr<MotionBoxes> makeMotionBoxes() {
  const auto ffmpeg = findExecutable("ffmpeg");
  if (!ffmpeg) {
    nv::coreLog(
        "motion boxes: off, this Hub has no ffmpeg to reduce stills with. Events keep their stills and "
        "carry no marked regions.");
    return nullptr;
  }
  nv::coreLog("motion boxes: on, each event still is compared with the scene at rest (" + std::to_string(kGridWidth) +
              " x " + std::to_string(kGridHeight) + " grid, ffmpeg at " + *ffmpeg + ")");
  auto reducer = std::make_shared<FfmpegGrayGrid>(*ffmpeg);
  // The function shares ownership of the reducer, which therefore lives as long as the MotionBoxes
  // object that holds it.
  return std::make_shared<MotionBoxes>(
      [reducer](std::string jpeg) -> boost::asio::awaitable<std::optional<std::string>> {
        co_return co_await reducer->call(std::move(jpeg));
      });
}

}  // namespace kep
