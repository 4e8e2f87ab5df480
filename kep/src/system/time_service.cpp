/*
 * Reports the machine's clock settings as JSON and turns a change of zone or time source into a
 * one-line request for a root-side script. setSource and setTimezone check their input and word
 * the line; both end in request(), which writes it, runs the script when the hub is root, and
 * answers with a fresh status(). Two files in the state folder carry what passes between calls:
 * the request counts as pending while its file exists, and the result file supplies lastResult.
 * The small readers turn an unreadable file into no value, so one missing source does not stop the
 * status.
 */
#include "system/time_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "log/hub_log.h"
#include "nv_core/clock/posix_time_zone.h"
#include "nv_core/logging.h"
#include "nv_core/models/iso_time.h"
#include "platform/async_process.h"
#include "platform/host_platform.h"

namespace kep {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kNtsAvailable = "chrony is installed; NTS is available";
constexpr std::string_view kInContainer = "this hub runs in a container; the host keeps its clock";
// Links are followed while the zones are walked, so a loop or a deep chain must end somewhere.
constexpr int kZoneDepthCap = 8;
// Bytes past this cap are left unread without an error.
constexpr std::size_t kMaxSettingFile = 1024 * 1024;

// Links are followed, but folders and pipes are turned away, since opening a pipe could block the
// hub. The buffer starts at the full cap and shrinks to gcount(), so a short read is the normal
// case; an empty file gives an empty string, not nullopt.
std::optional<std::string> readSmallFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxSettingFile, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The views point into `text`, so its owner must outlive them. A final newline adds no empty line
// ("a\nb\n" gives "a" and "b"), while blank lines in the middle are kept.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The cast matters: isalnum() on a negative char is undefined behaviour.
bool isZoneChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == '-'; }

// Newline, carriage return, tab and NUL all lie below 0x20. Bytes from 0x80 up pass, so UTF-8 text
// is not refused here.
bool hasLineBreakOrControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

Json refusal(std::string_view text) { return Json{{"ok", false}, {"error", std::string(text)}}; }

// The text carries no offset of its own, so the seconds east of UTC go back through `gmtOffset`.
// Both come from one localtime_r() call and therefore agree across a daylight saving change.
std::string localTimeText(std::time_t t, long& gmtOffset) {
  std::tm tm{};
  localtime_r(&t, &tm);
  gmtOffset = tm.tm_gmtoff;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Every plain file below `dir`, named from `name`. Links are followed; a folder that is already on the way down
// (a link back up) is not entered again, and the depth is capped.
void walkZones(const fs::path& dir, const std::string& name, int depth, std::vector<std::pair<dev_t, ino_t>>& way,
               std::vector<std::string>& out) {
  // stat() rather than lstat(), so a linked folder is judged by what it points to. A region starts
  // at depth 0.
  struct stat st {};
  if (depth > kZoneDepthCap || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const std::pair<dev_t, ino_t> self{st.st_dev, st.st_ino};
  // `way` holds only the folders between the region and here, by device and inode. A folder
  // reached through two sibling links is thus listed under both names; only a link back to an
  // ancestor is cut off.
  if (std::find(way.begin(), way.end(), self) != way.end()) return;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  std::vector<std::pair<fs::path, std::string>> below;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string child = name + "/" + path.filename().string();
    struct stat cs {};
    if (::stat(path.c_str(), &cs) != 0) continue;  // a dangling link or no permission
    if (S_ISDIR(cs.st_mode))
      below.emplace_back(path, child);
    else if (S_ISREG(cs.st_mode))
      out.push_back(child);
  }
  // Pushed before the descent and popped after it, so `way` is back as it was when the caller goes
  // on to its next folder.
  way.push_back(self);
  for (const auto& [path, child] : below) walkZones(path, child, depth + 1, way, out);
  way.pop_back();
}

}  // namespace

// Checks the characters, not whether the server exists. With no space in the set, the name stays a
// single word in the request line.
bool validTimeServer(std::string_view server) {
  if (server.empty() || server.size() > 253) return false;
  return std::all_of(server.begin(), server.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-' || c == '[' || c == ']';
  });
}

