/*
 * Reads the connected display connectors from a sysfs folder and decides which wall goes on which
 * screen. The SysfsScreens methods share connectors(), which walks the folder afresh on each call,
 * so nothing is remembered between readings. The placement functions below touch no files: they
 * work on the lists they are given, and the order of those lists decides ties. An output assigned
 * to a wall comes first, and the standing walls serve only as the fallback.
 */
#include "walls/wall_screens.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "state/text_util.h"

namespace kep {

namespace fs = std::filesystem;

namespace {

// None when the file does not exist; a file that exists and cannot be read throws.
std::optional<std::string> readFile(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR arises when an entry of the folder is a plain file: asking for "status" beneath it
    // counts as absent, not as a failure.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot read " + p.string());
  }
  std::string text;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno before the exception is built.
      const int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "cannot read " + p.string());
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The shift binds tighter than the comparison, so reading stops once the text passes 1048576
    // bytes; what was read so far is returned without an error.
    if (text.size() > 1 << 20) break;  // sysfs attributes are small; nothing else is read whole
  }
  ::close(fd);
  return text;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string outputName(const fs::path& entry) {
  const std::string name = entry.filename().string();
  // Cuts at the first dash only, since connector names contain dashes themselves: card0-HDMI-A-1
  // gives HDMI-A-1. A name without a dash stays whole.
  const auto dash = name.find('-');
  return dash == std::string::npos ? name : name.substr(dash + 1);
}

struct Connector {
  std::string name;
  std::optional<std::string> mode;  // the first mode line, trimmed; none without a modes file
};

// Connected entries in listing order, with their first mode when asked; a missing folder gives none.
std::vector<Connector> connectors(const fs::path& root, bool withModes = true) {
  std::vector<Connector> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  // With ec, a folder that cannot be opened yields an end iterator and so an empty list; a status
  // file that exists but cannot be read still throws out of this loop.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    auto status = readFile(entry.path() / "status");
    // Compared as a whole word, because "disconnected" contains "connected".
    if (!status || state_detail::trim(*status) != "connected") continue;
    Connector c{outputName(entry.path()), std::nullopt};
    if (!withModes) {
      out.push_back(std::move(c));
      continue;
    }
    // An empty modes file gives an empty string rather than none, so callers that pass modes on
    // test for both.
    if (auto modes = readFile(entry.path() / "modes")) c.mode = std::string(state_detail::trim(firstLine(*modes)));
    out.push_back(std::move(c));
  }
  return out;
}

bool hasOutput(const std::vector<std::string>& outputs, const std::string& o) {
  return std::find(outputs.begin(), outputs.end(), o) != outputs.end();
}

}  // namespace

