/*
 * Fills a HostIdentity from device, proc and sys files, then derives from it a JSON form, a hash,
 * a display verdict and a render-access verdict. readHostIdentity comes first and leaves a field
 * empty when its source gives nothing; the later methods work from that snapshot and either leave
 * a gap out or spell it "-" or "unknown". Two of them go back to the live system: the fingerprint
 * looks at the ffmpeg file and the module versions again, and renderAccess opens device nodes
 * through one RenderAccessCheck shared by the process.
 */
#include "host/host_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include <openssl/evp.h>

#include "host/sysfs.h"
#include "nv_core/models/iso_time.h"
#include "nv_core/text/text.h"
#include "platform/process.h"

namespace kep {
namespace fs = std::filesystem;

namespace {

// Sysfs shows a bound driver as a symbolic link, so the last part of its target is the driver's
// name: ../../bus/pci/drivers/i915 gives "i915". A missing path, a plain file or a target that
// ends in a slash gives none.
std::optional<std::string> linkTargetName(const fs::path& link) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec))) return std::nullopt;
  auto target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  auto name = target.filename().string();
  if (name.empty()) return std::nullopt;
  return name;
}

// Nine digits are the cap because 999999999 still fits a 32-bit unsigned long, so the sum cannot
// overflow. An empty string, a sign or a letter gives none, which keeps a bare "video" out of the
// list of video nodes.
std::optional<unsigned long> wholeNumber(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  return v;
}

std::optional<std::string> distributionOf(const HostIdentityOptions& o, HostPlatform platform) {
  if (platform == HostPlatform::windows) {
    if (!o.operatingSystemVersion) return std::nullopt;
    std::string unquoted = *o.operatingSystemVersion;
    std::erase(unquoted, '"');
    std::string out = nv::text::collapseBlanks(unquoted);
    if (out.empty()) return std::nullopt;
    return out;
  }
  auto text = sysfs::readFile(o.osReleasePath);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The first such line decides, even when its value is empty; 12 is the length of
    // "PRETTY_NAME=".
    if (!line.starts_with("PRETTY_NAME=")) continue;
    auto value = sysfs::trim(line.substr(12));
    std::erase(value, '"');
    // Trimmed again because blanks inside the quotes reach the ends once the quotes are gone.
    value = sysfs::trim(value);
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Path, size and modification time stand for the program's content, so a replaced ffmpeg changes
// the fingerprint without being run or read.
std::string ffmpegIdentity(const HostTools& tools) {
  if (!tools.ffmpegPath) return "absent";
  struct stat st {};
  if (::stat(tools.ffmpegPath->c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? "absent" : "unreadable";
  using namespace std::chrono;
  // Fractions below a microsecond are dropped: 123456789 ns counts as 123456 us.
  auto mtime = sys_seconds(seconds(st.st_mtim.tv_sec)) + duration_cast<microseconds>(nanoseconds(st.st_mtim.tv_nsec));
  return *tools.ffmpegPath + ":" + std::to_string(st.st_size) + ":" +
         nv::formatIsoUtc(time_point_cast<microseconds>(mtime));
}

// Takes srcversion first and falls back to version when that is missing or blank. "-" covers both
// a node without a driver and a driver that offers neither file, so the fingerprint line keeps its
// shape.
std::string moduleVersion(const std::string& sysModuleRoot, const std::optional<std::string>& driver) {
  if (!driver) return "-";
  for (const char* file : {"srcversion", "version"}) {
    auto text = sysfs::readFile(sysModuleRoot + "/" + *driver + "/" + file, 4096);
    if (!text) continue;
    auto v = sysfs::trim(*text);
    if (!v.empty()) return v;
  }
  return "-";
}

RenderAccessCheck& processRenderAccess() {
  static RenderAccessCheck check;
  return check;
}

}  // namespace

// Settled when the program is compiled: a 32-bit ARM build on a 64-bit kernel still reports
// linux_arm.
std::optional<std::string> runningPlatformToken() {
#if defined(__x86_64__)
  return "linux_x64";
#elif defined(__aarch64__)
  return "linux_arm64";
#elif defined(__arm__)
  return "linux_arm";
#elif defined(__i386__)
  return "linux_ia32";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux_riscv64";
#else
  return std::nullopt;
#endif
}

nlohmann::ordered_json DrmNode::toJson() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["path"] = path;
  if (driver) j["driver"] = *driver;
  if (vendorId) j["vendorId"] = *vendorId;
  if (deviceId) j["deviceId"] = *deviceId;
  if (!compatible.empty()) j["compatible"] = compatible;
  return j;
}

nlohmann::ordered_json HostIdentity::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (description) j["description"] = *description;
  if (kernel) j["kernel"] = *kernel;
  if (distribution) j["distribution"] = *distribution;
  if (architecture) j["architecture"] = *architecture;
  if (cpuCores > 0) j["cpuCores"] = cpuCores;
  if (memoryGb) j["memoryGb"] = *memoryGb;
  if (!drm.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& n : drm) list.push_back(n.toJson());
    j["drm"] = std::move(list);
  }
  if (!videoNodes.empty()) j["videoNodes"] = videoNodes;
  if (!accelerators.empty()) j["accelerators"] = accelerators;
  if (!connectedOutputs.empty()) j["connectedOutputs"] = connectedOutputs;
  if (temperatureSensor) j["temperatureSensor"] = temperatureSensor->toJson();
  nlohmann::ordered_json t;
  t["ffmpeg"] = tools.ffmpegFound;
  if (tools.ffmpegVersion) t["ffmpegVersion"] = tools.ffmpegVersion->text;
  j["tools"] = std::move(t);
  return j;
}

