/*
 * Builds the list of paths a reset deletes, then deletes them one by one. The folder names are
 * gathered first from camera keys and segment paths, and the object turns them into paths under
 * the recordings root, followed by the entries of the state folder. The list is computed afresh on
 * each wipe, and one failed deletion doesn't stop the others.
 */
#include "daemon/factory_reset.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "footage/segment_files.h"
#include "nv_core/logging.h"
#include "state/state_lock.h"

namespace kep {

namespace fs = std::filesystem;

namespace {

fs::path normalised(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  abs = abs.lexically_normal();
  // "/a/b/" and "/a/b" are one folder.
  if (abs.has_filename() || abs == abs.root_path()) return abs;
  // A trailing slash leaves an empty last component, so the parent of "/a/b/" is "/a/b".
  return abs.parent_path();
}

}  // namespace

std::vector<std::string> hubOwnedRecordingFolders(const std::vector<std::string>& cameraKeys,
                                                  const std::vector<std::string>& segmentPaths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& name) {
    if (seen.insert(name).second) out.push_back(name);
  };
  add("clips");
  for (const auto& key : cameraKeys) {
    add(key);
    add(cameraDirName(key));
  }
  for (const auto& path : segmentPaths) {
    // "cam1/day/x.mp4" gives "cam1"; a path without a slash is taken whole, and one that starts
    // with a slash gives an empty name and is skipped.
    std::string first = path.substr(0, path.find('/'));
    if (!first.empty()) add(first);
  }
  return out;
}

bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

bool isWithinLexically(const fs::path& path, const fs::path& folder) {
  const std::string p = normalised(path).string(), f = normalised(folder).string();
  if (p == f) return true;
  // The closing slash keeps "/data/rec2" from counting as inside "/data/rec"; the root "/" already
  // has one.
  const std::string prefix = f.ends_with('/') ? f : f + "/";
  return p.starts_with(prefix);
}

FactoryReset::FactoryReset(fs::path stateDirectory, fs::path recordingsRoot, std::vector<std::string> folders)
    : state_(std::move(stateDirectory)), root_(std::move(recordingsRoot)), folders_(std::move(folders)) {}

std::vector<fs::path> FactoryReset::targets() const {
  std::vector<fs::path> out;
  // A root inside the state folder needs no entries of its own, since the listing below covers
  // what lies there.
  if (!isWithinLexically(root_, state_)) {
    const fs::path root = normalised(root_);
    for (const auto& name : folders_)
      if (isPlainName(name)) out.push_back(root / name);
  }
  std::vector<fs::path> entries;
  std::error_code ec;
  if (fs::is_directory(state_, ec)) {
    for (fs::directory_iterator it(state_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name != kKeptEntry && isPlainName(name)) entries.push_back(state_ / name);
    }
    if (ec) nv::coreLog("reset: could not list " + state_.string() + " (" + ec.message() + ")");
  }
  // The folder's lock file goes last: whoever wipes holds that lock until nothing else is left.
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    const bool aLock = a.filename() == StateLock::kFileName, bLock = b.filename() == StateLock::kFileName;
    // When just one of the two is the lock, a sorts first exactly if b is the lock.
    if (aLock != bLock) return bLock;
    return a.string() < b.string();
  });
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

std::vector<fs::path> FactoryReset::wipe() const {
  std::vector<fs::path> failures;
  for (const auto& target : targets()) {
    std::error_code ec;
    // The entry's own type: a link is a link, never the folder it names.
    const fs::file_status st = fs::symlink_status(target, ec);
    // Tested before the error code, because a missing entry may set that too, and one already gone
    // is no failure.
    if (st.type() == fs::file_type::not_found) continue;
    // With the type unknown nothing is deleted, and the error is reported below.
    if (ec) {
    } else if (st.type() == fs::file_type::directory)
      fs::remove_all(target, ec);  // links inside are removed as links
    else
      fs::remove(target, ec);
    if (ec) {
      failures.push_back(target);
      nv::coreLog("reset: could not delete " + target.string() + " (" + ec.message() + ")");
    }
  }
  return failures;
}

}  // namespace kep
