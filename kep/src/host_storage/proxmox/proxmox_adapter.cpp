/*
 * Talks to the Proxmox VE API for a hub that runs inside a container on that host. connectProxmox
 * signs in and yields an adapter; findSelf then identifies the hub's container by MAC address, and
 * the HostSelf it returns is what the later calls work on. choices lists disks and storages,
 * prepareDisk turns a free disk into a new storage, attach puts a volume at the recordings path,
 * and restart reboots the container. The methods share one client, and long host work goes through
 * follow, which waits for the Proxmox task to end before the next step starts. Refusals from the
 * client leave as HostRefusal, except in choices, which reports them as text beside the lists.
 */
#include "host_storage/proxmox/proxmox_adapter.h"
#include "nv_core/text/text.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kep {

namespace asio = boost::asio;

namespace {

// Compared by exact string with a mount's target, so a target written "/mnt/recordings/" does not
// count. attachNow spells the same path out in the value it sends, and the two must stay equal.
constexpr std::string_view kRecordings = "/mnt/recordings";

// The node name is encoded because it becomes one segment of a URL path. For node "pve" and id
// 101, guestPath gives "/nodes/pve/lxc/101".
std::string nodePath(const HostSelf& self) { return "/nodes/" + encodeComponent(self.node); }
std::string guestPath(const HostSelf& self) { return nodePath(self) + "/lxc/" + std::to_string(self.id); }

// A need holds, in order, the action in words, the privilege and the path that privilege is
// checked on. It travels with the request it describes.
ProxmoxNeed configNeed(std::int64_t vmid) {
  return {"read container " + std::to_string(vmid) + "'s configuration", "VM.Audit", "/vms/" + std::to_string(vmid)};
}
const ProxmoxNeed kDisksNeed{"list the host's disks", "Sys.Audit", "/"};
const ProxmoxNeed kStoragesNeed{"list the host's storages", "Datastore.Audit", "/storage"};

// Collects the hardware addresses from a container's net0, net1, ... entries. A value such as
// "name=eth0,bridge=vmbr0,hwaddr=BC:24:11:0A:2F:01" is split at commas, and the hwaddr piece alone
// is kept, in normalised form so that it can be compared with readOwnMacs.
std::set<std::string> macsOfConfig(const PveJson& config) {
  std::set<std::string> out;
  for (const auto& [key, value] : config.items()) {
    // The size test drops a bare "net", which would otherwise pass the digit check below, since
    // all_of over an empty range is true.
    if (!key.starts_with("net") || key.size() == 3 || !value.is_string()) continue;
    if (!std::all_of(key.begin() + 3, key.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string text = value.get<std::string>();
    std::size_t from = 0;
    while (from <= text.size()) {
      // With no comma left, the end of the text serves as the separator. from then becomes size +
      // 1, which ends the loop, also when the text is empty.
      const auto comma = std::min(text.find(',', from), text.size());
      const std::string piece = text.substr(from, comma - from);
      // Moved on before the continue statements below, which would otherwise loop on the same
      // piece for good.
      from = comma + 1;
      const auto eq = piece.find('=');
      if (eq == std::string::npos) continue;
      std::string name = piece.substr(0, eq);
      name.erase(0, name.find_first_not_of(" \t"));
      name.erase(name.find_last_not_of(" \t") + 1);
      if (name != "hwaddr") continue;
      if (auto mac = normalisedMac(piece.substr(eq + 1))) out.insert(*mac);
    }
  }
  return out;
}

// Three random bytes give six lowercase hex digits, about 16.7 million values. That is few enough
// for a repeat to be possible, so prepareNow checks the name against the existing storages.
std::string randomHex6() {
  unsigned char bytes[3];
  // This is a std::runtime_error, so the guard around prepareNow does not turn it into a
  // HostRefusal.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the secure random generator failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

// Brings an address to one spelling, lowercase with colons, so that sets of them can be compared
// as strings: " BC-24-11-0A-2F-01" becomes "bc:24:11:0a:2f:01". Anything that is not six pairs of
// hex digits gives nullopt.
std::optional<std::string> normalisedMac(std::string_view text) {
  std::string s(text);
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  for (auto& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '-') c = ':';
  }
  if (s.size() != 17) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Separators sit at indexes 2, 5, 8, 11 and 14; the other twelve characters must be hex
    // digits.
    if (i % 3 == 2) {
      if (s[i] != ':') return std::nullopt;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return std::nullopt;
    }
  }
  // The zero address has a valid form but identifies no interface, so a match on it would mean
  // nothing.
  if (s == "00:00:00:00:00:00") return std::nullopt;
  return s;
}

// Reads <root>/<interface>/address for each interface. An unreadable directory gives an empty set
// rather than an error, and findSelfNow refuses to search with an empty set.
std::set<std::string> readOwnMacs(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // The loopback interface exists in every container and cannot tell one from another.
    if (it->path().filename() == "lo") continue;
    std::ifstream in(it->path() / "address");
    std::string line;
    if (!in || !std::getline(in, line)) continue;
    if (auto mac = normalisedMac(line)) out.insert(*mac);
  }
  return out;
}

// Returns a copy of the first mount whose target is the recordings path, or nullopt when nothing
// is mounted there.
std::optional<ProxmoxMountPoint> HostSelf::recordings() const {
  for (const auto& m : mounts)
    if (m.target && *m.target == kRecordings) return m;
  return std::nullopt;
}

// Optional fields are left out when unset, so a missing "unprivileged" means unknown, not false.
// The recordings mount appears twice, in "mounts" and under its own key.
PveJson HostSelf::toJson() const {
  PveJson j;
  j["node"] = node;
  j["id"] = id;
  if (name) j["name"] = *name;
  if (unprivileged) j["unprivileged"] = *unprivileged;
  if (certificateNode) j["certificateNode"] = *certificateNode;
  j["mounts"] = PveJson::array();
  for (const auto& m : mounts) j["mounts"].push_back(m.toJson());
  if (auto r = recordings()) j["recordings"] = r->toJson();
  return j;
}

// Both arrays are present even when empty. An empty "disks" together with "disksUnknown" means the
// list could not be read; without it, there was nothing to list.
PveJson HostChoices::toJson() const {
  PveJson j;
  j["disks"] = PveJson::array();
  for (const auto& d : disks) j["disks"].push_back(d.toJson());
  j["storages"] = PveJson::array();
  for (const auto& s : storages) j["storages"].push_back(s.toJson());
  if (disksUnknown) j["disksUnknown"] = *disksUnknown;
  if (storagesUnknown) j["storagesUnknown"] = *storagesUnknown;
  return j;
}

PveJson ProxmoxPrivilege::toJson() const {
  PveJson j{{"privilege", privilege}, {"path", path}, {"why", why}};
  if (note) j["note"] = *note;
  return j;
}

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<ProxmoxPrivilege>& proxmoxPrivileges() {
  // The braces in {vmid} and {storage} are literal text, not filled in here. Nothing ties these
  // rows to the needs passed with the requests below, so a change to either has to be carried over
  // by hand.
  static const std::vector<ProxmoxPrivilege> table = {
      {"VM.Audit", "/vms/{vmid}", "find this Hub's container and read its mount points",
       "On /vms, so every running container can be checked for this Hub's MAC address; containers the token cannot "
       "see are skipped."},
      {"Sys.Audit", "/", "list the host's disks",
       "Proxmox checks disk listing on the root path. Datastore.Audit on / is accepted as well."},
      {"Sys.Modify", "/", "initialise a fresh disk with GPT and create a directory storage on it",
       "Only for the fresh disk path. Not needed to use a storage that already exists."},
      {"Datastore.Allocate", "/storage", "add the new directory storage to Proxmox and read its configuration",
       "Only for the fresh disk path."},
      {"Datastore.Audit", "/storage/{storage}", "list the storages and their free space", std::nullopt},
      {"Datastore.AllocateSpace", "/storage/{storage}", "allocate the recordings volume on the chosen storage",
       std::nullopt},
      {"VM.Config.Disk", "/vms/{vmid}", "add the recordings mount point to the container",
       "Replacing an existing bind mount (a host folder) may be refused to any login but root@pam, a token of root "
       "included. If it is, connect with the root@pam password instead."},
      {"VM.PowerMgmt", "/vms/{vmid}", "restart the container when the change cannot apply live", std::nullopt},
  };
  return table;
}

ProxmoxStorageAdapter::ProxmoxStorageAdapter(std::unique_ptr<ProxmoxClient> client, PveJson version,
                                             std::string fingerprint)
    : client_(std::move(client)), version_(std::move(version)), fingerprint_(std::move(fingerprint)) {}

ProxmoxStorageAdapter::~ProxmoxStorageAdapter() { close(); }

// client_ is kept after closing, so an explicit close followed by destruction calls
// client_->close() twice.
void ProxmoxStorageAdapter::close() {
  if (client_) client_->close();
}

// The version comes from the sign-in answer. An answer without a version string gives the bare
// product name instead of an error.
std::string ProxmoxStorageAdapter::hostLabel() const {
  if (version_.is_object() && version_.contains("version") && version_["version"].is_string())
    return "Proxmox VE " + hostText(version_["version"].get<std::string>());
  return "Proxmox VE";
}

// The guard of the four host operations: a Proxmox refusal becomes a HostRefusal with its message and status.
#define KEP_PROXMOX_GUARDED(T, call)       \
  std::optional<T> result;                 \
  std::optional<HostRefusal> refused;      \
  try {                                    \
    result.emplace(co_await call);         \
  } catch (const ProxmoxRefusal& e) {      \
    refused.emplace(e.what(), e.status()); \
  }                                        \
  if (refused) throw *refused;             \
  co_return std::move(*result);

// Only a ProxmoxRefusal is translated by the guard; whatever else findSelfNow throws passes
// through unchanged.
asio::awaitable<HostSelf> ProxmoxStorageAdapter::findSelf(std::set<std::string> ownMacs){
    KEP_PROXMOX_GUARDED(HostSelf, findSelfNow(std::move(ownMacs)))}

// self is copied into prepareNow when this coroutine first runs, so the caller's object must live
// until then.
asio::awaitable<HostPrepared> ProxmoxStorageAdapter::prepareDisk(const HostSelf& self, std::string devpath,
                                                                 SayLine say){
    KEP_PROXMOX_GUARDED(HostPrepared, prepareNow(self, std::move(devpath), std::move(say)))}

asio::awaitable<HostAttached> ProxmoxStorageAdapter::attach(const HostSelf& self, SayLine say, std::int64_t sizeGiB,
                                                            std::string storage){
    KEP_PROXMOX_GUARDED(HostAttached, attachNow(self, std::move(say), sizeGiB, std::move(storage)))}

// Written out by hand because the macro stores its result in a std::optional, which cannot hold
// void.
asio::awaitable<void> ProxmoxStorageAdapter::restart(const HostSelf& self) {
  std::optional<HostRefusal> refused;
  try {
    co_await restartNow(self);
  } catch (const ProxmoxRefusal& e) {
    refused.emplace(e.what(), e.status());
  }
  if (refused) throw *refused;
}

#undef KEP_PROXMOX_GUARDED

// Finds the hub's container in three stages: list the running containers, read each one's
// configuration, and keep those with one of ownMacs. Exactly one match is accepted. Nothing on the
// host is changed.
asio::awaitable<HostSelf> ProxmoxStorageAdapter::findSelfNow(std::set<std::string> ownMacs) {
  if (ownMacs.empty())
    throw HostRefusal("this Hub could not read its own network address, so it cannot tell which container it is");
  std::string nodesPath = "/nodes";
  ProxmoxNeed nodesNeed{"list the cluster's nodes", "none", "/nodes"};
  const PveJson nodes = co_await client_->get(std::move(nodesPath), std::move(nodesNeed));
  std::optional<std::string> certificateNode;
  // Both fingerprints are put in upper case, so hex digits that differ only in case still match.
  std::string expected = fingerprint_;
  for (auto& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (nodes.is_array()) {
    for (const auto& n : nodes) {
      if (!n.is_object() || !n.contains("ssl_fingerprint") || !n["ssl_fingerprint"].is_string()) continue;
      std::string fp = n["ssl_fingerprint"].get<std::string>();
      for (auto& c : fp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (fp == expected && n.contains("node") && n["node"].is_string()) {
        // This is the node whose certificate was confirmed, not necessarily the one that runs the
        // hub. In a cluster, sign-in may reach pve1 while the container is on pve2; self.node is
        // then pve2 and certificateNode pve1.
        certificateNode = n["node"].get<std::string>();
        break;
      }
    }
  }
  std::vector<ProxmoxGuest> guests;
  bool clusterRefused = false;
  try {
    std::string path = "/cluster/resources";
    ProxmoxNeed need{"list the containers", "VM.Audit", "/vms"};
    PveFields query{{"type", "vm"}};
    const PveJson resources = co_await client_->get(std::move(path), std::move(need), std::move(query));
    guests = parseGuests(resources);
  } catch (const ProxmoxFactError&) {
    // This error ends the search; only a plain refusal leads to the node by node listing.
    throw;
  } catch (const ProxmoxRefusal&) {
    // Only a flag is set here because co_await is not allowed inside a catch handler, and the
    // fallback has to send requests.
    clusterRefused = true;
  }
  if (clusterRefused && nodes.is_array()) {
    for (const auto& n : nodes) {
      // A node without a status reads as null here and is skipped like an offline one.
      if (!n.is_object() || n.value("status", PveJson()) != "online" || !n.contains("node") || !n["node"].is_string())
        continue;
      const std::string node = n["node"].get<std::string>();
      std::string path = "/nodes/" + encodeComponent(node) + "/lxc";
      ProxmoxNeed need{"list the containers on " + node, "VM.Audit", "/vms"};
      // A refusal from this request is not caught here, so it ends the whole search.
      const PveJson list = co_await client_->get(std::move(path), std::move(need));
      if (!list.is_array()) continue;
      for (const auto& c : list) {
        if (!c.is_object() || c.value("status", PveJson()) != "running" || !c.contains("vmid")) continue;
        // The id may arrive as the number 101 or the string "101"; both become the text 101.
        const std::string vmidText = c["vmid"].is_string() ? c["vmid"].get<std::string>() : c["vmid"].dump();
        std::int64_t vmid = 0;
        try {
          std::size_t used = 0;
          vmid = std::stoll(vmidText, &used);
          // stoll stops at the first character it cannot use. For "101x" used is 3 and the size is
          // 4, so the entry is dropped rather than read as container 101.
          if (used != vmidText.size()) continue;
        } catch (const std::exception&) {
          // Reached when the text has no leading number or the number does not fit.
          continue;
        }
        ProxmoxGuest g{node, vmid, std::nullopt};
        if (c.contains("name") && c["name"].is_string()) g.name = c["name"].get<std::string>();
        guests.push_back(std::move(g));
      }
    }
  }
  // Keeps the configuration with its container, so the winner needs no second read.
  struct Match {
    ProxmoxGuest guest;
    PveJson config;
  };
  std::vector<Match> matches;
  std::size_t unreadable = 0;
  std::optional<std::string> firstRefusal;
  for (const auto& g : guests) {
    std::optional<PveJson> config;
    try {
      std::string path = "/nodes/" + encodeComponent(g.node) + "/lxc/" + std::to_string(g.vmid) + "/config";
      ProxmoxNeed need = configNeed(g.vmid);
      config = co_await client_->get(std::move(path), std::move(need));
    } catch (const ProxmoxRefusal& e) {
      // One unreadable container does not stop the search, since the hub may be another one. The
      // count and the first reason are used only if nothing matches.
      ++unreadable;
      if (!firstRefusal) firstRefusal = e.what();
    }
    if (!config || !config->is_object()) continue;
    const auto macs = macsOfConfig(*config);
    // One shared address is enough; a container may have further interfaces that the hub did not
    // report.
    if (std::any_of(macs.begin(), macs.end(), [&](const std::string& m) { return ownMacs.contains(m); }))
      matches.push_back({g, std::move(*config)});
  }
  const std::string own = nv::text::join(std::vector<std::string>(ownMacs.begin(), ownMacs.end()), ", ");
  if (matches.empty()) {
    std::string sentence = "no running container on this host carries this Hub's network address (" + own +
                           "). Looked at " + std::to_string(guests.size()) + " running " +
                           (guests.size() == 1 ? "container" : "containers");
    // firstRefusal is set whenever unreadable is above zero, so the dereference holds.
    if (unreadable > 0) sentence += ", and could not read " + std::to_string(unreadable) + " of them: " + *firstRefusal;
    throw HostRefusal(sentence + ".");
  }
  // Two containers can carry one MAC address, for example after a copy. Later steps change and
  // restart the chosen container, so an ambiguous result is refused and the ids are named.
  if (matches.size() > 1) {
    std::vector<std::string> ids;
    for (const auto& m : matches) ids.push_back(std::to_string(m.guest.vmid));
    throw HostRefusal(std::to_string(matches.size()) + " containers carry this Hub's network address (" + own +
                      "): " + nv::text::join(ids, ", ") +
                      ". Which one is this Hub is not a guess it will make. Give each container its own MAC address "
                      "on the host.");
  }
  HostSelf self;
  const Match& m = matches.front();
  self.node = m.guest.node;
  self.id = m.guest.vmid;
  // The configured hostname wins; the name from the container list is the fallback and may itself
  // be unset.
  self.name = m.config.contains("hostname") && m.config["hostname"].is_string()
                  ? std::optional<std::string>(m.config["hostname"].get<std::string>())
                  : m.guest.name;
  self.mounts = parseMountPoints(m.config);
  // attachNow falls back on this copy when its own read does not return an object.
  self.config = m.config;
  // 1 gives true and 0 gives false. With no number there, the field stays unset, meaning unknown.
  if (m.config.contains("unprivileged") && m.config["unprivileged"].is_number())
    self.unprivileged = m.config["unprivileged"].get<double>() != 0;
  self.certificateNode = certificateNode;
  co_return self;
}

asio::awaitable<std::vector<ProxmoxDisk>> ProxmoxStorageAdapter::readDisks(const HostSelf& self) {
  std::string path = nodePath(self) + "/disks/list";
  ProxmoxNeed need = kDisksNeed;
  PveFields query{{"include-partitions", "1"}};
  const PveJson answer = co_await client_->get(std::move(path), std::move(need), std::move(query));
  co_return parseDisks(answer);
}

asio::awaitable<PveJson> ProxmoxStorageAdapter::readStorageAnswer(const HostSelf& self) {
  std::string path = nodePath(self) + "/storage";
  ProxmoxNeed need = kStoragesNeed;
  PveJson answer = co_await client_->get(std::move(path), std::move(need));
  co_return answer;
}

// Reads disks and storages independently, so a token that may see only one of them still gets that
// list. self is used again after the requests, so the caller must keep it alive until the
// coroutine ends.
asio::awaitable<HostChoices> ProxmoxStorageAdapter::choices(const HostSelf& self) {
  HostChoices c;
  try {
    c.disks = co_await readDisks(self);
  } catch (const ProxmoxRefusal& e) {
    c.disks.clear();
    c.disksUnknown = e.what();
  }
  try {
    const PveJson answer = co_await readStorageAnswer(self);
    c.storages = parseStorages(answer);
  } catch (const ProxmoxRefusal& e) {
    c.storages.clear();
    c.storagesUnknown = e.what();
  }
  if (auto rec = self.recordings()) {
    if (auto held = storageOfVolume(*rec)) {
      for (auto& s : c.storages) {
        // The storage that already holds the recordings stays in the list, with its reason, but is
        // no longer offered and loses its suggested size.
        if (s.id != *held) continue;
        s.offered = false;
        s.sizeGiB.reset();
        s.reason = "Already holds this Hub's recordings volume (" + rec->key +
                   "). A second volume here would share its space. Keep the one attached instead.";
      }
    }
  }
  co_return c;
}

// Waits for a host task and returns only if it ended without a failure, so the statement after a
// call to follow can rely on the work being done. label names the task in the messages.
asio::awaitable<void> ProxmoxStorageAdapter::follow(std::string node, PveJson answer, std::string label) {
  // An answer that is no task id cannot be waited for, and going on would start the next step
  // without knowing the outcome of this one.
  if (!answer.is_string() || !isTaskId(answer.get<std::string>()))
    throw HostRefusal("Proxmox accepted the " + label + " request but returned no task to follow");
  std::string upid = answer.get<std::string>();
  const ProxmoxTaskResult result = co_await client_->followTask(node, std::move(upid), label);
  if (!result.failure) co_return;
  std::string sentence = "the " + label + " task on " + hostText(node) + " failed: " + *result.failure + ".";
  if (!result.logTail.empty()) sentence += " Last lines of the task log: " + nv::text::join(result.logTail, " | ");
  throw HostRefusal(sentence);
}

// Turns a free disk into a directory storage: wipe if needed, write a partition table if needed,
// format and register, then confirm that the host lists the result. There is no rollback, so a
// failure midway leaves the finished steps in place.
asio::awaitable<HostPrepared> ProxmoxStorageAdapter::prepareNow(HostSelf self, std::string devpath, SayLine say) {
  // The list is read anew because the disk may have been taken into use since the choices were
  // shown.
  const std::vector<ProxmoxDisk> disks = co_await readDisks(self);
  std::optional<ProxmoxDisk> disk;
  for (const auto& d : disks)
    if (d.devpath == devpath) disk = d;
  if (!disk) throw HostRefusal("the host no longer lists " + devpath);
  // The erasing calls run only for a disk the host lists as free right now.
  if (!disk->free) throw HostRefusal(devpath + " is not free now. " + disk->reason.value_or(""));
  // The action is blank here; each step below copies this need and fills in its own.
  const ProxmoxNeed modify{"", "Sys.Modify", "/"};
  if (!disk->foreign.empty()) {
    say("Wiping " + devpath + " (" + disk->note() + ")");
    ProxmoxNeed need = modify;
    need.action = "wipe a disk";
    std::string path = nodePath(self) + "/disks/wipedisk", label = "wipe";
    PveFields form{{"disk", devpath}};
    const PveJson answer = co_await client_->put(std::move(path), std::move(form), std::move(need));
    // The wipe must be over before the partition table is written, as both tasks write to the same
    // disk.
    co_await follow(self.node, answer, std::move(label));
  }
  // disk still describes the state before the wipe, so a wiped disk gets a new table whatever gpt
  // said. Without a wipe, this step runs only when gpt equals false.
  if (!disk->foreign.empty() || disk->gpt == false) {
    say("Writing a new GPT partition table on " + devpath + ".");
    ProxmoxNeed need = modify;
    need.action = "initialise a disk with GPT";
    std::string path = nodePath(self) + "/disks/initgpt", label = "GPT";
    PveFields form{{"disk", devpath}};
    const PveJson answer = co_await client_->post(std::move(path), std::move(form), std::move(need));
    co_await follow(self.node, answer, std::move(label));
  }
  // Existing names are gathered first, because the new storage needs an id that no other storage
  // has.
  const PveJson existing = co_await readStorageAnswer(self);
  std::set<std::string> taken;
  if (existing.is_array())
    for (const auto& s : existing)
      if (s.is_object() && s.contains("storage") && s["storage"].is_string())
        taken.insert(s["storage"].get<std::string>());
  std::string name;
  do {
    name = "norvalight-" + randomHex6();
  } while (taken.contains(name));
  say("Formatting " + devpath + " as ext4 and adding it to Proxmox as the directory storage " + name + ".");
  {
    ProxmoxNeed need = modify;
    need.action = "create a directory storage on a disk";
    std::string path = nodePath(self) + "/disks/directory", label = "directory storage";
    // With add_storage set, the one task both formats the disk and registers the storage under
    // name.
    PveFields form{{"device", devpath}, {"name", name}, {"filesystem", "ext4"}, {"add_storage", "1"}};
    const PveJson answer = co_await client_->post(std::move(path), std::move(form), std::move(need));
    co_await follow(self.node, answer, std::move(label));
  }
  // Three states: true, false, and unset when the host gave no usable answer.
  std::optional<bool> marked;
  try {
    std::string path = "/storage/" + encodeComponent(name);
    ProxmoxNeed need{"read a storage's configuration", "Datastore.Allocate", "/storage"};
    const PveJson config = co_await client_->get(std::move(path), std::move(need));
    if (config.is_object()) {
      std::string text;
      if (config.contains("is_mountpoint") && !config["is_mountpoint"].is_null())
        text = config["is_mountpoint"].is_string() ? config["is_mountpoint"].get<std::string>()
                                                   : config["is_mountpoint"].dump();
      // A missing or null setting leaves text empty and counts as not marked, as do "0" and "no".
      // The number 1 and a path both count as marked.
      marked = !(text.empty() || text == "0" || text == "no");
    }
  } catch (const ProxmoxRefusal& e) {
    say(std::string("Could not read the new storage's configuration: ") + e.what());
    // The storage already exists by now, so a refused read costs only the information and does not
    // fail the preparation.
    marked.reset();
  }
  // An unset optional equals neither true nor false, so it falls through to the last message.
  if (marked == true)
    say("Storage " + name +
        " is marked as a mount point: if the disk goes missing it goes offline rather than "
        "filling the host's own disk.");
  else if (marked == false)
    say("Storage " + name +
        " is NOT marked as a mount point. If the disk goes missing, volumes could land on the "
        "host's own disk. Set \"is_mountpoint 1\" for it on the host.");
  else
    say("Whether storage " + name + " is marked as a mount point is unknown: the host did not say.");
  // The earlier answer predates the new storage, so the list is read again. The storage must
  // appear in it with its free space known before it is handed on.
  const PveJson again = co_await readStorageAnswer(self);
  for (const auto& s : parseStorages(again))
    if (s.id == name && s.availBytes) co_return HostPrepared{name, s.availBytes};
  // The new storage stays on the host in this case; nothing here removes it.
  throw HostRefusal("Proxmox made the storage " + name +
                    ", but does not list it as able to hold container volumes on " + hostText(self.node));
}

// Adds a new volume at the recordings path and takes out the mount that was there, in one
// configuration change. It then reads the pending list to learn whether the change took effect or
// still waits for a restart.
asio::awaitable<HostAttached> ProxmoxStorageAdapter::attachNow(HostSelf self, SayLine say, std::int64_t sizeGiB,
                                                               std::string storage) {
  const ProxmoxNeed read = configNeed(self.id);
  std::string configPath = guestPath(self) + "/config", pendingPath = guestPath(self) + "/pending";
  PveJson config = co_await client_->get(configPath, read);
  if (!config.is_object()) config = self.config;
  // Keys that wait for a restart count as taken too; reusing one would overwrite a change not yet
  // applied.
  const PveJson pending = co_await client_->get(pendingPath, read);
  std::set<std::string> taken;
  for (const auto& [key, value] : config.items()) taken.insert(key);
  if (pending.is_array())
    for (const auto& p : pending)
      if (p.is_object() && p.contains("key") && p["key"].is_string()) taken.insert(p["key"].get<std::string>());
  std::string key;
  // Takes the lowest free key from mp0 to mp255. With mp0 in the configuration and mp1 pending,
  // the result is mp2.
  for (int i = 0; i <= 255 && key.empty(); ++i)
    if (!taken.contains("mp" + std::to_string(i))) key = "mp" + std::to_string(i);
  if (key.empty()) throw HostRefusal("the container has no free mount point key");
  std::optional<ProxmoxMountPoint> replaced;
  for (const auto& m : parseMountPoints(config))
    if (m.target && *m.target == kRecordings) replaced = m;
  // For storage "tank" and 500 GiB this gives "tank:500,mp=/mnt/recordings,backup=0". The bare
  // number after the colon asks Proxmox to allocate a new volume of that many GiB.
  const std::string value = storage + ":" + std::to_string(sizeGiB) + ",mp=/mnt/recordings,backup=0";
  PveFields form{{key, value}};
  // Removing the old mount in the same request avoids a step in between where the container has
  // two mounts, or none, at that path. The old key is still in taken, so the new key always
  // differs from it.
  if (replaced) form.emplace_back("delete", replaced->key);
  // With the digest, Proxmox rejects the change if the configuration was edited after it was read.
  if (config.contains("digest") && config["digest"].is_string())
    form.emplace_back("digest", config["digest"].get<std::string>());
  say("Giving container " + std::to_string(self.id) + " a " + std::to_string(sizeGiB) + " GiB volume on " + storage +
      " at /mnt/recordings as " + key +
      (replaced ? ", in place of " + replaced->key + " (" + hostText(replaced->source) + ")" : std::string()) + ".");
  ProxmoxNeed change{"change container " + std::to_string(self.id) + "'s mount points", "VM.Config.Disk",
                     "/vms/" + std::to_string(self.id)};
  const PveJson answer = co_await client_->put(configPath, form, std::move(change));
  // No task id is needed here, unlike in follow: the change may be complete when the call returns.
  // If there is a task, it must end before the pending list is read.
  if (answer.is_string() && isTaskId(answer.get<std::string>())) {
    std::string label = "configuration change";
    co_await follow(self.node, answer, std::move(label));
  }
  const PveJson after = co_await client_->get(pendingPath, read);
  // Both keys are watched, since the swap is complete only when the new mount is in and the old
  // one is out.
  std::set<std::string> watched{key};
  if (replaced) watched.insert(replaced->key);
  const PendingReading reading = readPending(after, watched);
  // Starts as the requested text, which remains the answer if the host does not list the key.
  std::string volume = value;
  if (after.is_array()) {
    for (const auto& p : after) {
      if (!p.is_object() || p.value("key", PveJson()) != key) continue;
      // A pending value is newer than the current one, so it is preferred.
      if (p.contains("pending") && p["pending"].is_string())
        volume = p["pending"].get<std::string>();
      else if (p.contains("value") && p["value"].is_string())
        volume = p["value"].get<std::string>();
    }
  }
  // Cuts off the options: "tank:vm-101-disk-1,mp=/mnt/recordings" becomes "tank:vm-101-disk-1".
  volume = volume.substr(0, volume.find(','));
  co_return HostAttached{key, volume, reading.settled(), replaced, reading.others};
}

// Returns once the host has accepted the reboot and does not follow the task: the container being
// restarted is the one this code runs in, so it could not count on seeing the end.
asio::awaitable<void> ProxmoxStorageAdapter::restartNow(HostSelf self) {
  std::string path = guestPath(self) + "/status/reboot";
  PveFields empty;
  ProxmoxNeed need{"restart container " + std::to_string(self.id), "VM.PowerMgmt", "/vms/" + std::to_string(self.id)};
  const PveJson answer = co_await client_->post(std::move(path), std::move(empty), std::move(need));
  if (!answer.is_string() || !isTaskId(answer.get<std::string>()))
    throw HostRefusal("Proxmox accepted the restart but returned no task to follow");
}

// Signs in before building the adapter, so an adapter exists only with a version answer and a
// signed-in client.
asio::awaitable<std::unique_ptr<HostStorageAdapter>> connectProxmox(ProxmoxAddress address, std::string fingerprint,
                                                                    ProxmoxCredentials credentials,
                                                                    ProxmoxClientTiming timing) {
  auto executor = co_await asio::this_coro::executor;
  // The transport gets its own copy of the fingerprint; the original is moved into the adapter at
  // the end, where findSelfNow compares it with the nodes' certificates.
  auto transport = std::make_shared<IoProxmoxTransport>(executor, fingerprint);
  // The coroutine reads executor from the lambda object, so the stored delay must outlive any wait
  // started from it. The timer itself lives in the coroutine's frame.
  ProxmoxDelay delay = [executor](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer timer(executor, d);
    co_await timer.async_wait(asio::use_awaitable);
  };
  auto client =
      std::make_unique<ProxmoxClient>(std::move(address), transport, std::move(credentials), std::move(delay), timing);
  std::optional<PveJson> version;
  std::optional<HostRefusal> refused;
  try {
    version = co_await client->signIn();
  } catch (const ProxmoxRefusal& e) {
    refused.emplace(e.what(), e.status());
  }
  if (refused) {
    // No adapter owns the client yet, so its destructor cannot do the closing and it is done here
    // before the throw.
    client->close();
    throw *refused;
  }
  std::unique_ptr<HostStorageAdapter> adapter =
      std::make_unique<ProxmoxStorageAdapter>(std::move(client), std::move(*version), std::move(fingerprint));
  co_return adapter;
}

}  // namespace kep
