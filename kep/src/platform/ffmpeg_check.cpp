/*
 * Starts ffmpeg -version in the constructor and collects the answer in finish(), so the program
 * can load while the caller does other work. A failure to start is kept as text and reported by
 * finish() along the same path as a failure while running. Each outcome replaces the remembered
 * version, with none when ffmpeg is missing or would not run.
 */
#include "platform/ffmpeg_check.h"

#include "nv_core/logging.h"

namespace kep {

FfmpegCheck::FfmpegCheck() : path_(findExecutable("ffmpeg")) {
  if (!path_) return;
  try {
    run_ = std::make_unique<StartedProcess>(*path_, std::vector<std::string>{"-version"});
  } catch (const ProcessError& e) {
    startError_ = e.what();
  }
}

boost::asio::awaitable<std::optional<FfmpegVersion>> FfmpegCheck::finish() {
  if (!path_) {
    nv::coreLog("ffmpeg: not on the PATH (stills and recording unavailable)");
    rememberFfmpegVersion(std::nullopt);
    co_return std::nullopt;
  }
  std::string output;
  std::string failure = startError_;
  if (run_) {
    try {
      output = (co_await run_->result()).out;
    } catch (const ProcessError& e) {
      failure = e.what();
    }
    run_.reset();
  }
  if (!failure.empty()) {
    nv::coreLog("ffmpeg: " + *path_ + " would not run (" + failure + ")");
    rememberFfmpegVersion(std::nullopt);
    co_return std::nullopt;
  }
  auto version = FfmpegVersion::parse(output);
  const std::string minimum = std::to_string(kFfmpegMinimumMajor);
  // An unreadable answer leaves the version empty, and an unreadable major leaves only the major
  // empty; both are logged, remembered and returned like a good answer.
  if (!version) {
    nv::coreLog("ffmpeg: " + *path_ + " answered -version with nothing recognisable");
  } else if (!version->major) {
    nv::coreLog("ffmpeg " + version->text + " at " + *path_ + " (major unknown)");
  } else if (*version->major >= kFfmpegMinimumMajor) {
    nv::coreLog("ffmpeg " + version->text + " at " + *path_);
  } else {
    nv::coreLog("ffmpeg " + version->text + " at " + *path_ + " is older than " + minimum +
                ".0: -timeout is the listen timeout there, so the recorder cannot detect a half-open camera");
  }
  rememberFfmpegVersion(version);
  co_return version;
}

}  // namespace kep
