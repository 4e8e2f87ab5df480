#pragma once
// Wiping the hub to new: every entry of the state folder but the renderer's screen record, and the hub's own
// folders on a recordings disk elsewhere. Only single plain names directly under those two folders are ever
// deleted, and a link is removed as itself, never what it points to.

#include <filesystem>
#include <string>
#include <vector>

namespace kep {

// The folder names under the recordings root that belong to the hub: "clips", every camera key and its
// folder name, and the first part of every indexed segment path; in the order added, without repeats.
std::vector<std::string> hubOwnedRecordingFolders(const std::vector<std::string>& cameraKeys,
                                                  const std::vector<std::string>& segmentPaths);

// True for a name that stays one entry of its folder: not empty, not "." or "..", no slash or backslash.
bool isPlainName(const std::string& name);

// Whether `path` is `folder` or lies below it, both made absolute and normalised without touching the disk.
bool isWithinLexically(const std::filesystem::path& path, const std::filesystem::path& folder);

class FactoryReset {
 public:
  static constexpr const char* kKeptEntry = "wall-screen.json";

  FactoryReset(std::filesystem::path stateDirectory, std::filesystem::path recordingsRoot,
               std::vector<std::string> folders);

  // The recording folders (only when the root lies outside the state folder), then the state entries sorted.
  std::vector<std::filesystem::path> targets() const;
  // Deletes every target; returns those that would not go (each logged).
  std::vector<std::filesystem::path> wipe() const;

 private:
  std::filesystem::path state_;
  std::filesystem::path root_;
  std::vector<std::string> folders_;
};

}  // namespace kep
