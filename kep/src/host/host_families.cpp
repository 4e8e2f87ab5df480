/*
 * Decides which family of settings fits a box and which implementations it proposes for each
 * stage. Loading puts the entries of the first usable profile file after the built-in ones, and
 * choosing takes the most specific match, with the later entry winning a tie; this order is what
 * lets a file override a built-in family. The first built-in family has no criteria, so it matches
 * any host and also lends its proposals to families that leave a stage out. A file that cannot be
 * read or parsed is logged and passed over.
 */
#include "host/host_families.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "host/sysfs.h"

namespace kep {
namespace fs = std::filesystem;

namespace {

// The text form of a JSON value used where a text is expected.
std::string textOf(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A missing key or a value that is no array gives an empty list, which HostMatch treats as no
// criterion. Nulls are dropped and other values become text: ["i915", null, 7] gives "i915" and
// "7".
std::vector<std::string> textList(const nlohmann::json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (!item.is_null()) out.push_back(textOf(item));
  return out;
}

// An absent value matches nothing, so a true result also tells reasonFor that the optional can be
// dereferenced.
bool contains(const std::vector<std::string>& list, const std::optional<std::string>& v) {
  return v && std::find(list.begin(), list.end(), *v) != list.end();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

HostFamily family(std::string id, std::string description, HostMatch match,
                  std::map<HostStage, std::vector<std::string>> stages, HostKnobs knobs,
                  std::vector<std::pair<std::string, double>> capacity, std::string evidence) {
  return HostFamily{std::move(id),    std::move(description), std::move(match),   std::move(stages),
                    std::move(knobs), std::move(capacity),    std::move(evidence)};
}

// The link leads to the running binary. If it cannot be read, the working directory takes its
// place.
std::string ownExecutableDirectory() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

}  // namespace

bool HostMatch::isFloor() const { return specificity() == 0; }

// Counts the kinds of criteria in use, not their entries: intel-vaapi has vendors and drivers and
// scores 2, pi5-v4l2 has only compatible strings and scores 1, the floor scores 0.
int HostMatch::specificity() const {
  return !pciVendors.empty() + !drivers.empty() + !compatible.empty() + !architectures.empty();
}

// Each kind of criterion in use must match, while within one list a single hit is enough. Vendor
// and driver are searched separately, so they may be met by different DRM nodes. The texts of the
// hits are joined into the reason, and the first miss returns none.
std::optional<std::string> HostMatch::reasonFor(const HostIdentity& id) const {
  if (isFloor()) return "the floor, which always applies";
  std::vector<std::string> parts;
  if (!architectures.empty()) {
    if (!contains(architectures, id.architecture)) return std::nullopt;
    parts.push_back("architecture " + *id.architecture);
  }
  if (!pciVendors.empty()) {
    auto it = std::find_if(id.drm.begin(), id.drm.end(), [&](auto& n) { return contains(pciVendors, n.vendorId); });
    if (it == id.drm.end()) return std::nullopt;
    parts.push_back(it->name + " is PCI vendor " + *it->vendorId);
  }
  if (!drivers.empty()) {
    auto it = std::find_if(id.drm.begin(), id.drm.end(), [&](auto& n) { return contains(drivers, n.driver); });
    if (it == id.drm.end()) return std::nullopt;
    parts.push_back(it->name + " is driven by " + *it->driver);
  }
  // Entries are prefixes here, unlike the exact comparison above. The first node with a hit
  // decides, and the reason quotes the node's full string rather than the prefix; the checks on
  // `hit` leave the outer loops.
  if (!compatible.empty()) {
    std::optional<std::string> hit;
    for (const auto& n : id.drm) {
      for (const auto& c : n.compatible) {
        for (const auto& prefix : compatible)
          if (c.starts_with(prefix)) {
            hit = c;
            break;
          }
        if (hit) break;
      }
      if (hit) break;
    }
    if (!hit) return std::nullopt;
    parts.push_back("device tree says " + *hit);
  }
  return join(parts, ", ");
}

HostMatch HostMatch::fromJson(const nlohmann::json& j) {
  return HostMatch{textList(j, "pciVendors"), textList(j, "drivers"), textList(j, "compatible"),
                   textList(j, "architectures")};
}

nlohmann::ordered_json HostMatch::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!pciVendors.empty()) j["pciVendors"] = pciVendors;
  if (!drivers.empty()) j["drivers"] = drivers;
  if (!compatible.empty()) j["compatible"] = compatible;
  if (!architectures.empty()) j["architectures"] = architectures;
  return j;
}

// An empty list counts the same as a missing one, so a profile cannot switch a stage off with [].
// The fallback is the front of the built-in list, even when a loaded file has a floor of its own.
std::vector<std::string> HostFamily::implementationsFor(HostStage stage) const {
  if (auto it = stages.find(stage); it != stages.end() && !it->second.empty()) return it->second;
  const auto& floor = builtInHostFamilies().front();
  if (auto it = floor.stages.find(stage); it != floor.stages.end()) return it->second;
  return {};
}

// Expects an object, which readHostFamilies checks beforehand. A description that is missing or
// null falls back to the id.
HostFamily HostFamily::fromJson(const nlohmann::json& j) {
  HostFamily f;
  f.id = j.contains("id") ? textOf(j["id"]) : "";
  auto d = j.find("description");
  f.description = d != j.end() && !d->is_null() ? textOf(*d) : f.id;
  if (auto m = j.find("match"); m != j.end() && m->is_object()) f.match = HostMatch::fromJson(*m);
  if (auto s = j.find("stages"); s != j.end() && s->is_object()) {
    // Looks up only the known stage names, so other keys under "stages" are ignored.
    for (auto stage : kHostStages) {
      const std::string key(wireName(stage));
      if (s->contains(key)) f.stages[stage] = textList(*s, key.c_str());
    }
  }
  if (auto k = j.find("knobs"); k != j.end() && k->is_object()) f.knobs = HostKnobs::fromJson(*k);
  if (auto c = j.find("capacity"); c != j.end() && c->is_object())
    for (auto it = c->begin(); it != c->end(); ++it)
      if (it->is_number()) f.capacity.emplace_back(it.key(), it->get<double>());
  if (auto e = j.find("evidence"); e != j.end() && e->is_string()) f.evidence = e->get<std::string>();
  return f;
}

// Parts that are empty are left out and read back as empty; the knobs are written in any case.
nlohmann::ordered_json HostFamily::toJson() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["description"] = description;
  if (!match.isFloor()) j["match"] = match.toJson();
  if (!stages.empty()) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    for (auto stage : kHostStages)
      if (auto it = stages.find(stage); it != stages.end()) s[std::string(wireName(stage))] = it->second;
    j["stages"] = std::move(s);
  }
  j["knobs"] = knobs.toJson();
  if (!capacity.empty()) {
    nlohmann::ordered_json c = nlohmann::ordered_json::object();
    for (const auto& [k, v] : capacity) c[k] = v;
    j["capacity"] = std::move(c);
  }
  if (evidence) j["evidence"] = *evidence;
  return j;
}

