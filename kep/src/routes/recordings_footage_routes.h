#pragma once
// The footage-out routes of the recordings group (export, playback, one file, cleanup) and the helpers they
// share with the clips routes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "routes/recordings_routes.h"
#include "footage/footage_io.h"
#include "playback/export_plan.h"

namespace kep {

Handler recordingsExportRoute(std::shared_ptr<const RecordingsApiDeps> deps);
Handler recordingsClipRoute(std::shared_ptr<const RecordingsApiDeps> deps);
Handler recordingsFileRoute(std::shared_ptr<const RecordingsApiDeps> deps);
Handler recordingsCleanupRoute(std::shared_ptr<const RecordingsApiDeps> deps);

// The keyframe lookups of playback, kept 60 s, at most 32.
KeyframeMemo& recordingsKeyframes();

// A query time as the routes read it (no zone: the hub's local time), cut to milliseconds.
std::optional<UtcTime> queryTime(const std::optional<std::string>& text);
// A text with \ / : * ? " < > | and control characters replaced by "-".
std::string fileNameSafe(std::string_view text);
// attachment; filename="<printable ASCII, no double quote>"; filename*=UTF-8''<percent-encoded>
std::string attachmentHeader(std::string_view fileName);
// 503 with `tool` "ffmpeg".
Response noFfmpegResponse(std::string_view text);

// 503 "the recording disk is not answering. Try again in a moment.", not to be cached: the footage guard holds
// after a stall, so nothing is asked of the storage.
Response storageHeldResponse();
// A working file (0600, a name nobody can guess) created in `dir` on a file worker through the guard; none when
// the storage refused or did not answer.
boost::asio::awaitable<std::optional<std::string>> createWorkingFile(FootageIo& io, std::string dir, std::string prefix,
                                                                     std::string suffix);

}  // namespace kep