// `partEmpty` is set by a slash and cleared by the next character, which catches both doubled and
// trailing slashes. "America/Argentina/Salta" passes with two slashes; "Europe//Berlin" and
// "Europe/" fail. A dot is in no allowed set, so ".." cannot occur.
bool validZoneName(std::string_view zone) {
  if (zone.empty() || !std::isalpha(static_cast<unsigned char>(zone[0]))) return false;
  int slashes = 0;
  bool partEmpty = false;
  for (char c : zone) {
    if (c == '/') {
      if (partEmpty || ++slashes > 2) return false;
      partEmpty = true;
    } else if (isZoneChar(c) && static_cast<unsigned char>(c) < 0x80) {
      partEmpty = false;
    } else {
      return false;
    }
  }
  return !partEmpty;
}

// A repeated key keeps its first position but takes the last value: "A=1", "B=2", "A=3" gives A=3,
// then B=2. Only the first "=" splits, so a value may hold more of them.
std::vector<std::pair<std::string, std::string>> parseKeyValues(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto line : lines(text)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string key(trimSpace(line.substr(0, eq)));
    std::string value(trimSpace(line.substr(eq + 1)));
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != out.end())
      it->second = std::move(value);
    else
      out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::optional<std::string> firstSettingLine(const std::string& path) {
  auto text = readSmallFile(path);
  if (!text) return std::nullopt;
  for (auto line : lines(*text)) {
    auto t = trimSpace(line);
    if (!t.empty() && t[0] != '#') return std::string(t);
  }
  return std::nullopt;
}

std::optional<std::string> hostContainerKind() {
  // Reads to the end of the stream instead of asking for a size first, because files under /proc
  // report a size of 0.
  auto whole = [](const char* path) -> std::string {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  };
  std::error_code ec;
  if (auto kind = std::string(trimSpace(whole("/run/systemd/container"))); !kind.empty()) return kind;
  if (fs::exists("/.dockerenv", ec)) return "docker";
  if (fs::exists("/run/.containerenv", ec)) return "podman";
  const std::string environ = whole("/proc/1/environ");
  std::string_view rest = environ;
  // The environment of process 1 is a run of NUL-separated entries. "container=" is 10 characters,
  // so the size test skips an entry with an empty value and the search goes on.
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    auto entry = rest.substr(0, nul);
    if (entry.starts_with("container=") && entry.size() > 10) return std::string(entry.substr(10));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  if (const char* own = std::getenv("container")) {
    if (auto kind = std::string(trimSpace(own)); !kind.empty()) return kind;
  }
  return std::nullopt;
}

TimeService::TimeService(std::string stateDirectory, ContainerKind containerKind, TimeServicePaths paths)
    : stateDirectory_(std::move(stateDirectory)), containerKind_(std::move(containerKind)), paths_(std::move(paths)) {}

std::string TimeService::requestPath() const { return (fs::path(stateDirectory_) / "time-request").string(); }
std::string TimeService::resultPath() const { return (fs::path(stateDirectory_) / "time-result").string(); }

// One existing program is enough. The error code keeps a path that cannot be examined from
// throwing; it counts as absent.
bool TimeService::canNts() const {
  std::error_code ec;
  return std::any_of(paths_.chronyPrograms.begin(), paths_.chronyPrograms.end(),
                     [&](const std::string& p) { return fs::exists(p, ec); });
}

Json TimeService::sourceFromDropIns() const {
  // chrony is asked first and wins when both drop-ins exist. Only its first meaningful line
  // counts: "server time.example iburst nts" gives mode nts and server time.example, and without
  // the word "nts" the mode is ntp.
  if (auto line = firstSettingLine(paths_.chronyDropIn)) {
    auto w = words(*line);
    if (w.size() >= 2 && w[0] == "server") {
      const bool nts = std::find(w.begin(), w.end(), "nts") != w.end();
      return Json{{"mode", nts ? "nts" : "ntp"}, {"server", w[1]}, {"daemon", "chrony"}};
    }
  }
  // Any meaningful line of the timesyncd drop-in that sets NTP=, not only the first.
  if (auto text = readSmallFile(paths_.timesyncdDropIn)) {
    for (auto raw : lines(*text)) {
      auto line = trimSpace(raw);
      if (line.empty() || line[0] == '#' || !line.starts_with("NTP=")) continue;
      auto rest = trimSpace(line.substr(4));
      // NTP= may list several servers; the first stands for all. Without a space find() gives npos
      // and substr() keeps the whole text.
      auto server = rest.substr(0, rest.find(' '));
      return Json{{"mode", "ntp"}, {"server", std::string(trimSpace(server))}, {"daemon", "systemd-timesyncd"}};
    }
  }
  return Json{{"mode", "system"}};
}

