#include "recording/storage_facts.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "footage/file_workers.h"
#include "footage/footage_io.h"

namespace kep {

namespace asio = boost::asio;

namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Mount table fields write a blank, tab, newline and backslash as three octal digits after a backslash.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct PathFacts {
  dev_t dev = 0;
  std::int64_t total = 0, free = 0, used = 0;
};

bool factsOf(const std::string& path, PathFacts& out, bool sizes) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out.dev = st.st_dev;
  if (!sizes) return true;
  struct ::statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return false;
  const auto unit = static_cast<std::int64_t>(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
  out.total = static_cast<std::int64_t>(vfs.f_blocks) * unit;
  out.free = static_cast<std::int64_t>(vfs.f_bavail) * unit;
  out.used = static_cast<std::int64_t>(vfs.f_blocks - vfs.f_bfree) * unit;
  return true;
}

std::string readMountinfo() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string mountSourceOf(std::string_view mountinfo, unsigned major, unsigned minor) {
  const std::string wanted = std::to_string(major) + ":" + std::to_string(minor);
  std::string found;
  while (!mountinfo.empty()) {
    const auto eol = mountinfo.find('\n');
    const std::string_view line = mountinfo.substr(0, eol);
    mountinfo = eol == std::string_view::npos ? std::string_view() : mountinfo.substr(eol + 1);
    const auto f = fields(line);
    if (f.size() < 3 || f[2] != wanted) continue;
    // Optional fields run up to a lone "-"; the file system type and the source follow it.
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 < f.size()) found = unescapeOctal(f[dash + 2]);
  }
  return found;
}

nlohmann::ordered_json StorageInfo::toJson() const {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["device"] = device;
  j["totalBytes"] = totalBytes;
  j["freeBytes"] = freeBytes;
  j["usedBytes"] = totalBytes - freeBytes;
  j["isBootDevice"] = isBootDevice;
  j["looksLikeSdCard"] = device.find("mmcblk") != std::string::npos;
  return j;
}

asio::awaitable<std::optional<StorageInfo>> readStorageAsync(std::string path, std::chrono::milliseconds timeout) {
  struct Answer {
    bool read = false;
    StorageInfo info;
  };
  auto answer = std::make_shared<Answer>();
  // A storage that hangs hangs here too, under the footage guard's test seam as on a real dead share.
  std::function<void()> job = [answer, path, hangSwitch = footageHangSwitch()] {
    waitWhileHangSwitch(hangSwitch);
    PathFacts at, root;
    if (!factsOf(path, at, true) || !factsOf("/", root, false)) return;
    const std::string mounts = readMountinfo();
    StorageInfo& info = answer->info;
    info.path = path;
    info.device = mountSourceOf(mounts, major(at.dev), minor(at.dev));
    info.totalBytes = at.total;
    info.freeBytes = at.free;
    info.usedBytes = at.used;
    const std::string rootDevice = mountSourceOf(mounts, major(root.dev), minor(root.dev));
    info.isBootDevice = at.dev == root.dev || (info.device.starts_with("/dev/") && info.device == rootDevice);
    answer->read = true;
  };
  const bool finished = co_await runOnFileWorker(std::move(job), timeout);
  if (!finished || !answer->read) co_return std::nullopt;
  co_return answer->info;
}

}  // namespace kep
