/*
 * Decides which directory recordings go to and brings that place back at start. usePartition
 * mounts a partition, moves recording there through the caller's relocate callback and changes the
 * settings last; adoptLabelledDisk feeds it the one labelled partition it finds. The two remount
 * coroutines go the other way, from stored settings to a mount, and act when the stored directory
 * lies under the mount point and is known to be missing. chooseShareFolder looks at a share's
 * footage folder and falls back to hostNamedShareFolder, so that two hubs do not record into one
 * folder.
 */
#include "platform/storage_location.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "footage/file_workers.h"
#include "footage/footage_io.h"
#include "nv_core/logging.h"
#include "nv_core/text/text.h"
#include "platform/disk_ops.h"
#include "platform/shares.h"
#include "state/recording_repository.h"

namespace kep {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = ".norvalight-hub";

// Takes off one separator at most and leaves a lone "/" alone, so a path never becomes empty here.
std::string_view withoutTrailingSeparator(std::string_view s) {
  if (s.size() >= 2 && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return s;
}

// The whole label must match, letter case included; a partition without a label matches neither.
bool labelledOurs(const DiskPartition& p) {
  return p.label == std::optional<std::string>("norvalight") ||
         p.label == std::optional<std::string>("norvalight-foota");
}

}  // namespace

// Compares text only: links and ".." are not resolved. The separator test after the prefix keeps
// "/mnt/ab" out of "/mnt/a", since the character at index 6 is 'b'; the size test before it keeps
// that index in range.
bool isWithin(std::string_view path, std::string_view directory) {
  path = withoutTrailingSeparator(path);
  directory = withoutTrailingSeparator(directory);
  if (path == directory) return true;
  return path.size() > directory.size() && path.starts_with(directory) &&
         (path[directory.size()] == '/' || path[directory.size()] == '\\');
}

// A stored value counts as a choice whatever it holds. Without one, recording outside the state
// directory counts as chosen too.
bool recordingLocationChosen(const std::optional<std::string>& stored, const std::string& current,
                             const std::string& stateDirectory) {
  if (stored) return true;
  return !isWithin(current, stateDirectory);
}

// Unset, empty and blank values all give the default, because the value is trimmed before the
// test.
std::string hubUserName() {
  const char* v = std::getenv("NVHUB_USER");
  const std::string user = v ? std::string(nv::text::trim(v)) : std::string();
  return user.empty() ? "nvhub" : user;
}

// Every refusal returns before the share is forgotten or the UUID stored, so a failed attempt
// leaves those settings as they were. A mount made here is not undone.
asio::awaitable<PartitionUse> usePartition(DiskPartition partition, const DiskOps& ops, std::string hubUser,
                                           Relocate relocate, RecordingRepository& settings,
                                           std::string stateDirectory) {
  PartitionUse use;
  // An implausible UUID is treated as none: a partition that is already mounted can still be used,
  // while an unmounted one is refused below because its UUID is what it is mounted by.
  const std::optional<std::string> uuid =
      partition.uuid && plausibleUuid(*partition.uuid) ? partition.uuid : std::optional<std::string>();
  std::string mountDirectory;
  if (partition.mountpoint) {
    mountDirectory = *partition.mountpoint;
  } else {
    if (!uuid) {
      use.refusal = "could not mount " + partition.name + ": it reports no UUID to mount it by";
      co_return use;
    }
    mountDirectory = diskMountDirectory(*uuid);
    const std::optional<std::string> mounted = co_await ops.mount(*uuid, mountDirectory);
    if (mounted) {
      use.refusal = "could not mount " + partition.name + ": " + *mounted;
      co_return use;
    }
  }
  const std::string directory = mountDirectory + "/footage";
  std::optional<std::string> refused = co_await relocate(directory);
  // The retry hangs on the opening words of the refusal, so relocate's message and this text must
  // change together. Any other refusal is returned without touching ownership.
  if (refused && refused->starts_with("cannot write there")) {
    // Only the footage folder goes to the hub's user: the rest of the partition may hold someone's files.
    std::error_code ec;
    // The folder may not exist yet, and it must before it can change hands. The error code is not
    // examined; the answers of own and of the second relocate decide.
    fs::create_directories(directory, ec);
    const std::optional<std::string> owned = co_await ops.own(directory, hubUser);
    if (owned) {
      refused = owned;
    } else {
      refused = co_await relocate(directory);
    }
  }
  if (refused) {
    use.refusal = refused;
    co_return use;
  }
  // Comes after relocate has succeeded, because forgetting the share unmounts it and recording
  // must have left it by then.
  std::optional<std::string> unmounted = co_await forgetShare(ops, settings, stateDirectory);
  (void)unmounted;  // logged by forgetShare; the disk is chosen all the same
  settings.setDiskUuid(uuid);
  nv::coreLog("recording disk chosen: " + partition.name + " (" + uuid.value_or("no uuid") + ") at " + directory);
  use.directory = directory;
  co_return use;
}

// Builds a lower-case ASCII folder name in which each run of other characters becomes one hyphen:
// "Front Door (2)" gives "front-door-2-", and trimming leaves "front-door-2". Hyphens already in
// the name are kept as they are, even doubled.
ShareFolderChoice hostNamedShareFolder(std::string_view hostname, const std::optional<std::string>& hubId) {
  std::string folder;
  bool run = false;
  for (char c : hostname) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (keep) {
      folder.push_back(c);
      run = false;
    } else if (!run) {
      folder.push_back('-');
      run = true;
    }
  }
  // Trimming dots as well as hyphens means the result can be neither "." nor ".." nor a hidden
  // folder. A name made of nothing else becomes empty and takes the fallback below.
  const auto first = folder.find_first_not_of(".-");
  folder = first == std::string::npos ? std::string() : folder.substr(first, folder.find_last_not_of(".-") - first + 1);
  // "footage" is the very folder being avoided, so a host of that name needs the fallback too. An
  // id beginning "3F9A1C22" gives "hub-3f9a1c22"; a shorter id is used whole.
  if (folder.empty() || folder == "footage") {
    if (hubId) {
      std::string id = hubId->substr(0, 8);
      for (char& c : id)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      folder = "hub-" + id;
    } else {
      folder = "hub";
    }
  }
  ShareFolderChoice choice;
  choice.folder = folder;
  choice.why =
      "This share already holds a footage folder that is not this Hub's (another Hub records there). Two "
      "Hubs writing into one folder would mix their footage, because camera ids are the cameras' own, so "
      "this Hub records into " +
      folder + "/ instead.";
  return choice;
}