asio::awaitable<Json> TimeService::status() const {
  std::vector<std::pair<std::string, std::string>> values;
  std::optional<ProcessResult> shown;
  try {
    RunOptions options;
    options.timeout = paths_.toolLimit;
    options.maxOutputBytes = 64 * 1024;
    std::vector<std::string> args = {"show"};
    shown = co_await runProcess(paths_.timedatectl, std::move(args), options);
  } catch (const ProcessError&) {
    // Missing or too slow: the status goes on without its values.
  }
  // After a failed run `values` stays empty: the zone then comes from the files below, and both
  // yes/no flags read false.
  if (shown && shown->exitCode == 0) values = parseKeyValues(shown->out);
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : values)
      if (k == key) return v;
    return std::nullopt;
  };

  // Three sources in order: timedatectl, the zone file, then the target of the localtime link.
  // "zoneinfo/" is 9 characters, so "/usr/share/zoneinfo/Europe/Berlin" yields "Europe/Berlin". If
  // none answers, the key is still there with null.
  Json zone = nullptr;
  if (auto tz = value("Timezone"); tz && !tz->empty()) {
    zone = *tz;
  } else if (auto line = firstSettingLine(paths_.etcTimezone); line && !line->empty()) {
    zone = *line;
  } else {
    std::error_code ec;
    const std::string target = fs::read_symlink(paths_.localtimeLink, ec).string();
    if (auto at = target.find("zoneinfo/"); !ec && at != std::string::npos && at + 9 < target.size())
      zone = target.substr(at + 9);
  }

  // A single clock reading feeds both the UTC and the local text, so they describe the same
  // moment.
  const auto now = std::chrono::system_clock::now();
  long gmtOffset = 0;
  const std::string local = localTimeText(std::chrono::system_clock::to_time_t(now), gmtOffset);
  Json j = Json::object();
  j["timezone"] = zone;
  j["now"] = nv::formatIsoUtc(std::chrono::floor<std::chrono::microseconds>(now));
  j["local"] = local;
  j["offset"] = nv::utcOffsetLabel(std::chrono::seconds(gmtOffset));
  j["synchronized"] = value("NTPSynchronized") == "yes";
  j["ntpService"] = value("NTP") == "yes";
  j["source"] = sourceFromDropIns();
  const bool nts = canNts();
  j["canNts"] = nts;
  j["ntsHint"] = nts ? std::string(kNtsAvailable) : std::string(kNtsHint);
  // Calling an empty std::function throws, hence the test before the call. The key is left out on
  // a host of its own.
  if (containerKind_)
    if (auto kind = containerKind_()) j["container"] = *kind;
  std::error_code ec;
  j["pending"] = fs::exists(requestPath(), ec);
  if (auto result = firstSettingLine(resultPath())) j["lastResult"] = *result;
  co_return j;
}

asio::awaitable<Json> TimeService::setSource(std::string mode, std::optional<std::string> server) const {
  const std::string host(trimSpace(server.value_or("")));
  // The system source needs no server, so this case comes before the server check and ignores any
  // name given.
  if (mode == "system") {
    std::string line = "source system";
    co_return co_await request(std::move(line));
  }
  if (mode != "ntp" && mode != "nts") co_return refusal("mode must be system, ntp or nts");
  if (!validTimeServer(host)) co_return refusal("a server name is required");
  // Refused before anything is written, so an NTS request without chrony leaves no pending file
  // behind.
  if (mode == "nts" && !canNts()) co_return refusal(kNtsHint);
  std::string line = "source " + mode + " " + host;
  co_return co_await request(std::move(line));
}

