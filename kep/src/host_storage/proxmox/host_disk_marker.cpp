#include "host_storage/proxmox/host_disk_marker.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "nv_core/logging.h"
#include "nv_core/models/iso_time.h"

namespace kep {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> textOf(const PveJson& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The mount point field of /proc/self/mounts, with the kernel's octal escapes undone.
std::string unescapeMountField(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

PveJson HostDiskMarker::toJson() const {
  PveJson j;
  j["phase"] = phase;
  j["kind"] = kind;
  j["node"] = node;
  j["id"] = id;
  j["storage"] = storage;
  j["key"] = key;
  j["volume"] = volume;
  j["mountpoint"] = mountpoint;
  if (replaced) j["replaced"] = *replaced;
  j["startedAt"] = nv::formatIsoUtc(startedAt);
  if (message) j["message"] = *message;
  if (directory) j["directory"] = *directory;
  if (finishedAt) j["finishedAt"] = nv::formatIsoUtc(*finishedAt);
  return j;
}

std::optional<HostDiskMarker> HostDiskMarker::fromJson(const PveJson& j) {
  if (!j.is_object()) return std::nullopt;
  const auto started = textOf(j, "startedAt");
  const auto startedAt = started ? nv::parseIsoTime(*started) : std::nullopt;
  const auto phase = textOf(j, "phase");
  const auto node = textOf(j, "node");
  if (!startedAt || !phase || !node || !j.contains("id") || !j["id"].is_number()) return std::nullopt;
  HostDiskMarker m;
  m.phase = *phase;
  m.node = *node;
  m.id = j["id"].is_number_float() ? static_cast<std::int64_t>(j["id"].get<double>()) : j["id"].get<std::int64_t>();
  m.startedAt = *startedAt;
  m.kind = textOf(j, "kind").value_or("proxmox");
  m.storage = textOf(j, "storage").value_or("");
  m.key = textOf(j, "key").value_or("");
  m.volume = textOf(j, "volume").value_or("");
  m.mountpoint = textOf(j, "mountpoint").value_or("/mnt/recordings");
  m.replaced = textOf(j, "replaced");
  m.message = textOf(j, "message");
  m.directory = textOf(j, "directory");
  if (auto f = textOf(j, "finishedAt")) m.finishedAt = nv::parseIsoTime(*f);
  return m;
}

std::optional<HostDiskMarker> HostDiskMarker::read(const std::string& stateDirectory) {
  std::ifstream in(fs::path(stateDirectory) / kHostDiskMarkerFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return fromJson(PveJson::parse(text.str(), nullptr, false));
}

bool HostDiskMarker::write(const std::string& stateDirectory) const {
  std::error_code ec;
  fs::create_directories(stateDirectory, ec);
  const fs::path target = fs::path(stateDirectory) / kHostDiskMarkerFile;
  fs::path part = target;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << toJson().dump();
    out.flush();
    if (!out) {
      fs::remove(part, ec);
      return false;
    }
  }
  fs::rename(part, target, ec);
  if (ec) fs::remove(part, ec);
  return !ec;
}

void HostDiskMarker::remove(const std::string& stateDirectory) {
  std::error_code ec;
  fs::remove(fs::path(stateDirectory) / kHostDiskMarkerFile, ec);
}

HostDiskMarker HostDiskMarker::finished(Time at, std::optional<std::string> dir, std::string text,
                                        bool succeeded) const {
  HostDiskMarker m = *this;
  m.phase = succeeded ? "done" : "failed";
  m.directory = std::move(dir);
  m.message = std::move(text);
  m.finishedAt = at;
  return m;
}

bool isMountedAt(const std::string& path, const std::string& mountsFile) {
  std::ifstream in(mountsFile);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mountPoint;
    if (!(fields >> device >> mountPoint)) continue;
    if (unescapeMountField(mountPoint) == path) return true;
  }
  return false;
}

boost::asio::awaitable<std::string> finishHostDiskSetup(HostAdoptMount adopt, std::string stateDirectory,
                                                        FinishOptions options) {
  using namespace std::chrono;
  const auto now = options.now ? options.now() : time_point_cast<microseconds>(system_clock::now());
  std::string result;
  const std::optional<HostDiskMarker> marker = HostDiskMarker::read(stateDirectory);
  if (!marker) {
    result = "no setup to finish";
  } else if (marker->phase != "restarting") {
    result = "the last setup already ended (" + marker->phase + ")";
  } else if (now - marker->startedAt > seconds(1800) || marker->startedAt > now) {
    // Wall-clock times: the marker outlives the process and the container's restart.
    const auto minutes = duration_cast<std::chrono::minutes>(now - marker->startedAt).count();
    marker
        ->finished(now, std::nullopt,
                   "The restart that was to attach the disk did not happen within 30 minutes of the setup, so this "
                   "start did not finish it. Run the setup again.",
                   false)
        .write(stateDirectory);
    result = "not finishing a setup started " + std::to_string(minutes) + " minutes ago";
  } else if (isMountedAt(marker->mountpoint, options.mountsFile)) {
    const std::string mountpoint = marker->mountpoint;
    AdoptResult adopted = co_await adopt(mountpoint);
    if (adopted.directory && !adopted.refusal) {
      std::string text = "Recording to " + *adopted.directory + " now, on " + marker->volume + ".";
      if (marker->replaced)
        text += " The old folder " + *marker->replaced +
                " on the host is untouched; footage recorded there stays there and has left this Hub's library.";
      marker->finished(now, adopted.directory, text, true).write(stateDirectory);
      result = "finished: " + marker->volume + " is attached at " + mountpoint + " and recordings go to " +
               *adopted.directory;
    } else {
      const std::string refusal = adopted.refusal.value_or("no folder was given");
      marker
          ->finished(now, std::nullopt,
                     "The volume is attached at " + mountpoint + ", but recording could not move onto it: " + refusal,
                     false)
          .write(stateDirectory);
      result = "attached at " + mountpoint + " and not adopted: " + refusal;
    }
  } else {
    marker
        ->finished(now, std::nullopt,
                   "After the restart nothing is mounted at " + marker->mountpoint +
                       ". Proxmox may not have applied the change to container " + std::to_string(marker->id) +
                       ": check its Resources on the host for " + marker->key + ".",
                   false)
        .write(stateDirectory);
    result = "restarted, and nothing is mounted at " + marker->mountpoint + "; the volume was not attached";
  }
  nv::coreLog("host disk: " + hostText(result));
  co_return result;
}

}  // namespace kep
