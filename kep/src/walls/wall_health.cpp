/*
 * Reads the report the renderer leaves beside its document and turns it into the JSON of the
 * health answer. Parsing is strict about the report's main figures and lenient about each
 * screen's, so one bad screen entry costs only itself. Both readers share the same parsing and the
 * same age limit; the class adds a memory of the file's stamp and the last parse, so an unchanged
 * file is not parsed twice. A file that is absent, malformed or too old gives no report.
 */
#include "walls/wall_health.h"

#include <cmath>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "nv_core/models/iso_time.h"

namespace kep {

namespace {

// A number written as 3.0 is a floating-point value in JSON terms and does not pass.
bool isInteger(const nlohmann::json& j) { return j.is_number_integer(); }

// A member of the wrong type is treated exactly like a missing one.
std::optional<long long> integerAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !isInteger(*it)) return std::nullopt;
  return it->get<long long>();
}

std::optional<std::string> textAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// To `places` decimals, the nearest such value, a tie going up.
double rounded(double v, int places) {
  const double scale = std::pow(10.0, places);
  // With 2.25 and one place: 22.5 + 0.5 is 23, so the result is 2.3.
  return std::floor(v * scale + 0.5) / scale;
}

}  // namespace

// Only a non-empty output name is required; missing counts become 0 and the other members stay
// unset. The window is the report's own, handed in because it is not read from the screen's entry.
std::optional<WallScreenHealth> WallScreenHealth::fromJson(const nlohmann::json& j, double windowSeconds) {
  if (!j.is_object()) return std::nullopt;
  auto output = textAt(j, "output");
  if (!output || output->empty()) return std::nullopt;
  WallScreenHealth s;
  s.output = *output;
  s.composites = integerAt(j, "composites").value_or(0);
  s.tiles = integerAt(j, "tiles").value_or(0);
  s.windowSeconds = windowSeconds;
  s.width = integerAt(j, "width");
  s.height = integerAt(j, "height");
  s.decoder = textAt(j, "decoder");
  auto failed = j.find("failed");
  // Only a JSON true counts; a text or a number leaves the flag false.
  s.failed = failed != j.end() && failed->is_boolean() && failed->get<bool>();
  s.reason = textAt(j, "reason");
  return s;
}

std::optional<WallHealthReport> WallHealthReport::fromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto at = integerAt(j, "at");
  auto window = j.find("windowSeconds");
  auto composites = integerAt(j, "composites");
  auto tiles = integerAt(j, "tiles");
  auto renderMs = integerAt(j, "renderMs");
  // These five members are required, and without any one of them the whole report is dropped;
  // windowSeconds alone may have a fraction.
  if (!at || window == j.end() || !window->is_number() || !composites || !tiles || !renderMs) return std::nullopt;
  WallHealthReport r;
  // The report gives its time in whole seconds since the epoch of the system clock.
  r.at = std::chrono::system_clock::time_point(std::chrono::seconds(*at));
  r.windowSeconds = window->get<double>();
  r.composites = *composites;
  r.tiles = *tiles;
  r.renderMs = *renderMs;
  r.decoder = textAt(j, "decoder").value_or("?");
  if (auto screens = j.find("screens"); screens != j.end() && screens->is_array())
    for (const auto& s : *screens)
      if (auto screen = WallScreenHealth::fromJson(s, r.windowSeconds)) r.screens.push_back(std::move(*screen));
  return r;
}

nlohmann::ordered_json WallHealthReport::toJson(std::optional<int> expectedTiles, const std::string& family) const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["at"] = nv::formatIsoUtc(std::chrono::time_point_cast<std::chrono::microseconds>(at));
  // A window of zero or less gives 0 instead of a division; 7 composites in 30 seconds give 0.2
  // here and, with two decimals, 0.23 in a screen's entry.
  j["fps"] = windowSeconds > 0 ? rounded(double(composites) / windowSeconds, 1) : 0.0;
  j["composites"] = composites;
  j["windowSeconds"] = windowSeconds;
  j["tiles"] = tiles;
  j["renderMs"] = renderMs;
  j["decoder"] = decoder;
  if (expectedTiles) j["expectedTiles"] = *expectedTiles;
  j["family"] = family;
  // Without an expected count a wall is never over capacity. With 4 expected, 5 tiles are over and
  // 4 are not.
  const bool over = expectedTiles && *expectedTiles < tiles;
  j["overCapacity"] = over;
  // Slow rendering is reported as struggling only when the tile count does not already explain it:
  // 4 tiles at 200 ms with 4 expected is struggling, 5 tiles at 200 ms is over capacity instead.
  j["struggling"] = !over && tiles >= 1 && renderMs >= 200;
  if (!screens.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : screens) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["output"] = s.output;
      o["fps"] = s.windowSeconds > 0 ? rounded(double(s.composites) / s.windowSeconds, 2) : 0.0;
      o["tiles"] = s.tiles;
      if (s.width) o["width"] = *s.width;
      if (s.height) o["height"] = *s.height;
      if (s.decoder) o["decoder"] = *s.decoder;
      if (s.failed) o["failed"] = true;
      if (s.reason) o["reason"] = *s.reason;
      list.push_back(std::move(o));
    }
    j["screens"] = std::move(list);
  }
  return j;
}

namespace {

constexpr auto kFreshFor = std::chrono::seconds(60);

std::filesystem::path reportFileBeside(const std::filesystem::path& documentPath) {
  return documentPath.parent_path() / "wall-health.json";
}

std::optional<WallHealthReport> parseReportFile(const std::filesystem::path& file) {
  try {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    // With exceptions turned off, malformed text parses to a discarded value, which is no object
    // and so gives no report.
    return WallHealthReport::fromJson(nlohmann::json::parse(s.str(), nullptr, false));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<WallHealthReport> readWallHealth(const std::filesystem::path& documentPath,
                                               std::chrono::system_clock::time_point now) {
  auto report = parseReportFile(reportFileBeside(documentPath));
  if (!report || now - report->at > kFreshFor) return std::nullopt;
  return report;
}

std::optional<WallHealthReport> WallHealthFile::read(const std::filesystem::path& documentPath,
                                                     std::chrono::system_clock::time_point now) {
  const auto file = reportFileBeside(documentPath);
  struct ::stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // Forgetting both makes a file that comes back be parsed again, whatever its stamp.
    seen_.reset();
    report_.reset();
    return std::nullopt;
  }
  // Taken before the file is read: a change during the read gives another stamp at the next call
  // and so another parse.
  Stamp stamp{file.string(),     st.st_dev,          st.st_ino,         st.st_size,
              st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  if (!seen_ || !(*seen_ == stamp)) {
    // A failed parse is remembered as well, so a broken file is not read again until it changes.
    report_ = parseReportFile(file);
    seen_ = std::move(stamp);
  }
  // Checked on the kept report too, so it expires after 60 seconds even when the file stays
  // untouched.
  if (!report_ || now - report_->at > kFreshFor) return std::nullopt;
  return report_;
}

}  // namespace kep
