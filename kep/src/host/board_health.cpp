/*
 * Reads a board's temperature, throttle flags and supply-voltage alarm from small text files, and
 * works out its memory size and model name. `BoardHealth::read` takes the flags from the throttle
 * file when they parse and from the voltage alarm otherwise, then reads the given temperature
 * sensor or searches for one. A value that can't be read or parsed stays empty instead of becoming
 * zero or false, and `BoardHealth::toJson` leaves it out. Nothing is cached between calls, so a
 * caller that keeps the sensor it found spares the search.
 */
#include "host/board_health.h"

#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "host/sysfs.h"
#include "platform/process.h"

namespace kep {
namespace fs = std::filesystem;

namespace {

// The index doubles as a preference, lower being better, and -1 means not listed. The match is
// exact, so the lists hold lower-case text and callers lower-case the value first.
template <std::size_t N>
int rankIn(const std::array<std::string_view, N>& list, std::string_view value) {
  for (std::size_t i = 0; i < N; ++i)
    if (list[i] == value) return static_cast<int>(i);
  return -1;
}

// Order matters here and in the next two lists: an earlier entry wins, so "cpu-thermal" is taken
// over "soc_thermal" whichever zone is listed first.
constexpr std::array<std::string_view, 6> kZoneTypes{"x86_pkg_temp", "cpu-thermal", "cpu_thermal",
                                                     "soc-thermal",  "soc_thermal", "cpu-thermal-0"};
constexpr std::array<std::string_view, 4> kChipNames{"k10temp", "coretemp", "zenpower", "cpu_thermal"};
constexpr std::array<std::string_view, 4> kInputLabels{"package id 0", "tctl", "tdie", "cpu"};

// The whole text must be the number: an empty string, "42 kB", a leading space or a value too
// large for `long long` all give none.
std::optional<long long> parseDecimal(std::string_view s) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool isHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Eight hex digits are the most that fit in 32 bits, so after this check the conversion can't fail
// and its result isn't looked at. A sign or a "0x" prefix is refused by `isHex`.
std::optional<std::uint32_t> parseHex(std::string_view s) {
  if (!isHex(s) || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return v;
}

// The first matching chip whose alarm reads exactly "1" or "0" decides; with other text or no file
// the search goes on. None means no answer, which is kept apart from "no alarm".
std::optional<bool> rpiVoltAlarm(const std::string& hwmonRoot) {
  for (const auto& entry : sysfs::listEntries(hwmonRoot, "hwmon")) {
    auto name = sysfs::readString(entry + "/name");
    if (!name || sysfs::lower(*name) != "rpi_volt") continue;
    auto alarm = sysfs::readString(entry + "/in0_lcrit_alarm");
    if (alarm == "1") return true;
    if (alarm == "0") return false;
  }
  return std::nullopt;
}

// Compared with the whole trimmed, lower-cased field, so "Unknown" is dropped but a longer name
// that contains the word is kept. New entries must be lower case.
constexpr std::array<std::string_view, 19> kPlaceholders{"to be filled by o.e.m.",
                                                         "to be filled by oem",
                                                         "system manufacturer",
                                                         "system product name",
                                                         "system version",
                                                         "default string",
                                                         "not specified",
                                                         "not applicable",
                                                         "not available",
                                                         "chassis manufacture",
                                                         "chassis manufacturer",
                                                         "chassis version",
                                                         "unknown",
                                                         "none",
                                                         "n/a",
                                                         "o.e.m.",
                                                         "oem",
                                                         "invalid",
                                                         "x.x"};

std::optional<std::string> dmiField(const std::string& dir, const char* name) {
  auto text = sysfs::readFile(dir + "/" + name, 4096);
  if (!text) return std::nullopt;
  auto t = sysfs::trim(*text);
  if (t.empty() || rankIn(kPlaceholders, sysfs::lower(t)) >= 0) return std::nullopt;
  return t;
}

// A failed start that throws, a non-zero exit and blank output all end as none, so callers have
// one case to handle.
std::optional<std::string> sysctlText(const char* key) {
  try {
    auto r = runProcessSync("sysctl", {"-n", key});
    auto t = sysfs::trim(r.out);
    if (r.exitCode != 0 || t.empty()) return std::nullopt;
    return t;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// The file holds thousandths of a degree: 48312 gives 48.312. Both bounds are exclusive, so 0 and
// 150000 count as no reading, and `CpuTemperatureSensor::find` relies on that to pass over dead
// inputs.
std::optional<double> readTemperature(const std::string& path) {
  auto text = sysfs::readString(path);
  if (!text) return std::nullopt;
  auto v = parseDecimal(*text);
  if (!v) return std::nullopt;
  double c = static_cast<double>(*v) / 1000.0;
  if (c <= 0 || c >= 150) return std::nullopt;
  return c;
}

// Thermal zones come first; hwmon chips are looked at only when no listed zone gives a plausible
// temperature. `best` starts one past the last rank so that any listed name can win, and a tie
// keeps the entry found earlier.
std::optional<CpuTemperatureSensor> CpuTemperatureSensor::find(const std::string& hwmonRoot,
                                                               const std::string& thermalRoot) {
  std::optional<CpuTemperatureSensor> chosen;
  int best = static_cast<int>(kZoneTypes.size());
  for (const auto& zone : sysfs::listEntries(thermalRoot, "thermal_zone")) {
    auto type = sysfs::readString(zone + "/type");
    if (!type) continue;
    auto t = sysfs::lower(*type);
    int rank = rankIn(kZoneTypes, t);
    if (rank < 0 || rank >= best) continue;
    // Tested before `best` is lowered, so a preferred zone without a usable reading doesn't shut
    // out a lesser one that works.
    if (!readTemperature(zone + "/temp")) continue;
    chosen = CpuTemperatureSensor{zone + "/temp", t};
    best = rank;
  }
  if (chosen) return chosen;

  best = static_cast<int>(kChipNames.size());
  for (const auto& chip : sysfs::listEntries(hwmonRoot, "hwmon")) {
    auto name = sysfs::readString(chip + "/name");
    if (!name) continue;
    auto n = sysfs::lower(*name);
    int rank = rankIn(kChipNames, n);
    if (rank < 0 || rank >= best) continue;
    // `fallback` is the first input that reads, `choice` the one with the best listed label. With
    // "Core 0" on temp1 and "Tdie" on temp2, temp2 is picked; without the second, temp1 would be.
    std::optional<std::pair<std::string, std::optional<std::string>>> fallback, choice;
    int bestLabel = static_cast<int>(kInputLabels.size());
    // Input numbers may have gaps, so an unreadable one is skipped and doesn't end the loop.
    for (int i = 1; i <= 32; ++i) {
      auto input = chip + "/temp" + std::to_string(i) + "_input";
      if (!readTemperature(input)) continue;
      auto label = sysfs::readString(chip + "/temp" + std::to_string(i) + "_label");
      if (!fallback) fallback.emplace(input, label);
      if (label) {
        int lr = rankIn(kInputLabels, sysfs::lower(*label));
        if (lr >= 0 && lr < bestLabel) {
          bestLabel = lr;
          choice.emplace(input, label);
        }
      }
    }
    auto pick = choice ? choice : fallback;
    if (!pick) continue;
    chosen = CpuTemperatureSensor{pick->first, pick->second ? n + " " + *pick->second : n};
    best = rank;
  }
  return chosen;
}

nlohmann::ordered_json CpuTemperatureSensor::toJson() const {
  nlohmann::ordered_json j;
  j["path"] = path;
  j["source"] = source;
  return j;
}

// Takes "throttled=0x50005", "0x50005" or "50005", all as hex, so a bare "10" is 16. After the
// marker only the run of hex digits counts and trailing text is ignored; more than eight digits
// give none.
std::optional<std::uint32_t> parseThrottleFlags(const std::string& text) {
  constexpr std::string_view marker = "throttled=0x";
  auto at = text.find(marker);
  if (at != std::string::npos) {
    auto rest = std::string_view(text).substr(at + marker.size());
    std::size_t n = 0;
    while (n < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[n]))) ++n;
    if (n > 0) return parseHex(rest.substr(0, n));
  }
  auto t = sysfs::trim(text);
  std::string_view v = t;
  if (v.starts_with("0x")) v.remove_prefix(2);
  return parseHex(v);
}

BoardHealth BoardHealth::read(const std::optional<CpuTemperatureSensor>& sensor,
                              const std::optional<std::string>& throttleFile, const std::string& hwmonRoot,
                              const std::string& thermalRoot) {
  BoardHealth h;
  std::optional<std::uint32_t> flags;
  if (throttleFile)
    if (auto text = sysfs::readString(*throttleFile)) flags = parseThrottleFlags(*text);
  if (flags) {
    h.throttleFlags = flags;
    // With 0x50000 the masks leave 0x40000 and 0x10000, so `throttled` and `underVoltage` are
    // true, while bit 0 is clear and `underVoltageNow` is false.
    h.throttled = (*flags & 0xE000Eu) != 0;
    h.underVoltage = (*flags & 0x10001u) != 0;
    h.underVoltageNow = (*flags & 1u) != 0;
  } else {
    // One alarm reading fills both voltage fields, and `throttled` stays empty because the alarm
    // says nothing about it.
    auto alarm = rpiVoltAlarm(hwmonRoot);
    h.underVoltage = alarm;
    h.underVoltageNow = alarm;
  }
  // A given sensor is final: if its reading fails, the temperature stays empty and no search is
  // made.
  if (sensor) {
    h.temperatureC = readTemperature(sensor->path);
  } else if (auto found = CpuTemperatureSensor::find(hwmonRoot, thermalRoot)) {
    h.temperatureC = readTemperature(found->path);
  }
  return h;
}

nlohmann::ordered_json BoardHealth::toJson() const {
  // Made an object at once, so a board with no readings gives {} and not null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (temperatureC) j["temperatureC"] = *temperatureC;
  if (throttled) j["throttled"] = *throttled;
  if (throttleFlags) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", *throttleFlags);
    j["throttleFlags"] = buf;
  }
  if (underVoltage) j["underVoltage"] = *underVoltage;
  if (underVoltageNow) j["underVoltageNow"] = *underVoltageNow;
  return j;
}

// Looks through a directory's own files before going down, and `depth` 0 means this directory
// only. Links are not followed, which keeps the walk out of loops. A subdirectory that can't be
// listed gives none for itself, and its siblings are still searched.
std::optional<std::string> findThrottledFile(const std::string& dir, int depth) {
  try {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return std::nullopt;
    for (const auto& e : entries) {
      std::error_code sec;
      // `is_regular_file` follows links, hence the separate symlink test.
      if (e.is_regular_file(sec) && !e.is_symlink(sec) && e.path().string().ends_with("/get_throttled"))
        return e.path().string();
    }
    if (depth <= 0) return std::nullopt;
    for (const auto& e : entries) {
      std::error_code sec;
      if (e.is_symlink(sec) || !e.is_directory(sec)) continue;
      if (auto found = findThrottledFile(e.path().string(), depth - 1)) return found;
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<int> totalMemoryGb(const std::string& memInfoPath, std::optional<HostPlatform> platform) {
  switch (platform.value_or(kDetectedPlatform)) {
    case HostPlatform::linux: {
      auto text = sysfs::readFile(memInfoPath);
      if (!text) return std::nullopt;
      std::string_view rest = *text;
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.starts_with("MemTotal:")) continue;
        auto d = line.find_first_of("0123456789");
        if (d == std::string_view::npos) return std::nullopt;
        auto e = line.find_first_not_of("0123456789", d);
        auto kib = parseDecimal(line.substr(d, e == std::string_view::npos ? std::string_view::npos : e - d));
        if (!kib) return std::nullopt;
        // Rounded up, as MemTotal leaves out memory the kernel reserves: 3884312 kB is about 3.7
        // and gives 4. The macOS figure is the full size, so it is rounded to the nearest.
        return static_cast<int>(std::ceil(static_cast<double>(*kib) / 1024.0 / 1024.0));
      }
      return std::nullopt;
    }
    case HostPlatform::macos: {
      auto t = sysctlText("hw.memsize");
      if (!t) return std::nullopt;
      auto bytes = parseDecimal(*t);
      if (!bytes) return std::nullopt;
      return static_cast<int>(std::llround(static_cast<double>(*bytes) / 1024.0 / 1024.0 / 1024.0));
    }
    case HostPlatform::windows: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> boardModel(std::optional<HostPlatform> platform, const std::string& deviceTreePath,
                                      const std::string& dmiDirectory) {
  switch (platform.value_or(kDetectedPlatform)) {
    case HostPlatform::linux: {
      std::error_code ec;
      if (fs::exists(deviceTreePath, ec)) {
        if (auto text = sysfs::readFile(deviceTreePath, 4096)) {
          // Device tree strings end in a NUL byte, which would otherwise stay in the name; without
          // one the whole text is used.
          auto model = sysfs::trim(std::string_view(*text).substr(0, text->find('\0')));
          if (!model.empty()) return model;
        }
      }
      auto vendor = dmiField(dmiDirectory, "sys_vendor");
      auto product = dmiField(dmiDirectory, "product_name");
      if (!product) product = dmiField(dmiDirectory, "board_name");
      if (!product) return vendor;
      if (!vendor) return product;
      // Avoids naming the vendor twice: "ACME" with "Acme X1" gives "Acme X1", while "ACME" with
      // "X1" gives "ACME X1".
      if (sysfs::lower(*product).starts_with(sysfs::lower(*vendor))) return product;
      return *vendor + " " + *product;
    }
    case HostPlatform::macos: return sysctlText("hw.model");
    case HostPlatform::windows: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace kep
