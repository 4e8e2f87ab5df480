#pragma once
// Kept clips under /api/v1/clips: windows of footage cut out of the rolling recordings into a clips folder of
// the recordings root, indexed as rows of kind clip (which retention passes over), with a poster still each;
// listed, downloaded, played as MP4 and deleted here, and indexed again at start when their row was lost.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/router.h"
#include "state/db_time.h"

namespace kep {

class CameraService;
class SegmentIndex;
class RecordingService;
class RecordingRepository;

struct ClipsApiDeps {
  CameraService* cameras = nullptr;
  SegmentIndex* segments = nullptr;
  RecordingService* recording = nullptr;
  RecordingRepository* settings = nullptr;
  std::function<std::string()> root;  // the recordings root now; empty: the recording service's
};

GroupHandler clipsApiRouter(ClipsApiDeps deps);

// Clip files of the clips folder whose row is missing, indexed again; gives how many.
boost::asio::awaitable<int> readoptClips(std::set<std::string> cameraIds, std::string root, SegmentIndex& index);

// The clip file name: the camera's folder name, the lens when there is one, and the second of `from`.
std::string clipFileName(std::string_view cameraId, const std::optional<std::string>& lens, UtcTime from);
// The download name: the camera's label and the start in the viewer's time.
std::string clipDownloadName(std::string_view cameraName, UtcTime start, std::optional<std::int64_t> offsetMinutes);

// The group at /api/v1/clips.
void addClipsRoutes(Router& router, ClipsApiDeps deps);

}  // namespace kep
