// The disk routes of the storage router: the catalogue, choosing a partition and formatting a disk.

#include "routes/storage_routes.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/auth.h"
#include "http/kep_error.h"
#include "routes/storage_routes_detail.h"
#include "nv_core/logging.h"
#include "platform/disks.h"
#include "state/recording_repository.h"

namespace kep {

namespace asio = boost::asio;

namespace {

// Accepts ASCII letters, digits, '_' and '-', with a letter or digit first. The name is later
// appended to "/dev/", so "sda1" passes while "../sda", "-x" and the empty string do not.
bool deviceName(std::string_view s) {
  if (s.empty()) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(s[0])) return false;
  for (char c : s)
    if (!alnum(c) && c != '_' && c != '-') return false;
  return true;
}

// Reads the disks afresh on each call and keeps nothing between calls, which is what lets the loop
// in formatDisk see the host's state change.
asio::awaitable<DiskCatalogRead> readCatalog(const StorageContext& c) {
  DiskCatalogOptions options;
  options.currentDirectory = c.currentDirectory();
  options.shareFolder = c.shareFolder();
  options.files = c.deps.files;
  DiskCatalogRead read = co_await readDiskCatalog(std::move(options));
  co_return read;
}

// No catalogue: a host without a working lsblk, or one that did not answer in time (worth asking again).
Response noCatalog(const DiskCatalogRead& read, const std::string& missing) {
  if (read.timedOut) return errorResponse(*read.timedOut + "; the disks cannot be listed right now", 503);
  return errorResponse(missing, 501);
}

// Names may repeat in the catalogue: lastMatch false returns the first hit, true goes through all
// disks and returns the last. The pointer leads into the catalogue and is valid only while that
// object lives unchanged.
const DiskPartition* findPartition(const DiskCatalog& catalog, std::string_view name, bool lastMatch) {
  const DiskPartition* found = nullptr;
  for (const auto& d : catalog.disks)
    for (const auto& p : d.partitions)
      if (p.name == name) {
        if (!lastMatch) return &p;
        found = &p;
      }
  return found;
}

// Takes the partition by value because usePartition consumes it. The name and uuid for the reply
// are therefore copied out before the move.
asio::awaitable<Response> adopt(const StorageContext& c, DiskPartition partition, bool formatted) {
  const std::string name = partition.name;
  const std::optional<std::string> uuid = partition.uuid;
  std::string user = c.hubUser;
  const PartitionUse use = co_await usePartition(std::move(partition), c.ops, user, c.deps.relocate, *c.deps.settings,
                                                 c.deps.stateDirectory);
  // No directory in the result means the partition was not taken into use. The reason goes out as
  // a conflict, with a general text when none was given.
  if (!use.directory) co_return errorResponse(use.refusal.value_or("that partition is not selectable"), 409);
  Json body = Json::object();
  body["directory"] = *use.directory;
  body["partition"] = name;
  if (uuid) body["uuid"] = *uuid;
  if (formatted) body["formatted"] = true;
  co_return okResponse(std::move(body));
}

asio::awaitable<Response> listDisks(const StorageContext& c) {
  const DiskCatalogRead read = co_await readCatalog(c);
  const std::optional<DiskCatalog>& catalog = read.catalog;
  if (!catalog) co_return noCatalog(read, "this host cannot enumerate disks (no lsblk to ask)");
  const std::optional<DiskRecommendation> recommended = catalog->recommend();
  // Runs on every listing, whether or not there is a recommendation, because the sightings are
  // kept outside this request. The set it returns decides below whether the recommended partition
  // is marked fresh.
  const std::set<std::string> fresh = hubDiskSightings().update(*catalog);
  Json body = catalog->toJson();
  // The host evidence is looked for only when the catalogue reports a container, so on other
  // machines both keys are absent rather than null.
  if (catalog->container)
    if (auto evidence = proxmoxGuestEvidence(c.deps.files)) {
      body["containerHost"] = "proxmox";
      body["containerHostEvidence"] = *evidence;
    }
  body["chosen"] = recordingLocationChosen(c.deps.settings->directory(), c.currentDirectory(), c.deps.stateDirectory);
  if (recommended) {
    Json r = recommended->toJson();
    r["fresh"] = fresh.count(sightingKey(recommended->partition)) > 0;
    body["recommended"] = std::move(r);
  }
  co_return okResponse(std::move(body));
}

// The body as a JSON object, or none when it is not one.
std::optional<Json> objectBody(const Request& req) {
  Json j = Json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A missing key and a value that is not a string both give none, so callers need a single test. An
// empty string is returned as it is.
std::optional<std::string> textMember(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Looks the partition up in a catalogue read for this request, not in what the client saw earlier,
// so a disk that has gone since the listing gives 404.
asio::awaitable<Response> useDisk(const StorageContext& c, const Request& req) {
  if (!callerIsAdmin(req)) co_return errorResponse("only an admin can choose the recording disk", 403);
  const std::optional<Json> body = objectBody(req);
  if (!body) co_return errorResponse("body must be JSON", 400);
  const std::optional<std::string> name = textMember(*body, "partition");
  if (!name || name->empty()) co_return errorResponse("partition is required: the name from /disks", 400);
  const DiskCatalogRead read = co_await readCatalog(c);
  const std::optional<DiskCatalog>& catalog = read.catalog;
  if (!catalog) co_return noCatalog(read, "this host cannot enumerate disks");
  const DiskPartition* p = findPartition(*catalog, *name, true);
  if (!p) co_return errorResponse("no such partition: " + *name, 404);
  if (!p->selectable) {
    // Tested before the general reason, so choosing the disk in use gets its own message instead
    // of the catalogue's text.
    if (p->current) co_return errorResponse("recording already lives there", 409);
    co_return errorResponse(p->reason.value_or("that partition is not selectable"), 409);
  }
  DiskPartition chosen = *p;
  Response reply = co_await adopt(c, std::move(chosen), false);
  co_return reply;
}

// Erases a partition and then takes it into use for recording. Everything that can refuse comes
// before the format call. After that call the data is gone, so the later errors say that the disk
// was formatted.
asio::awaitable<Response> formatDisk(const StorageContext& c, const Request& req) {
  if (!callerIsAdmin(req)) co_return errorResponse("only an admin can format a disk", 403);
  const std::optional<Json> body = objectBody(req);
  if (!body) co_return errorResponse("body must be JSON", 400);
  const std::optional<std::string> name = textMember(*body, "partition");
  if (!name || !deviceName(*name)) co_return errorResponse("partition is required: the name from /disks", 400);
  // Compares two optionals. name is known to hold a value here, so a missing or non-text "confirm"
  // is unequal and refused just like a wrong name.
  if (textMember(*body, "confirm") != name)
    co_return errorResponse("type the name of the disk to confirm erasing it", 400);
  std::optional<DiskCatalog> catalog;
  {
    const DiskCatalogRead read = co_await readCatalog(c);
    if (!read.catalog) co_return noCatalog(read, "this host cannot enumerate disks");
    catalog = read.catalog;
  }
  const DiskPartition* p = findPartition(*catalog, *name, false);
  if (!p) co_return errorResponse("no such partition: " + *name, 404);
  if (!p->formattable) {
    // A disk that can be used as it is does not get erased: the answer points to the other route.
    // The order of these tests decides which message is sent, with the catalogue's own reason
    // last.
    if (p->selectable) co_return errorResponse("that disk is usable as it is; choose Use this disk", 409);
    if (p->current) co_return errorResponse("recording already lives there", 409);
    co_return errorResponse(p->reason.value_or("that disk cannot be formatted from here"), 409);
  }
  std::string device = "/dev/" + *name;
  const std::optional<std::string> failed = co_await c.ops.format(device);
  if (failed) co_return errorResponse("could not format " + *name + ": " + *failed, 409);
  nv::coreLog("formatted /dev/" + *name + " as ext4 for recording");
  std::string why = "it is no longer listed";
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The host may need time to show the new file system, so the catalogue is read up to ten times
  // with a one second wait after each miss. The total is at least 10 s plus the time of the reads.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Replaces the catalogue that p points into, so p must not be used from here on. A failed read
    // leaves it empty and counts as "no longer listed" for this attempt.
    catalog = (co_await readCatalog(c)).catalog;
    const DiskPartition* now = catalog ? findPartition(*catalog, *name, false) : nullptr;
    if (now && now->selectable) {
      // Adopts the partition as listed after formatting, since the earlier entry describes the
      // disk as it was before.
      DiskPartition chosen = *now;
      Response reply = co_await adopt(c, std::move(chosen), true);
      co_return reply;
    }
    why = now ? now->reason.value_or(now->current ? "recording already lives there" : "it is not selectable")
              : "it is no longer listed";
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  nv::coreLog("formatted /dev/" + *name + ", but after 10 s the host still does not list it as usable: " + why);
  co_return errorResponse("formatted " + *name + ", but the host does not list it as usable yet: " + why, 409);
}

}  // namespace

ShareFolder StorageContext::shareFolder() const {
  // The returned function keeps a pointer to this context, and its coroutine reads that pointer
  // through the closure. Both the context and the function object must outlive the awaitable.
  return [this](std::string mountpoint) -> asio::awaitable<ShareFolderChoice> {
    std::string current = currentDirectory();
    std::optional<std::string> id = hubId();
    std::string host = hostname();
    ShareFolderChoice choice = co_await chooseShareFolder(std::move(mountpoint), current, id, host);
    co_return choice;
  };
}

// Builds the whole group around one shared context. The registered handlers hold it by shared_ptr
// and the returned function holds the router, so the references passed to the coroutines stay
// valid as long as the group does.
GroupHandler storageRouter(StorageApiDeps deps) {
  std::string user = hubUserName();
  DiskOps ops(deps.stateDirectory, std::nullopt, deps.files);
  auto context = std::make_shared<StorageContext>(std::move(deps), std::move(ops), std::move(user));
  auto router = std::make_shared<Router>();
  if (context->deps.hostDiskRoutes) {
    // Wraps a plain mounted path as a partition, so host-disk setup goes through the same
    // usePartition step as a listed disk. The path serves as both name and mountpoint, and
    // selectable is set by hand because no catalogue has judged it.
    AdoptMount adoptMount = [context](std::string mountedPath) -> asio::awaitable<PartitionUse> {
      DiskPartition p;
      p.name = mountedPath;
      p.mountpoint = mountedPath;
      p.selectable = true;
      std::string user = context->hubUser;
      PartitionUse use = co_await usePartition(std::move(p), context->ops, user, context->deps.relocate,
                                               *context->deps.settings, context->deps.stateDirectory);
      co_return use;
    };
    context->deps.hostDiskRoutes(*router, std::move(adoptMount));
  }
  addShareRoutes(*router, context);
  router->add("GET", "/disks", [context](Request&) { return listDisks(*context); });
  router->add("POST", "/disks/use", [context](Request& req) { return useDisk(*context, req); });
  router->add("POST", "/disks/format", [context](Request& req) { return formatDisk(*context, req); });
  return [router](Request& req) { return router->dispatch(req); };
}

void addStorageRoutes(Router& router, StorageApiDeps deps) {
  router.mount("/api/v1/storage", storageRouter(std::move(deps)));
}

}  // namespace kep
