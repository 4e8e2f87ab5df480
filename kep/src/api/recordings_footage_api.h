#pragma once
// The footage-out routes of the recordings group (export, playback, one file, cleanup) and the helpers they
// share with the clips routes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/recordings_api.h"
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

}  // namespace kep
