#pragma once

// Where recordings live: making a partition the recording location, the footage folder this hub takes on a
// share, and the start-up steps that bring the chosen disk back and adopt a disk this hub formatted earlier.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/disks.h"
#include "platform/mount_table.h"

namespace kep {

class DiskOps;
class RecordingRepository;

// Moves recording to a directory: none once it records there, else the refusal.
using Relocate = std::function<boost::asio::awaitable<std::optional<std::string>>(std::string directory)>;

// The new recording directory, or the refusal.
struct PartitionUse {
  std::optional<std::string> directory;
  std::optional<std::string> refusal;
};

// Mounts the partition when it is not mounted, moves recording to "<mount>/footage" (handing only that folder
// to the hub user when the hub cannot write there, then trying once more), forgets the share and stores the
// partition's UUID.
boost::asio::awaitable<PartitionUse> usePartition(DiskPartition partition, const DiskOps& ops, std::string hubUser,
                                                  Relocate relocate, RecordingRepository& settings,
                                                  std::string stateDirectory);

// Whether the owner has chosen where recordings go.
bool recordingLocationChosen(const std::optional<std::string>& stored, const std::string& current,
                             const std::string& stateDirectory);
// The path is the directory or lies under it (after a slash or a backslash).
bool isWithin(std::string_view path, std::string_view directory);

// $NVHUB_USER, else "nvhub".
std::string hubUserName();

// The folder under a share's mount point that this hub records into: "footage" unless that folder belongs to
// another hub (its marker names another id, or it holds files without a marker), then one named after the host.
boost::asio::awaitable<ShareFolderChoice> chooseShareFolder(std::string mountpoint, std::string currentDirectory,
                                                            std::optional<std::string> hubId, std::string hostname);
// The host-named folder and its reason, for a share that holds another hub's footage folder.
ShareFolderChoice hostNamedShareFolder(std::string_view hostname, const std::optional<std::string>& hubId);

// At start: a chosen disk whose folder is missing is mounted again at its mount directory.
boost::asio::awaitable<void> remountRecordingDisk(RecordingRepository& settings, std::string stateDirectory);

// At start: a chosen share whose folder is missing is mounted again (its existence asked through the footage
// guard, so a share that does not answer holds up the start no longer than the guard's limit).
boost::asio::awaitable<void> remountRecordingShare(RecordingRepository& settings, std::string stateDirectory);

// At start: the one unmounted partition labelled norvalight becomes the recording location when none is
// chosen. The sentence says what happened; it is also logged after "labelled disk: ".
boost::asio::awaitable<std::string> adoptLabelledDisk(Relocate startupRelocate, RecordingRepository& settings,
                                                      std::string stateDirectory, HostFiles files = {});

}  // namespace kep