nlohmann::ordered_json HostFamilyMatch::toJson() const {
  nlohmann::ordered_json j;
  j["id"] = family.id;
  j["description"] = family.description;
  j["reason"] = reason;
  if (family.evidence) j["evidence"] = *family.evidence;
  return j;
}

// Built on the first call and kept until the program ends, so references to it stay valid. The
// generic family must remain first, because implementationsFor takes the front element as the
// floor.
const std::vector<HostFamily>& builtInHostFamilies() {
  static const std::vector<HostFamily> families = [] {
    HostKnobs generic;
    generic.hwdec = "vaapi,vaapi-copy";
    generic.wallTiles = 4;
    generic.wallDownscale = false;
    generic.wallOversizeFactor = 4;
    generic.wallMaxTileWidth = 960;
    generic.wallMaxTileHeight = 540;
    generic.wallTileFps = 12;
    HostKnobs intel;
    intel.wallTiles = 16;
    HostKnobs pi5;
    pi5.hwdec = "drm,auto-copy";
    pi5.wallTiles = 8;
    pi5.wallDownscale = false;
    using S = HostStage;
    // The order within a stage is the order of preference, as the probe stops at the first that
    // works. On pi5-v4l2, h264_vaapi is therefore tried only after libx264 has failed. The four
    // lists of HostMatch are vendors, drivers, compatible strings and architectures.
    return std::vector<HostFamily>{
        family("generic-software", "an unrecognised host, which is never a dead host", HostMatch{},
               {{S::encodeH264, {"h264_vaapi", "libx264"}},
                {S::decodeH264, {"vaapi", "software"}},
                {S::decodeHevc, {"vaapi", "software"}}},
               generic, {}, "the conservative defaults the hub shipped with before profiles"),
        family("intel-vaapi", "any Intel iGPU with VAAPI: the N100, the G9, a passed through iGPU in a guest",
               HostMatch{{"0x8086"}, {"i915", "xe"}, {}, {}},
               {{S::encodeH264, {"h264_vaapi", "libx264"}},
                {S::decodeH264, {"vaapi", "software"}},
                {S::decodeHevc, {"vaapi", "software"}}},
               intel, {{"h264-1080p", 0.05}, {"hevc-1080p", 0.04}},
               "measured on the N100 reference box, 8 feeds at 2% of the board; the sixteen tile figure is "
               "extrapolated from eight and is listed as unproven in the plan of action"),
        family("pi5-v4l2",
               "Raspberry Pi 5: HEVC decodes in hardware, H.264 does not, and there is no encoder of any kind",
               HostMatch{{}, {}, {"brcm,2712-v3d", "brcm,2711-v3d"}, {}},
               {{S::encodeH264, {"libx264", "h264_vaapi"}},
                {S::decodeH264, {"software", "v4l2m2m"}},
                {S::decodeHevc, {"v4l2m2m", "vaapi", "software"}}},
               pi5, {{"hevc-1080p", 0.06}},
               "VideoCore VII is documented as HEVC decode to 4K60 with no H.264 decoder and no encoder; the Pi 5 "
               "render node is v3d and has no VAAPI driver behind it, proved by probe on 26 Aug 2026"),
    };
  }();
  return families;
}

