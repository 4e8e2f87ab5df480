/*
 * Turns a backup's manifest into JSON text and back, and decides which member names an archive may
 * carry. The writing side goes through toJson and encode; the reading side, fromJson, checks
 * presence and type of each field and throws BackupFormatError at the first that fails. Sizes and
 * hashes are carried here but not compared with any file, and names are judged separately by
 * BackupPaths::allowed.
 */
#include "backup/backup_manifest.h"

#include <chrono>
#include <cstdio>

#include "backup/tar.h"

namespace kep {

namespace {

// The first character must be an ASCII letter or digit, which shuts out hidden names and names
// that look like options. The explicit ranges keep the answer independent of the locale.
bool plainSegment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s.front())) return false;
  for (char c : s)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

nlohmann::ordered_json BackupEntry::toJson() const {
  nlohmann::ordered_json j;
  j["bytes"] = bytes;
  j["sha256"] = sha256;
  return j;
}

// For a time ending in .123456 seconds, formatDbTime gives "...123Z" and micros is 456; the final
// Z is dropped and "456Z" appended, giving "...123456Z".
std::string backupTimeText(UtcTime t) {
  const std::string ms = formatDbTime(t);  // "...SS.mmmZ"
  const auto micros = t.time_since_epoch().count() % 1000;
  if (micros == 0) return ms;
  char tail[8];
  // Before 1970 the remainder is negative, so -1 becomes 999. The value lies within 0 to 999, and
  // the text with its end mark takes five bytes.
  std::snprintf(tail, sizeof tail, "%03lldZ", static_cast<long long>(micros < 0 ? micros + 1000 : micros));
  return ms.substr(0, ms.size() - 1) + tail;
}

nlohmann::ordered_json BackupManifest::toJson() const {
  nlohmann::ordered_json j;
  j["format"] = std::string(kBackupFormat);
  j["formatVersion"] = formatVersion;
  j["hubId"] = hubId;
  j["fingerprint"] = fingerprint;
  j["hubVersion"] = hubVersion;
  j["schemaVersion"] = schemaVersion;
  j["createdAt"] = backupTimeText(createdAt);
  j["hostname"] = hostname;
  j["devices"] = devices;
  j["cameras"] = cameras;
  nlohmann::ordered_json e = nlohmann::ordered_json::object();
  // The path serves as the key, which is why BackupEntry::toJson leaves it out.
  for (const auto& entry : entries) e[entry.path] = entry.toJson();
  j["entries"] = std::move(e);
  return j;
}

// dump throws when a string, such as the host name, is not valid UTF-8.
std::string BackupManifest::encode() const { return toJson().dump(2); }

// The format is checked first, so foreign JSON is reported as no backup rather than as one with a
// missing field. formatVersion is read but not judged here.
BackupManifest BackupManifest::fromJson(const nlohmann::json& j) {
  auto it = j.find("format");
  if (it == j.end() || !it->is_string() || it->get<std::string>() != kBackupFormat)
    throw BackupFormatError("not a Norvalight Hub backup");
  BackupManifest m;
  auto e = j.find("entries");
  if (e == j.end() || !e->is_object()) throw BackupFormatError("manifest field entries is missing");
  // nlohmann::json keeps object keys sorted, so the entries come out in order of path, whatever
  // their order in the text.
  for (auto p = e->begin(); p != e->end(); ++p) {
    const auto& v = p.value();
    // The contains() tests must come first: operator[] on a constant object is undefined for a
    // missing key.
    if (!v.is_object() || !v.contains("bytes") || !v["bytes"].is_number_integer() || !v.contains("sha256") ||
        !v["sha256"].is_string())
      throw BackupFormatError("manifest entry " + p.key() + " is malformed");
    m.entries.push_back(BackupEntry{p.key(), v["bytes"].get<std::int64_t>(), v["sha256"].get<std::string>()});
  }
  auto text = [&](const char* key) {
    auto f = j.find(key);
    if (f == j.end() || !f->is_string()) throw BackupFormatError(std::string("manifest field ") + key + " is missing");
    return f->get<std::string>();
  };
  auto integer = [&](const char* key) {
    auto f = j.find(key);
    if (f == j.end() || !f->is_number_integer())
      throw BackupFormatError(std::string("manifest field ") + key + " is missing");
    return f->get<std::int64_t>();
  };
  m.formatVersion = integer("formatVersion");
  m.hubId = text("hubId");
  m.fingerprint = text("fingerprint");
  m.hubVersion = text("hubVersion");
  m.schemaVersion = integer("schemaVersion");
  const std::string created = text("createdAt");
  m.hostname = text("hostname");
  m.devices = integer("devices");
  m.cameras = integer("cameras");
  auto when = parseDbTime(created);
  if (!when) throw BackupFormatError("manifest createdAt is not a date");
  m.createdAt = *when;
  return m;
}

// The pointer leads into `entries` and holds until that vector changes; nullptr means no such
// path.
const BackupEntry* BackupManifest::entry(std::string_view path) const {
  for (const auto& e : entries)
    if (e.path == path) return &e;
  return nullptr;
}

// Splits at every slash, keeping empty parts. "keys/hub_id" gives two parts and passes;
// "keys//hub_id" gives three, and the empty one is refused, as it is for a leading or trailing
// slash.
bool BackupPaths::allowed(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (auto p : parts)
    if (!plainSegment(p)) return false;
  if (parts.size() == 1) return parts[0] == "nvhub.db";
  if (parts.size() != 2) return false;
  if (parts[0] == "keys") return true;
  return parts[0] == "shares" && parts[1].size() > 5 && parts[1].substr(parts[1].size() - 5) == ".cred";
}

}  // namespace kep
