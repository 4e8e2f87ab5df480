// GET /api/v1/system/storage: the space of the recording directory, or why it has none.

#include "http/kep_error.h"
#include "routes/storage_routes.h"
#include "recording/storage_facts.h"

namespace kep {

namespace asio = boost::asio;

// The dependencies move into one shared block, so copies of the handler share them. The coroutine
// reaches `d` through the closure even after a wait, so the stored handler must outlive its
// running requests.
Handler storageStatusRoute(StorageStatusDeps deps) {
  auto d = std::make_shared<const StorageStatusDeps>(std::move(deps));
  return [d](Request&) -> asio::awaitable<Response> {
    const std::string dir = d->recordingDirectory ? d->recordingDirectory() : std::string();
    const std::optional<StorageInfo> facts = co_await readStorageAsync(dir, kStorageToolLimit);
    std::string stateDir = d->stateDirectory;
    const std::optional<StorageInfo> state = co_await readStorageAsync(stateDir, kStorageToolLimit);
    Json body = Json::object();
    body["ok"] = true;
    if (facts) {
      Json storage = facts->toJson();
      // A directory for which no mount is found counts as a disk; `share` and `sharedSpace` are
      // added only for a network file system.
      const std::optional<MountEntry> mount = mountContaining(readMountTable(d->files), dir);
      const bool share = mount && isNetworkFileSystem(mount->fstype);
      storage["kind"] = share ? "share" : "disk";
      if (share) {
        storage["share"] = mount->source;
        storage["sharedSpace"] = true;
      }
      body["storage"] = std::move(storage);
      body["path"] = dir;
      // The state directory gets its own figures only when it lies on another device; on the same
      // device this is null, as `storage` already describes that space.
      body["state"] = state && state->device != facts->device ? state->toJson() : Json(nullptr);
      co_return jsonReply(body);
    }
    // `ok` stays true here too, so a client must tell this answer by its null `storage`.
    const StoragePathDiagnosis why = co_await diagnoseStoragePath(dir);
    body["storage"] = nullptr;
    body["problem"] = why.problem;
    body["path"] = dir;
    if (why.nearest) body["nearest"] = *why.nearest;
    if (d->lastRun)
      if (auto lastRun = d->lastRun()) body["lastRun"] = *lastRun;
    if (d->power)
      if (auto power = d->power()) body["power"] = *power;
    co_return jsonReply(body);
  };
}

void addStorageStatusRoute(Router& router, StorageStatusDeps deps) {
  router.add("GET", "/api/v1/system/storage", storageStatusRoute(std::move(deps)));
}

}  // namespace kep