asio::awaitable<ShareFolderChoice> chooseShareFolder(std::string mountpoint, std::string currentDirectory,
                                                     std::optional<std::string> hubId, std::string hostname) {
  const std::string footage = mountpoint + "/footage";
  ShareFolderChoice choice;
  // A hub already recording in this folder keeps it without a look at its contents.
  if (isWithin(currentDirectory, footage)) co_return choice;
  struct Look {
    bool others = false;
  };
  // Shared with the job because the worker may still be running after the time limit, when this
  // coroutine's locals are gone. The job copies its other inputs for the same reason.
  auto look = std::make_shared<Look>();
  // On a share whose server stopped answering this blocks: on a worker, with a limit.
  std::function<void()> job = [look, footage, hubId] {
    std::error_code ec;
    if (!fs::is_directory(footage, ec) || ec) return;
    const auto marker = readWholeFile(footage + "/" + std::string(kMarker));
    if (marker) {
      // A hub without an id cannot recognise a marker as its own, so any marker then counts as
      // another hub's.
      look->others = !hubId || nv::text::trim(*marker) != *hubId;
      return;
    }
    // Without a marker, an empty folder is free to take and a single entry makes it someone
    // else's. A folder that cannot be listed is not counted as another's.
    fs::directory_iterator it(footage, ec);
    look->others = !ec && it != fs::directory_iterator();
  };
  const bool finished = co_await runOnFileWorker(std::move(job), std::chrono::seconds(10));
  // The finished test comes first because an overdue job may still be writing the flag. After a
  // time-out the default choice stands.
  if (finished && look->others) choice = hostNamedShareFolder(hostname, hubId);
  co_return choice;
}