// Existence is checked as well as form. "America" is a valid name but a folder, so it is refused.
asio::awaitable<Json> TimeService::setTimezone(std::string zone) const {
  const std::string name(trimSpace(zone));
  std::error_code ec;
  // The pattern keeps ".." and absolute names out before the name becomes a path.
  if (!validZoneName(name) || !fs::is_regular_file(fs::path(paths_.zoneFolder) / name, ec))
    co_return refusal("no such time zone: " + printable(name));
  std::string line = "timezone " + name;
  co_return co_await request(std::move(line));
}

asio::awaitable<Json> TimeService::request(std::string line) const {
  // The root-side script reads one line; nothing may smuggle in a second.
  if (line.empty() || hasLineBreakOrControl(line)) co_return refusal("a time request is one line of text");
  // Only source changes are refused in a container; a "timezone" line goes on.
  if (line.starts_with("source") && containerKind_ && containerKind_()) co_return refusal(kInContainer);

  std::error_code ec;
  // The old result goes before the new request appears. Otherwise status() could show the last
  // outcome as the answer to this change, or a result just written could be deleted.
  fs::remove(resultPath(), ec);
  // Written under another name in the same folder and then renamed, so a reader of the request
  // path never meets a half-written line. The inner block closes the file before the rename.
  const std::string part = requestPath() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << line << '\n';
    out.flush();
    // Refusals come back as JSON, but a failed write throws, as does a failed rename. The stream
    // need not set errno, so EIO stands in.
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "writing " + part);
  }
  fs::rename(part, requestPath());
  nv::coreLog("time change requested: " + line);

  // Without a clear "0" from `id -u` the hub counts as not root, and the request is left for the
  // root-side service.
  bool root = false;
  try {
    RunOptions options;
    options.timeout = paths_.toolLimit;
    std::vector<std::string> args = {"-u"};
    auto id = co_await runProcess(paths_.idProgram, std::move(args), options);
    root = id.exitCode == 0 && trimSpace(id.out) == "0";
  } catch (const ProcessError&) {
    root = false;
  }

  std::string state = "requested";
  if (root) {
    std::optional<std::string> failure;
    try {
      RunOptions options;
      options.timeout = paths_.applyLimit;
      options.maxOutputBytes = 64 * 1024;
      std::vector<std::string> none;
      auto run = co_await runProcess(paths_.applyScript, std::move(none), options);
      if (run.exitCode != 0) {
        // The script's own error text is preferred; the exit code is used only when it printed
        // none.
        std::string said(trimSpace(run.err));
        failure = said.empty() ? "the helper exited " + std::to_string(run.exitCode) : said;
      }
    } catch (const ProcessError& e) {
      failure = std::string("the time helper did not run: ") + e.what();
    }
    if (failure) co_return refusal(*failure);
    state = "applied";
  }
  Json result = Json{{"ok", true}, {"state", state}};
  // Read after the script has run, so the answer shows the new settings. No status key is named
  // "ok" or "state", so the merge overwrites neither.
  Json now = co_await status();
  for (auto& [key, v] : now.items()) result[key] = v;
  co_return result;
}

std::vector<std::string> TimeService::listTimeZones() const {
  std::vector<std::string> zones;
  std::error_code ec;
  const fs::path root = paths_.zoneFolder;
  if (!fs::is_directory(root, ec)) return zones;
  std::vector<std::pair<dev_t, ino_t>> way;
  // Only these region folders are walked. A zone file directly in the root, such as "UTC", is not
  // listed, though setTimezone takes it if the file exists.
  for (const char* region :
       {"Africa", "America", "Antarctica", "Asia", "Atlantic", "Australia", "Europe", "Indian", "Pacific", "Etc"})
    walkZones(root / region, region, 0, way, zones);
  std::erase_if(zones, [](const std::string& z) {
    return z.ends_with(".tab") || z.find("posix") != std::string::npos || z.find("right") != std::string::npos;
  });
  // Folder iteration has no defined order, so the list is sorted here.
  std::sort(zones.begin(), zones.end());
  return zones;
}

}  // namespace kep
