#include "recording/recording_relocation.h"

#include <filesystem>

#include "footage/footage_io.h"
#include "nv_core/logging.h"
#include "nv_core/text/text.h"
#include "recording/recording_service.h"
#include "recording/storage_facts.h"
#include "state/recording_repository.h"

namespace kep {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (n.has_relative_path() && !n.has_filename()) n = n.parent_path();  // "/a/b/" is "/a/b"
  return n;
}

// True when `inner` is `outer` or lies below it, part by part.
bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

// The refusal for one spelling of the state directory, or none.
std::optional<std::string> refusalAgainst(const fs::path& dir, const fs::path& state) {
  if (dir == state)
    return "the recordings directory cannot be the state directory: old footage is deleted inside it, and so "
           "would be the hub's database and keys";
  if (within(state, dir))
    return "the recordings directory cannot be " + dir.string() +
           ": it holds the state directory, and old footage is deleted inside it, with the hub's database and keys";
  if (within(dir, state) && dir != state / "recordings")
    return "the recordings directory cannot be inside the state directory other than its own recordings folder (" +
           (state / "recordings").string() + "): old footage is deleted inside it, and so would be the hub's keys";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> normalisedRecordingsDirectory(std::string_view path) {
  const fs::path p{std::string(nv::text::trim(path))};
  if (p.empty() || !p.is_absolute()) return std::nullopt;
  return normal(p).string();
}

std::optional<std::string> recordingsDirectoryRefusal(const std::string& directory, const std::string& stateDirectory) {
  const fs::path dir = normal(directory);
  if (dir == dir.root_path())
    return "the recordings directory cannot be the file-system root: old footage is deleted inside it, and so "
           "would be the system";
  if (auto why = refusalAgainst(dir, normal(fs::absolute(stateDirectory)))) return why;
  // A link to or into the state directory is the same folder by another name.
  std::error_code ec;
  const fs::path realDir = fs::weakly_canonical(dir, ec);
  if (ec) return std::nullopt;
  const fs::path realState = fs::weakly_canonical(stateDirectory, ec);
  if (ec) return std::nullopt;
  if (realDir == realDir.root_path())
    return "the recordings directory cannot be the file-system root: old footage is deleted inside it, and so "
           "would be the system";
  return refusalAgainst(normal(realDir), normal(realState));
}

// Written without waits inside conditions or returns of variables declared in them: GCC 12 destroys such
// coroutine temporaries twice.
asio::awaitable<std::optional<std::string>> relocateRecordings(RelocationContext c, std::string path) {
  std::optional<std::string> refusal;
  const std::optional<std::string> directory = normalisedRecordingsDirectory(path);
  if (!directory) {
    refusal = "the recordings directory must be an absolute path";
    co_return refusal;
  }
  refusal = recordingsDirectoryRefusal(*directory, c.stateDirectory);
  if (refusal) co_return refusal;
  // A guard of its own: a stall of the old storage must not hold the probe of the new one.
  FootageIo probe;
  const WriteProbe written = co_await probe.probeWrite(*directory);
  if (written.error) {
    refusal = "cannot write there: " + *written.error;
    co_return refusal;
  }
  if (!c.allowBootDevice) {
    const std::optional<StorageInfo> facts = co_await readStorageAsync(*directory, std::chrono::seconds(5));
    if (facts && facts->isBootDevice) {
      refusal = "NV-KEP-015: that path is on the disk this hub boots from";
      co_return refusal;
    }
  }
  c.settings.setDirectory(*directory);
  const std::string marker = *directory + "/" + std::string(kFootageMarker);
  const std::optional<std::string> markerError = co_await probe.writeAtomically(marker, c.hubId + "\n");
  if (markerError) nv::coreLog("could not write " + marker + ": " + *markerError);
  co_await c.recording.relocate(*directory);
  co_await c.recording.reconcileIndex();
  c.recording.recordDowntimeGaps(c.settings.enabledCameras(), dbNow());
  co_await c.apply();
  co_return refusal;
}

}  // namespace kep
