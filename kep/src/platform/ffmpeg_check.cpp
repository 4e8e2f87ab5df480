#include "platform/ffmpeg_check.h"

#include "nv_core/logging.h"
#include "platform/async_process.h"

namespace kep {

boost::asio::awaitable<std::optional<FfmpegVersion>> checkFfmpeg() {
  auto path = findExecutable("ffmpeg");
  if (!path) {
    nv::coreLog("ffmpeg: not on the PATH (stills and recording unavailable)");
    rememberFfmpegVersion(std::nullopt);
    co_return std::nullopt;
  }
  std::string output;
  std::vector<std::string> args{std::string("-version")};
  try {
    auto result = co_await runProcess(*path, std::move(args));
    output = std::move(result.out);
  } catch (const ProcessError& e) {
    nv::coreLog("ffmpeg: " + *path + " would not run (" + e.what() + ")");
    rememberFfmpegVersion(std::nullopt);
    co_return std::nullopt;
  }
  auto version = FfmpegVersion::parse(output);
  const std::string minimum = std::to_string(kFfmpegMinimumMajor);
  if (!version) {
    nv::coreLog("ffmpeg: " + *path + " answered -version with nothing recognisable");
  } else if (!version->major) {
    nv::coreLog("ffmpeg " + version->text + " at " + *path + " (major unknown)");
  } else if (*version->major >= kFfmpegMinimumMajor) {
    nv::coreLog("ffmpeg " + version->text + " at " + *path);
  } else {
    nv::coreLog("ffmpeg " + version->text + " at " + *path + " is older than " + minimum +
                ".0: -timeout is the listen timeout there, so the recorder cannot detect a half-open camera");
  }
  rememberFfmpegVersion(version);
  co_return version;
}

}  // namespace kep