// These lines decide when a cached profile stops being valid. A new kernel, ffmpeg file, family,
// render node or driver module version alters them; memory, screens and card nodes do not.
// Changing the wording or order of a line, "probe=1" included, gives every box a new fingerprint
// and so a new probe.
std::vector<std::string> HostIdentity::fingerprintLines(const std::string& familyId) const {
  std::vector<std::string> lines{"probe=1", "family=" + familyId, "arch=" + architecture.value_or("unknown"),
                                 "kernel=" + kernel.value_or("unknown"), "ffmpeg=" + ffmpegIdentity(tools)};
  for (const auto& n : drm) {
    if (!n.isRenderNode()) continue;
    lines.push_back("node=" + n.name + ":" + n.driver.value_or("-") + ":" + n.vendorId.value_or("-") + ":" +
                    n.deviceId.value_or("-") + ":" + moduleVersion(sysModuleRoot, n.driver));
  }
  return lines;
}

std::string HostIdentity::fingerprint(const std::string& familyId) const {
  std::string text;
  for (const auto& l : fingerprintLines(familyId)) {
    if (!text.empty()) text += '\n';
    text += l;
  }
  return sha256Hex(text);
}

// Sees the outputs as they were when the identity was read. The first node that is not a render
// node names the device in the reason, while the screens of all cards are listed together.
std::pair<Capability, std::string> HostIdentity::displayCapability() const {
  const DrmNode* firstKms = nullptr;
  for (const auto& n : drm)
    if (!n.isRenderNode()) {
      firstKms = &n;
      break;
    }
  if (!firstKms) return {Capability::unsupported, "this box has no KMS device, so it cannot drive a screen"};
  if (connectedOutputs.empty())
    return {Capability::unknown,
            firstKms->name + " is here and nothing is plugged into it; connect a screen and the wall starts by itself"};
  std::string joined;
  for (const auto& o : connectedOutputs) joined += (joined.empty() ? "" : ", ") + o;
  return {Capability::supported, "a screen is connected on " + joined};
}

RenderAccess HostIdentity::renderAccess() const { return processRenderAccess().check(drm); }