asio::awaitable<void> remountRecordingDisk(RecordingRepository& settings, std::string stateDirectory) {
  const std::optional<std::string> uuid = settings.diskUuid();
  const std::optional<std::string> directory = settings.directory();
  if (!uuid || !directory || !plausibleUuid(*uuid)) co_return;
  const std::string mountDirectory = diskMountDirectory(*uuid);
  // If recording has since gone elsewhere, mounting this disk would not bring the directory back.
  if (!isWithin(*directory, mountDirectory)) co_return;
  FootageIo guard;
  const std::optional<bool> there = co_await guard.exists(*directory);
  // The guard has three answers: there, missing, or none. Only a definite "missing" leads to a
  // mount; no answer is not taken as absence.
  if (there != std::optional<bool>(false)) co_return;
  DiskOps ops(stateDirectory);
  const std::optional<std::string> failure = co_await ops.mount(*uuid, mountDirectory);
  if (failure)
    nv::coreLog("recording disk did not remount: " + *failure);
  else
    nv::coreLog("recording disk remounted at " + mountDirectory);
}

asio::awaitable<void> remountRecordingShare(RecordingRepository& settings, std::string stateDirectory) {
  const std::optional<std::string> chosen = settings.share();
  const std::optional<std::string> directory = settings.directory();
  if (!chosen || !directory) co_return;
  const NetworkShare share{*chosen, settings.shareUser(), std::nullopt};
  // The stored mount point wins over the one derived from the share's id, since the stored
  // directory has to lie under it.
  const std::string mountpoint = settings.shareMountpoint().value_or(share.mountpoint());
  if (!isWithin(*directory, mountpoint)) co_return;
  FootageIo guard;
  const std::optional<bool> there = co_await guard.exists(*directory);
  if (there != std::optional<bool>(false)) co_return;
  DiskOps ops(stateDirectory);
  std::optional<std::string> credentials;
  // A guest share is mounted without a credentials file, so none is named.
  if (!share.guest()) credentials = shareCredentialsPath(stateDirectory, share);
  std::string user = hubUserName();
  const std::optional<std::string> failure = co_await ops.mountShare(credentials, mountpoint, share.share, user);
  if (failure)
    nv::coreLog("recording share did not remount: " + *failure);
  else
    nv::coreLog("recording share remounted: " + share.share + " at " + mountpoint);
}

asio::awaitable<std::string> adoptLabelledDisk(Relocate startupRelocate, RecordingRepository& settings,
                                               std::string stateDirectory, HostFiles files) {
  std::string said;
  DiskCatalogOptions options;
  options.files = files;
  const DiskCatalogRead read = co_await readDiskCatalog(options);
  const std::optional<DiskCatalog>& catalog = read.catalog;
  // Sightings are recorded before any decision, so they are updated even when nothing is adopted.
  if (catalog) hubDiskSightings().update(*catalog);
  std::optional<std::string> kind = containerKind(files);
  std::vector<DiskPartition> labelled;
  if (catalog)
    for (const auto& disk : catalog->disks)
      for (const auto& p : disk.partitions)
        if (labelledOurs(p) && !p.mountpoint && p.uuid && plausibleUuid(*p.uuid) && p.selectable) labelled.push_back(p);
  // The order of these tests picks the sentence reported: an existing choice is named first, even
  // when the disks could not be listed either.
  if (settings.directory()) {
    said = "not adopting; a recording location is already chosen";
  } else if (!catalog) {
    said = read.timedOut ? "not adopting; " + *read.timedOut : "not adopting; this host cannot list its disks";
  } else if (kind) {
    said = "not adopting; this hub runs in a " + *kind + " container and the host hands its disks in";
  } else if (labelled.empty()) {
    said = "none attached; recording stays where it is";
  } else if (labelled.size() == 1) {
    DiskOps ops(stateDirectory);
    std::string user = hubUserName();
    const PartitionUse use = co_await usePartition(labelled[0], ops, user, startupRelocate, settings, stateDirectory);
    if (use.directory)
      said = "adopted " + labelled[0].name + " (" + *labelled[0].uuid + "); recordings go to " + *use.directory;
    else
      said = "found " + labelled[0].name + " and could not use it: " + use.refusal.value_or("");
  } else {
    // With two or more candidates none is mounted, and their names go into the sentence.
    std::string names;
    for (const auto& p : labelled) names += (names.empty() ? "" : ", ") + p.name;
    said = "not adopting; " + std::to_string(labelled.size()) + " disks carry the norvalight label (" + names +
           "), and which one is a person's choice";
  }
  nv::coreLog("labelled disk: " + said);
  co_return said;
}

}  // namespace kep
