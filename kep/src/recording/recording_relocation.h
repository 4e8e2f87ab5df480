#pragma once

// Moving recording to a new folder, disk or share: the checks a new recordings directory must pass, and the
// move itself (the setting, the footage-folder marker, the recording service, the index and the gaps).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kep {

class RecordingService;
class RecordingRepository;

// The path trimmed and normalised lexically (no "." or ".." left, no trailing slash); none when not absolute.
std::optional<std::string> normalisedRecordingsDirectory(std::string_view path);

// Why `directory` (normalised) must not hold footage, or none. Forget and retention delete inside the root, so
// the file-system root, the state directory, a folder that holds it and a folder inside it other than its own
// "recordings" folder are refused.
std::optional<std::string> recordingsDirectoryRefusal(const std::string& directory, const std::string& stateDirectory);

inline constexpr std::string_view kFootageMarker = ".norvalight-hub";

struct RelocationContext {
  RecordingService& recording;
  RecordingRepository& settings;
  std::string stateDirectory;
  std::string hubId;
  bool allowBootDevice = false;
  // Recording applied again with the stored settings.
  std::function<boost::asio::awaitable<void>()> apply;
};

// Moves recording to `path`; a refusal text, or none once recording runs there.
boost::asio::awaitable<std::optional<std::string>> relocateRecordings(RelocationContext context, std::string path);

}  // namespace kep
