#pragma once
// The recordings routes under /api/v1/recordings: the recording summary, the days and the timeline of a
// camera's footage, and the recording settings with the storage estimate. The footage-out routes (export,
// cleanup, clip, file) are in recordings_footage_routes.h.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/router.h"
#include "recording/storage_facts.h"

namespace kep {

class CameraService;
class GapLog;
class SegmentIndex;
class RecordingService;
class RecordingRepository;

struct RecordingsApiDeps {
  CameraService* cameras = nullptr;
  GapLog* gapLog = nullptr;  // none: the timeline has no gaps
  SegmentIndex* segments = nullptr;
  RecordingService* recording = nullptr;
  RecordingRepository* settings = nullptr;
  // Recording applied again after a settings change.
  std::function<boost::asio::awaitable<void>()> apply;
  // Recording moved to a new directory; a refusal text, or none once it moved.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string)> relocate;
  // The disk facts of a path within the given limit; none given: readStorageAsync.
  std::function<boost::asio::awaitable<std::optional<StorageInfo>>(std::string, std::chrono::milliseconds)> storage;
};

// The group mounted at /api/v1/recordings: its own seven routes, then the settings routes behind them.
GroupHandler recordingsApiRouter(RecordingsApiDeps deps);
// The five settings routes, mounted at the group's root behind the others.
GroupHandler recordingSettingsRouter(std::shared_ptr<const RecordingsApiDeps> deps);

// The disk holding `root`, bounded at 3 s whatever the reader's own limit: a later answer counts as none.
boost::asio::awaitable<std::optional<StorageInfo>> recordingsDiskNow(const RecordingsApiDeps& deps, std::string root);

// Bytes as whole gigabytes, or with one decimal when not a whole number of them, and " GB".
std::string gigabytesText(std::int64_t bytes);

// The video codec last learned per camera, and the keyframe memo, kept for the playback and export routes.
std::map<std::string, std::string>& recordingsCodecMemo();

// The group at /api/v1/recordings.
void addRecordingsRoutes(Router& router, RecordingsApiDeps deps);

}  // namespace kep
