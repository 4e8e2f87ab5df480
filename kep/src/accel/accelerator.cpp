/*
 * Reads accelerator manifests from a list of folders, checks whether the devices and programs they
 * name exist on this machine, and reports one of them. discoverAccelerator first gathers every
 * valid manifest through fromJson, then tests them in the order found; the first with nothing
 * missing is reported as present. If all fail, the report carries the first manifest and what it
 * lacks. Unusable files and folders are logged and passed over, so one bad manifest does not hide
 * the others. Nothing is kept between calls.
 */
#include "accel/accelerator.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/host_platform.h"
#include "nv_core/text/text.h"

namespace kep {
namespace fs = std::filesystem;

namespace {

// Lenient, unlike the checks on id and runtime: a missing key or a value that is no array gives an
// empty list, and entries that are not strings are dropped, so ["a", 3, "b"] gives a and b.
std::vector<std::string> texts(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string trimmed(std::string s) { return std::string(nv::text::trim(s)); }

}  // namespace

std::optional<AcceleratorManifest> AcceleratorManifest::fromJson(const nlohmann::json& j, const std::string& path) {
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text("id"), runtime = text("runtime");
  if (!id || id->empty() || !runtime || runtime->empty()) return std::nullopt;
  // text() gives none both for a missing key and for a wrong type, so the two are told apart here:
  // a manifest without a name passes, one with "name": 5 or "name": null is rejected.
  for (const char* k : {"name", "version"})
    if (auto it = j.find(k); it != j.end() && !it->is_string()) return std::nullopt;
  AcceleratorManifest m;
  m.id = *id;
  // Only a missing name falls back to the id; an empty one is kept as it is.
  m.name = text("name").value_or(*id);
  m.runtime = *runtime;
  m.version = text("version");
  m.devices = texts(j, "devices");
  m.requires_ = texts(j, "requires");
  m.command = texts(j, "command");
  m.types = texts(j, "types");
  m.declaredAt = path;
  return m;
}

// Writes the keys fromJson reads, plus declaredAt, which fromJson takes from its path argument and
// not from the document.
nlohmann::ordered_json AcceleratorManifest::toJson() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["runtime"] = runtime;
  if (version) j["version"] = *version;
  j["devices"] = devices;
  j["requires"] = requires_;
  j["command"] = command;
  j["types"] = types;
  j["declaredAt"] = declaredAt;
  return j;
}

std::string_view wireName(AcceleratorState s) noexcept {
  switch (s) {
    case AcceleratorState::none: return "none";
    case AcceleratorState::absent: return "absent";
    case AcceleratorState::present: return "present";
  }
  // Reached only by a value outside the enumerators; with no default in the switch, a compiler can
  // warn when a new state has no case.
  return "none";
}

nlohmann::ordered_json AcceleratorReport::toJson() const {
  nlohmann::ordered_json j;
  j["state"] = wireName(state);
  if (manifest) {
    j["id"] = manifest->id;
    j["name"] = manifest->name;
    j["runtime"] = manifest->runtime;
    if (manifest->version) j["version"] = *manifest->version;
    j["types"] = manifest->types;
    j["declaredAt"] = manifest->declaredAt;
  }
  if (reason) j["reason"] = *reason;
  j["declared"] = declared;
  // Constant, because nothing here launches the sidecar.
  j["running"] = false;
  return j;
}

// The order is a ranking: manifests from an earlier folder are tested first, so a fitted one from
// the environment's folder wins. The variable is taken as one folder, not split, and a blank value
// counts as unset.
std::vector<std::string> acceleratorFolders(const std::string& stateDir) {
  std::vector<std::string> out;
  if (const char* env = std::getenv("NVHUB_ACCELERATORS")) {
    auto t = trimmed(env);
    if (!t.empty()) out.push_back(t);
  }
  out.push_back("/usr/share/norvalight-hub/accelerators");
  out.push_back(stateDir + "/accelerators");
  return out;
}

AcceleratorReport discoverAccelerator(const std::function<void(std::string_view)>& log, const std::string& stateDir) {
  return discoverAccelerator(log, acceleratorFolders(stateDir));
}

AcceleratorReport discoverAccelerator(const std::function<void(std::string_view)>& log,
                                      const std::vector<std::string>& folders) {
  std::vector<AcceleratorManifest> manifests;
  for (const auto& folder : folders) {
    std::error_code ec;
    bool exists = fs::exists(folder, ec);
    // A folder that does not exist sets no error and is skipped silently below; only a failed look
    // is logged.
    if (ec) {
      log("accelerator: could not look at " + folder + " (" + ec.message() + "), skipping it");
      continue;
    }
    if (!exists) continue;
    std::vector<std::string> files;
    // increment(ec) reports a failure through ec instead of throwing. If the listing breaks off
    // halfway, the check after the loop drops the files already gathered from this folder.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // An error code of its own, so that one entry whose type cannot be read does not end the
      // listing.
      std::error_code fec;
      if (fs::is_regular_file(it->path(), fec) && it->path().string().ends_with(".json"))
        files.push_back(it->path().string());
    }
    if (ec) {
      log("accelerator: could not list " + folder + " (" + ec.message() + "), skipping it");
      continue;
    }
    // Directory order is unspecified; sorting keeps the choice between manifests the same from one
    // start to the next. The order is by text, so 10.json comes before 2.json.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      // Catches a file that could not be opened. An empty file passes here and is logged below as
      // invalid JSON.
      if (!in && !in.eof()) {
        log("accelerator: could not read " + path + " (unreadable), ignoring it");
        continue;
      }
      nlohmann::json doc;
      try {
        doc = nlohmann::json::parse(s.str());
      } catch (const nlohmann::json::exception& e) {
        log("accelerator: " + path + " is not valid JSON (" + e.what() + "), ignoring it");
        continue;
      }
      if (!doc.is_object()) {
        log("accelerator: " + path + " is not a manifest object, ignoring it");
        continue;
      }
      auto m = AcceleratorManifest::fromJson(doc, path);
      if (!m) {
        log("accelerator: " + path + " has no id or runtime, or a name or version that is not text, ignoring it");
        continue;
      }
      manifests.push_back(std::move(*m));
    }
  }
  AcceleratorReport report;
  report.declared = static_cast<int>(manifests.size());
  if (manifests.empty()) {
    log("accelerator: none declared; events are classified by the apps");
    return report;
  }
  std::optional<std::string> firstReason;
  for (const auto& m : manifests) {
    std::vector<std::string> problems;
    for (const auto& d : m.devices) {
      std::error_code ec;
      // A failed look also returns false, so a device that cannot be examined counts as missing.
      if (!fs::exists(d, ec)) problems.push_back("no " + d);
    }
    for (const auto& r : m.requires_) {
      std::error_code ec;
      // An absolute path only has to exist; any other word is looked up as a program.
      bool found = isAbsolutePath(r) ? fs::exists(r, ec) : findExecutable(r).has_value();
      if (!found) problems.push_back(r + " is not installed");
    }
    if (problems.empty()) {
      log("accelerator: " + m.name + " (" + m.runtime + ") is fitted; the sidecar is not launched by this version");
      report.state = AcceleratorState::present;
      report.manifest = m;
      return report;
    }
    if (!firstReason) {
      std::string r;
      for (std::size_t i = 0; i < problems.size(); ++i) r += (i ? ", " : "") + problems[i];
      firstReason = r;
    }
  }
  // Reached only when every manifest had a problem, so firstReason is set and belongs to
  // manifests.front().
  report.state = AcceleratorState::absent;
  report.manifest = manifests.front();
  report.reason = firstReason;
  log("accelerator: " + manifests.front().name + " is declared and not fitted (" + *firstReason + ")");
  return report;
}

}  // namespace kep