std::optional<std::vector<HostFamily>> readHostFamilies(const std::string& path, const FamilyLog& log) {
  auto text = sysfs::readFile(path, 16 << 20);
  if (!text) {
    // The read gives no cause, so the status call is made only to get a system message for the
    // log. If it reports no error, the log says "unreadable".
    std::error_code ec;
    (void)fs::status(path, ec);
    log("host families: could not read " + path + " (" + (ec ? ec.message() : std::string("unreadable")) +
        "), ignoring it");
    return std::nullopt;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    log("host families: " + path + " is not valid JSON (" + e.what() + "), ignoring it");
    return std::nullopt;
  }
  // Accepts a bare array as well as an object with a "families" key. An object without that key
  // becomes null and is turned down by the array check below.
  if (doc.is_object()) {
    auto it = doc.find("families");
    doc = it == doc.end() ? nlohmann::json() : *it;
  }
  if (!doc.is_array()) {
    log("host families: " + path + " has no families list, ignoring it");
    return std::nullopt;
  }
  std::vector<HostFamily> out;
  for (const auto& entry : doc) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    // Entries that are not objects are passed over silently, those without an id with a log line.
    // The rest of the file still counts.
    if (id == entry.end() || id->is_null()) {
      log("host families: an entry in " + path + " has no id, skipping it");
      continue;
    }
    out.push_back(HostFamily::fromJson(entry));
  }
  // A file without one usable entry counts as no file, so the caller goes on to its next
  // candidate.
  if (out.empty()) return std::nullopt;
  return out;
}

// The first candidate that yields families wins and later ones are not opened, so files are never
// merged with each other. Candidates that are unset, blank or not on disk are skipped without a
// log line.
std::vector<HostFamily> loadHostFamilies(const FamilyLog& log,
                                         const std::vector<std::optional<std::string>>& candidates) {
  const auto& builtIn = builtInHostFamilies();
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    auto path = sysfs::trim(*candidate);
    if (path.empty()) continue;
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    auto read = readHostFamilies(path, log);
    if (!read) continue;
    log("host families: " + std::to_string(read->size()) + " from " + path + ", on top of " +
        std::to_string(builtIn.size()) + " built in");
    std::vector<HostFamily> all = builtIn;
    // File entries must follow the built-in ones, since chooseHostFamily gives ties to the later
    // entry: one with vendors and drivers beats intel-vaapi at 2 against 2.
    all.insert(all.end(), read->begin(), read->end());
    return all;
  }
  log("host families: none on disk; the 3 built in ones apply, with generic-software as the floor");
  return builtIn;
}

std::vector<HostFamily> loadHostFamilies(const FamilyLog& log) {
  std::optional<std::string> env;
  if (const char* v = std::getenv("NVHUB_HOST_PROFILES")) env = v;
  // Listed by precedence: the environment variable, the system-wide file, then one beside the
  // executable. An unset variable stays none and is skipped.
  return loadHostFamilies(log, {env, std::string("/usr/share/norvalight-hub/host_profiles.json"),
                                ownExecutableDirectory() + "/host_profiles.json"});
}

HostFamilyMatch chooseHostFamily(const HostIdentity& identity, const std::vector<HostFamily>& families) {
  const HostFamily* choice = nullptr;
  std::string reason;
  // Starts below 0 so that a floor, which scores 0, can be chosen.
  int best = -1;
  for (const auto& f : families) {
    auto r = f.match.reasonFor(identity);
    if (!r) continue;
    int s = f.match.specificity();
    // Only a lower score is skipped, so an equal one replaces the earlier choice. With the
    // built-in list, an Intel box on i915 takes the floor at 0 first, then intel-vaapi at 2;
    // pi5-v4l2 gives no reason and drops out.
    if (s < best) continue;
    choice = &f;
    reason = *r;
    best = s;
  }
  // The chosen family is copied, so `families` need only live for the duration of the call.
  if (choice) return HostFamilyMatch{*choice, reason};
  // Reached when nothing matched, for example with an empty list. This family has no stages of its
  // own, so implementationsFor still supplies the proposals of the built-in floor.
  HostFamily floor;
  floor.id = "generic-software";
  floor.description = "an unrecognised host, which is never a dead host";
  return HostFamilyMatch{floor, "no family was loaded at all, so the built-in floor applies"};
}

}  // namespace kep