// Within 600 s of the last test the kept result is returned without looking at drm, so a changed
// node list or group shows up only after that. opens_ counts test runs, not opened files: one run
// over two nodes adds 1.
RenderAccess RenderAccessCheck::check(const std::vector<DrmNode>& drm, Clock::time_point now) {
  if (kept_ && now - kept_->first < std::chrono::seconds(600)) return kept_->second;
  ++opens_;
  RenderAccess result;
  std::vector<std::string> paths;
  for (const auto& n : drm)
    if (n.isRenderNode()) paths.push_back(n.path);
  if (paths.empty()) {
    result = {Capability::unknown, std::nullopt, "this box has no render node, so nothing decodes on its GPU"};
  } else {
    // Starts from success and lists every node; the first one that will not open replaces the
    // whole result and ends the loop. One closed node among two therefore makes the verdict
    // unsupported.
    result = {Capability::supported, paths.front(), "this Hub can open "};
    for (std::size_t i = 0; i < paths.size(); ++i) result.reason += (i ? ", " : "") + paths[i];
    for (const auto& p : paths) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      if (fd >= 0) {
        ::close(fd);
        continue;
      }
      // The text is taken before stat runs, since later calls may overwrite errno.
      const std::string error = std::strerror(errno);
      std::string advice = "Find the group that owns it and add the Hub's user to it";
      try {
        // stat prints the owning group's name, or UNKNOWN when the group id has no name. In that
        // case, or when stat fails or throws, the general advice above stays.
        auto r = runProcessSync(stat_, {"-c", "%G", "--", p}, RunOptions{std::chrono::seconds(5)});
        auto group = sysfs::trim(r.out);
        if (r.exitCode == 0 && !group.empty() && group != "UNKNOWN")
          advice =
              "It belongs to group " + group + ": add the Hub's user to that group, or reinstall the Hub, which does";
      } catch (...) {
      }
      result = {Capability::unsupported, p,
                "this Hub cannot open " + p + " (" + error + "), so the wall decodes on the processor. " + advice +
                    ", then restart the Hub."};
      break;
    }
  }
  kept_.emplace(now, result);
  return result;
}

HostIdentity readHostIdentity(const HostIdentityOptions& o) {
  HostIdentity id;
  const HostPlatform platform = o.platform.value_or(kDetectedPlatform);
  id.sysModuleRoot = o.sysModuleRoot;

  std::vector<std::string> names = sysfs::listNames(o.drmClassRoot);
  // Directory order is arbitrary, and the order of drm goes into the fingerprint and picks the
  // first card and render node. Sorting keeps these the same from one start to the next.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // A hyphen marks a connector such as card0-HDMI-A-1, which the next loop handles; devices such
    // as card0 have none.
    if (name.find('-') != std::string::npos) continue;
    if (!name.starts_with("card") && !name.starts_with("renderD")) continue;
    const std::string folder = o.drmClassRoot + "/" + name;
    DrmNode n;
    n.name = name;
    n.path = o.devRoot + "/dri/" + name;
    n.driver = linkTargetName(folder + "/device/driver");
    n.vendorId = sysfs::firstLine(folder + "/device/vendor");
    n.deviceId = sysfs::firstLine(folder + "/device/device");
    n.compatible = sysfs::readList(folder + "/device/of_node/compatible");
    id.drm.push_back(std::move(n));
  }
  for (const auto& name : names) {
    if (name.find('-') == std::string::npos) continue;
    if (sysfs::firstLine(o.drmClassRoot + "/" + name + "/status") == "connected") id.connectedOutputs.push_back(name);
  }

  std::vector<std::pair<unsigned long, std::string>> video;
  for (const auto& name : sysfs::listNames(o.devRoot)) {
    if (!name.starts_with("video")) continue;
    if (auto n = wholeNumber(std::string_view(name).substr(5))) video.emplace_back(*n, name);
  }
  // Sorted by number, not by text, so video2 comes before video10.
  std::sort(video.begin(), video.end());
  for (const auto& v : video) id.videoNodes.push_back(o.devRoot + "/" + v.second);

  for (const auto& p : o.acceleratorNodes) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    // The status follows links, so a link to a device counts, while a directory of that name does
    // not.
    if (!ec && fs::exists(st) && !fs::is_directory(st)) id.accelerators.push_back(p);
  }

  id.kernel = sysfs::firstLine(o.kernelReleasePath);
  id.distribution = distributionOf(o, platform);
  id.architecture = o.architecture ? o.architecture : runningPlatformToken();
  // hardware_concurrency may return 0 when the count is not known; toJson then leaves cpuCores
  // out.
  id.cpuCores = o.cpuCores.value_or(static_cast<int>(std::thread::hardware_concurrency()));
  id.memoryGb = totalMemoryGb(o.memInfoPath, platform);
  id.temperatureSensor = CpuTemperatureSensor::find(o.hwmonRoot, o.thermalRoot);
  id.tools = HostTools::read(o.path, platform);
  if (platform == HostPlatform::linux) {
    id.description = boardModel(platform, o.deviceTreePath, o.dmiDirectory);
  } else if (platform == HostPlatform::macos) {
    id.description = boardModel(platform);
  }
  return id;
}

}  // namespace kep