std::optional<ScreenSize> parseMode(std::string mode) {
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  const auto x = mode.find('x');
  if (x == std::string::npos || mode.find('x', x + 1) != std::string::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<int> {
    int v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that is no digit, so the end check is what refuses
    // "1080i"; a number too large for int sets ec and is refused too.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  };
  auto w = number(std::string_view(mode).substr(0, x));
  auto h = number(std::string_view(mode).substr(x + 1));
  if (!w || !h) return std::nullopt;
  return ScreenSize{*w, *h};
}

std::vector<std::string> SysfsScreens::outputs() const {
  std::vector<std::string> out;
  for (auto& c : connectors(root_, false)) out.push_back(std::move(c.name));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::string, std::string>> SysfsScreens::modes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& c : connectors(root_))
    if (c.mode && !c.mode->empty()) out.emplace_back(std::move(c.name), std::move(*c.mode));
  return out;
}

ScreenReading SysfsScreens::read() const {
  ScreenReading r;
  for (auto& c : connectors(root_)) {
    // Copied here because the next line may move the name away. Only outputs is sorted afterwards,
    // so the two lists need not run in the same order.
    r.outputs.push_back(c.name);
    if (c.mode && !c.mode->empty()) r.modes.emplace_back(std::move(c.name), std::move(*c.mode));
  }
  std::sort(r.outputs.begin(), r.outputs.end());
  return r;
}

ScreenSize ScreenReading::sizeOf(const std::string& output) const {
  for (const auto& [name, mode] : modes)
    if (name == output) {
      // An own mode that does not parse ends this search and falls through to the other screens:
      // with HDMI-A-1 at "1920x1080i" and DP-1 at "2560x1440", asking for HDMI-A-1 gives 2560 x
      // 1440.
      if (auto size = parseMode(mode)) return *size;
      break;
    }
  for (const auto& [name, mode] : modes)
    if (auto size = parseMode(mode)) return *size;
  return ScreenSize{};
}

ScreenSize SysfsScreens::screenSize(const std::string& output) const {
  const auto all = connectors(root_);
  for (const auto& c : all)
    if (c.name == output && c.mode && !c.mode->empty()) {
      if (auto size = parseMode(*c.mode)) return *size;
      break;
    }
  for (const auto& c : all)
    if (c.mode)
      if (auto size = parseMode(*c.mode)) return *size;
  return ScreenSize{};
}

std::optional<std::string> lastDrawnOutput(const fs::path& documentPath) {
  try {
    auto text = readFile(documentPath.parent_path() / "wall-screen.json");
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto it = j.find("output");
    if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  } catch (const std::exception&) {
    // Covers readFile, which throws on a file it cannot read; bad JSON does not throw and is
    // caught by the object test above.
    return std::nullopt;
  }
}

std::vector<WallPlacement> pairScreens(const std::vector<std::string>& connected,
                                       const std::vector<nv::HubWall>& standing, const std::set<std::string>& busy,
                                       const std::vector<nv::HubWall>& all) {
  std::vector<WallPlacement> out;
  std::set<std::string> taken;
  for (const auto& wall : all) {
    if (!wall.output) continue;
    const std::string& o = *wall.output;
    // A busy output counts even when it is not in the connected list, so its wall keeps its place.
    if (!hasOutput(connected, o) && !busy.contains(o)) continue;
    // The first wall in list order wins an output. With HDMI-A-1 connected, DP-3 busy and walls
    // assigned to HDMI-A-1, HDMI-A-1 and DP-3, the first and third are placed and the second is
    // left out.
    if (!taken.insert(o).second) continue;
    out.push_back({o, wall});
  }
  if (!out.empty()) return out;
  // Reached only when no assigned wall could be placed, so at most one unassigned wall is shown,
  // and never beside assigned ones.
  if (!connected.empty() && !standing.empty()) out.push_back({connected.front(), standing.front()});
  return out;
}

std::optional<WallPlacement> firstConnectedWall(const std::vector<std::string>& connected,
                                                const std::vector<nv::HubWall>& all) {
  // The order of the walls decides, not that of the screens.
  for (const auto& wall : all)
    if (wall.output && hasOutput(connected, *wall.output)) return WallPlacement{*wall.output, wall};
  return std::nullopt;
}

std::optional<WallPlacement> pickForStart(const std::vector<std::string>& connected,
                                          const std::vector<nv::HubWall>& all,
                                          const std::vector<nv::HubWall>& standing) {
  if (connected.empty() || all.empty()) return std::nullopt;
  if (auto p = firstConnectedWall(connected, all)) return p;
  // As connected is sorted, the fallback screen is the first by name: DP-1 before HDMI-A-1.
  if (!standing.empty()) return WallPlacement{connected.front(), standing.front()};
  return std::nullopt;
}

std::optional<WallPlacement> firstAssignedWall(const std::vector<nv::HubWall>& all) {
  // Takes the assignment as it stands, without asking whether that output is connected.
  for (const auto& wall : all)
    if (wall.output) return WallPlacement{*wall.output, wall};
  return std::nullopt;
}

std::optional<WallPlacement> pickWhileDrawing(const std::vector<nv::HubWall>& all,
                                              const std::vector<nv::HubWall>& standing) {
  if (all.empty()) return std::nullopt;
  if (auto p = firstAssignedWall(all)) return p;
  // The output is left empty because this picker gets no list of screens to name one from; callers
  // must expect that.
  if (!standing.empty()) return WallPlacement{"", standing.front()};
  return std::nullopt;
}

}  // namespace kep
