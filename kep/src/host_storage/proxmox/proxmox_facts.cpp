/*
 * Turns the JSON answers of a Proxmox host into records, and the records into JSON. The parse
 * functions walk an answer entry by entry, skip entries whose basic shape does not fit and return
 * an empty result when the outer value has the wrong type. Storages and disks get a verdict on the
 * way: reason holds a sentence when one cannot be used, and offered or free follows from its
 * absence. Optional members read through integerMember and textMember throw ProxmoxFactError on a
 * wrong type, which ends the whole parse, not just the entry. Nothing is kept between calls but a
 * constant name table.
 */
#include "host_storage/proxmox/proxmox_facts.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "nv_core/text/text.h"

namespace kep {

namespace {

// Serves volumeSizeGiB as the smallest reserve, the smallest volume and the unit of the result.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

std::string trimmed(std::string s) { return std::string(nv::text::trim(s)); }

std::string lower(std::string s) { return nv::text::lower(s); }

// Control characters become blanks and the text is cut to 80 bytes, so a large nested value cannot
// swamp the error sentence.
std::string shown(const PveJson& v) { return hostText(v.dump()).substr(0, 80); }

// A number member as an integer, none when absent or null; another type is a fault of the answer.
std::optional<std::int64_t> integerMember(const PveJson& entry, const char* name, std::string_view what) {
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  if (!it->is_number())
    throw ProxmoxFactError("Proxmox listed " + std::string(what) + " with a " + name + " that is not a number (" +
                           shown(*it) + ")");
  // A fraction is cut toward zero, so 12.9 reads as 12.
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  // Values above INT64_MAX are clamped to it; a plain conversion would turn them negative.
  if (it->is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  return it->get<std::int64_t>();
}

std::optional<std::string> textMember(const PveJson& entry, const char* name, std::string_view what) {
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw ProxmoxFactError("Proxmox listed " + std::string(what) + " with a " + name + " that is not text (" +
                           shown(*it) + ")");
  return it->get<std::string>();
}

// Equality with a number as the host writes flags (1, "1" and true alike).
bool flagIs(const PveJson& entry, const char* name, int value) {
  // A missing or null member equals no value at all, so asking for 0 and asking for 1 both give
  // false. Text must match exactly: "1" equals 1, but "01" does not.
  auto it = entry.find(name);
  if (it == entry.end()) return false;
  if (it->is_number()) return it->get<double>() == value;
  if (it->is_boolean()) return (it->get<bool>() ? 1 : 0) == value;
  if (it->is_string()) return it->get<std::string>() == std::to_string(value);
  return false;
}

// "^/dev/[A-Za-z0-9][A-Za-z0-9/_.-]*$"
bool isDevicePath(std::string_view p) {
  // The size test must come before p[5] is read, since "/dev/" alone has no character there.
  if (!p.starts_with("/dev/") || p.size() == 5) return false;
  if (!std::isalnum(static_cast<unsigned char>(p[5]))) return false;
  for (char c : p.substr(5))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '.' && c != '-') return false;
  return true;
}

const std::map<std::string, std::string>& foreignNames() {
  // Keys are lower case because lookups lower the word first. They also decide in parseDisks which
  // partitions may be erased, so a new key can make more disks count as free. The name for efi is
  // empty because note() skips that word.
  static const std::map<std::string, std::string> names = {{"efi", ""},
                                                           {"hfsplus", "Mac (HFS+)"},
                                                           {"hfs", "Mac (HFS)"},
                                                           {"apfs", "Mac (APFS)"},
                                                           {"ntfs", "Windows (NTFS)"},
                                                           {"exfat", "exFAT"},
                                                           {"vfat", "FAT"}};
  return names;
}

// Accepts "mp0" and "mp12", but neither "mp" nor "mp1a".
bool isMpKey(std::string_view key) {
  if (!key.starts_with("mp") || key.size() == 2) return false;
  for (char c : key.substr(2))
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects a key that passed isMpKey. A number too large for int makes stoi throw, and the key then
// sorts as 0.
int mpNumber(std::string_view key) {
  try {
    return std::stoi(std::string(key.substr(2)));
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// With 100 GiB free the reserve is 5 GiB and the result 95. With 10 GiB free, 5 % would be half a
// GiB, so the reserve rises to 1 GiB and 9 remain. Exactly 2 GiB free gives 1, and anything less
// gives none.
std::optional<std::int64_t> volumeSizeGiB(std::optional<std::int64_t> freeBytes) {
  if (!freeBytes || *freeBytes < 1) return std::nullopt;
  const std::int64_t free = *freeBytes;
  // 5 % counted up to a whole byte, at least 1 GiB.
  const std::int64_t reserve = std::max<std::int64_t>(free / 20 + (free % 20 != 0 ? 1 : 0), kGiB);
  const std::int64_t rest = free - reserve;
  if (rest < kGiB) return std::nullopt;
  // Rounds down, so the volume never eats into the reserve: 30 GiB free leaves 28.5 and gives 28.
  return rest / kGiB;
}

// Returns just the storages whose content names rootdir. Unusable ones among them stay in the
// list, with a reason and without a size.
std::vector<ProxmoxStorage> parseStorages(const PveJson& answer) {
  std::vector<ProxmoxStorage> out;
  if (!answer.is_array()) return out;
  for (const auto& entry : answer) {
    if (!entry.is_object() || !entry.contains("storage") || !entry["storage"].is_string()) continue;
    ProxmoxStorage s;
    s.id = entry["storage"].get<std::string>();
    const std::string what = "storage " + hostText(s.id);
    const std::string content =
        entry.contains("content") && entry["content"].is_string() ? entry["content"].get<std::string>() : std::string();
    std::size_t from = 0;
    // The min turns "not found" into the text's size, so comma + 1 passes the end and stops the
    // loop; unclamped, npos + 1 would wrap to 0 and start over. For "images,rootdir" from goes 0,
    // 7, 15. Empty pieces are dropped.
    while (from <= content.size()) {
      const auto comma = std::min(content.find(',', from), content.size());
      std::string piece = trimmed(content.substr(from, comma - from));
      if (!piece.empty()) s.content.insert(piece);
      from = comma + 1;
    }
    // Comes before the numbers are read, so a malformed avail on a storage of no interest does not
    // fail the parse.
    if (!s.content.contains("rootdir")) continue;
    s.availBytes = integerMember(entry, "avail", what);
    s.totalBytes = integerMember(entry, "total", what);
    const auto candidate = volumeSizeGiB(s.availBytes);
    // The first match wins, so a disabled storage is not also called inactive. A missing enabled
    // does not disable a storage, but a missing active counts as not active.
    if (flagIs(entry, "enabled", 0))
      s.reason = "Disabled in the storage configuration.";
    else if (!flagIs(entry, "active", 1))
      s.reason = "Not active on this node.";
    else if (!s.availBytes)
      s.reason = "Proxmox did not report its free space.";
    else if (!candidate)
      s.reason = "Too little free space for a volume.";
    s.offered = !s.reason;
    // A disabled storage may have a valid candidate too; its size is left unset so that sizeGiB
    // implies offered.
    if (s.offered) s.sizeGiB = candidate;
    if (entry.contains("type") && entry["type"].is_string()) s.type = entry["type"].get<std::string>();
    s.shared = flagIs(entry, "shared", 1);
    out.push_back(std::move(s));
  }
  return out;
}

// Works in two passes: the first groups partitions under their parent's path, the second judges
// the disks. A partition may therefore stand before its disk in the answer.
std::vector<ProxmoxDisk> parseDisks(const PveJson& answer) {
  std::vector<ProxmoxDisk> out;
  if (!answer.is_array()) return out;
  // The pointers refer into answer, so they are valid only while it lives unchanged, which this
  // call guarantees.
  std::map<std::string, std::vector<const PveJson*>> partitions;
  for (const auto& entry : answer)
    if (entry.is_object() && entry.contains("parent") && entry["parent"].is_string())
      partitions[entry["parent"].get<std::string>()].push_back(&entry);
  for (const auto& entry : answer) {
    if (!entry.is_object() || (entry.contains("parent") && entry["parent"].is_string())) continue;
    if (!entry.contains("devpath") || !entry["devpath"].is_string()) continue;
    ProxmoxDisk d;
    d.devpath = entry["devpath"].get<std::string>();
    const std::string what = "disk " + hostText(d.devpath);
    if (auto model = textMember(entry, "model", what)) {
      // A blank model stays unset.
      std::string m = trimmed(*model);
      if (!m.empty()) d.model = m;
    }
    d.serial = textMember(entry, "serial", what);
    d.type = textMember(entry, "type", what);
    d.health = textMember(entry, "health", what);
    d.sizeBytes = integerMember(entry, "size", what).value_or(0);
    if (auto g = entry.find("gpt"); g != entry.end()) {
      if (g->is_number())
        d.gpt = g->get<double>() != 0;
      else if (g->is_boolean())
        d.gpt = g->get<bool>();
    }
    // The presence of used marks a disk as taken. Absent or null means free, while blank text
    // means the host gave no clear answer and keeps the disk back.
    const bool reportsUse = entry.contains("used") && !entry["used"].is_null();
    if (reportsUse)
      d.used = trimmed(entry["used"].is_string() ? entry["used"].get<std::string>() : entry["used"].dump());
    const bool devicePath = isDevicePath(d.devpath);
    if (!devicePath)
      d.reason = "Proxmox named it " + hostText(d.devpath) + ", which is not a device path.";
    else if (reportsUse && d.used->empty())
      d.reason = "Proxmox did not say whether the host uses it.";
    else if (reportsUse)
      d.reason = "In use by the host: " + hostText(*d.used) + ".";
    // A second look at a disk held back for its use: if all its partitions are unmounted and of a
    // kind in foreignNames, the reason is dropped. Partitions "EFI" and "ntfs" make the disk free
    // with both words in foreign. A disk with a bad path gets no second look, nor does one without
    // listed partitions.
    if (d.reason && devicePath) {
      auto parts = partitions.find(d.devpath);
      if (parts != partitions.end() && !parts->second.empty()) {
        std::vector<std::string> words;
        bool all = true;
        for (const PveJson* p : parts->second) {
          // Absent, null, 0 and "0" count as not mounted. Any other value, even false, keeps the
          // disk in use.
          if (auto m = p->find("mounted"); m != p->end() && !m->is_null()) {
            const std::string mounted = m->is_string() ? m->get<std::string>() : m->dump();
            if (mounted != "0") {
              all = false;
              break;
            }
          }
          // A partition without a textual use is unknown, and one unknown partition is enough to
          // keep the whole disk back.
          auto u = p->find("used");
          if (u == p->end() || !u->is_string()) {
            all = false;
            break;
          }
          const std::string word = trimmed(u->get<std::string>());
          if (!foreignNames().contains(lower(word))) {
            all = false;
            break;
          }
          // Kept in the host's spelling, which is why note() lowers it again.
          words.push_back(word);
        }
        if (all) {
          d.foreign = std::move(words);
          d.reason.reset();
        }
      }
    }
    // Must come after the second look, which may have cleared the reason.
    d.free = !d.reason;
    out.push_back(std::move(d));
  }
  return out;
}

// For "EFI", "ntfs" and "vfat" the text begins "Holds Windows (NTFS) and FAT." The EFI partition
// is mentioned only when there is nothing else to name.
std::string ProxmoxDisk::note() const {
  if (foreign.empty()) return {};
  std::vector<std::string> names;
  for (const auto& word : foreign) {
    const std::string w = lower(word);
    if (w == "efi") continue;
    // at() throws on an unknown word; parseDisks stores only words found in the table.
    names.push_back(foreignNames().at(w));
  }
  if (names.empty()) return "Holds an EFI partition. Preparing it erases everything on it.";
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : " and ") + n;
  return "Holds " + joined + ". Preparing it erases everything on it.";
}

std::vector<ProxmoxGuest> parseGuests(const PveJson& answer) {
  std::vector<ProxmoxGuest> out;
  if (!answer.is_array()) return out;
  for (const auto& entry : answer) {
    if (!entry.is_object()) continue;
    // The null default makes a missing member, or one of another type, simply unequal to the text,
    // so such entries are skipped without an error.
    if (entry.value("type", PveJson()) != "lxc" || entry.value("status", PveJson()) != "running") continue;
    if (!entry.contains("node") || !entry["node"].is_string() || !entry.contains("vmid") || !entry["vmid"].is_number())
      continue;
    ProxmoxGuest g;
    g.node = entry["node"].get<std::string>();
    g.vmid = entry["vmid"].is_number_float() ? static_cast<std::int64_t>(entry["vmid"].get<double>())
                                             : entry["vmid"].get<std::int64_t>();
    g.name = textMember(entry, "name", "container " + std::to_string(g.vmid));
    out.push_back(std::move(g));
  }
  return out;
}

// The value "local:disk-1,mp=/data,size=8G" gives source "local:disk-1", target "/data" and kind
// "volume". Options other than volume and mp are ignored.
std::vector<ProxmoxMountPoint> parseMountPoints(const PveJson& config) {
  std::vector<ProxmoxMountPoint> out;
  if (!config.is_object()) return out;
  for (const auto& [key, value] : config.items()) {
    if (!isMpKey(key) || !value.is_string() || value.get<std::string>().empty()) continue;
    const std::string text = value.get<std::string>();
    ProxmoxMountPoint mp;
    mp.key = key;
    std::optional<std::string> source;
    std::size_t from = 0;
    while (from <= text.size()) {
      const auto comma = std::min(text.find(',', from), text.size());
      const std::string piece = text.substr(from, comma - from);
      from = comma + 1;
      if (auto eq = piece.find('='); eq != std::string::npos) {
        const std::string name = trimmed(piece.substr(0, eq)), v = trimmed(piece.substr(eq + 1));
        // A named volume replaces a source found earlier, while a bare piece counts only when no
        // source is set yet.
        if (name == "volume") source = v;
        if (name == "mp") mp.target = v;
      } else if (!source) {
        source = piece;
      }
    }
    if (!source || source->empty()) continue;
    mp.source = *source;
    // The "/dev/" test must come first, since a device path also starts with "/" and would be
    // taken for a bind.
    mp.kind = mp.source.starts_with("/dev/") ? "device" : mp.source.starts_with("/") ? "bind" : "volume";
    out.push_back(std::move(mp));
  }
  // Sorts by number, so mp2 precedes mp10, which text order would reverse. Keys of equal number,
  // such as mp1 and mp01, keep their order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return mpNumber(a.key) < mpNumber(b.key); });
  return out;
}

// "local:disk-1" gives "local". Binds, devices and sources with no name before a colon give none.
std::optional<std::string> storageOfVolume(const ProxmoxMountPoint& mp) {
  if (mp.kind != "volume") return std::nullopt;
  const auto colon = mp.source.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return mp.source.substr(0, colon);
}

PendingReading readPending(const PveJson& answer, const std::set<std::string>& watched) {
  PendingReading r;
  if (!answer.is_array()) return r;
  for (const auto& entry : answer) {
    if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string()) continue;
    // An entry counts as a change when it has a pending member, even a null one, or a delete that
    // is not null. Entries with only a current value are skipped.
    const bool deleting = entry.contains("delete") && !entry["delete"].is_null();
    if (!entry.contains("pending") && !deleting) continue;
    const std::string key = entry["key"].get<std::string>();
    (watched.contains(key) ? r.ours : r.others).push_back(key);
  }
  std::sort(r.ours.begin(), r.ours.end());
  std::sort(r.others.begin(), r.others.end());
  return r;
}

// Unset optionals are left out rather than written as null, so a reader must test for presence.
// The same holds for the other toJson methods.
PveJson ProxmoxStorage::toJson() const {
  PveJson j;
  j["id"] = id;
  j["type"] = type;
  // The set makes the array sorted and free of duplicates.
  j["content"] = PveJson(std::vector<std::string>(content.begin(), content.end()));
  if (availBytes) j["availBytes"] = *availBytes;
  if (totalBytes) j["totalBytes"] = *totalBytes;
  j["shared"] = shared;
  if (sizeGiB) j["sizeGiB"] = *sizeGiB;
  j["offered"] = offered;
  if (reason) j["reason"] = *reason;
  return j;
}

PveJson ProxmoxDisk::toJson() const {
  PveJson j;
  j["devpath"] = devpath;
  j["sizeBytes"] = sizeBytes;
  if (model) j["model"] = *model;
  if (serial) j["serial"] = *serial;
  if (type) j["type"] = *type;
  if (used) j["used"] = *used;
  if (gpt) j["gpt"] = *gpt;
  if (health) j["health"] = *health;
  j["free"] = free;
  if (reason) j["reason"] = *reason;
  // foreign and note appear together or not at all, so the warning about erasing always goes with
  // the partitions it concerns.
  if (!foreign.empty()) {
    j["foreign"] = foreign;
    j["note"] = note();
  }
  return j;
}

PveJson ProxmoxMountPoint::toJson() const {
  PveJson j;
  j["key"] = key;
  j["source"] = source;
  if (target) j["target"] = *target;
  j["kind"] = kind;
  return j;
}

}  // namespace kep
