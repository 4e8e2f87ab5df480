/*
 * Works out what kind of host the hub runs on and which storage it has been given, from the mount
 * table, marker files, df and stat. parseMountTable turns the table into entries;
 * readHandedInMounts filters them, attaches a reason to those that must not be chosen, and adds
 * space figures to disks and a folder to usable shares. containerKind and proxmoxGuestEvidence
 * look for signs in host files, where an unreadable file counts as empty. Checks that could hang
 * on a dead mount run in a df child or on a file worker, under a time limit.
 */
#include "platform/mount_table.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "footage/file_workers.h"
#include "platform/async_process.h"
#include "nv_core/text/text.h"

namespace kep {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSpace = " \t\r\n\f\v";

std::string_view trim(std::string_view s) { return nv::text::trim(s); }

// A run of blanks is one separator, so no field is empty. The fields are views into `line`, which
// must outlive them.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && kSpace.find(line[i]) != std::string_view::npos) ++i;
    std::size_t j = i;
    while (j < line.size() && kSpace.find(line[j]) == std::string_view::npos) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool octal(char c) { return c >= '0' && c <= '7'; }

// "\040" is a blank: the table writes blanks, tabs, line feeds and backslashes as three octal digits.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // All three digits must be present, so a backslash near the end or before other characters
    // stays as it is. For \040 the sum is 0*64 + 4*8 + 0 = 32.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Compares text by whole path components: "/mnt/a" holds "/mnt/a/b" but not "/mnt/ab". "/" needs
// its own case because no second slash follows it.
bool holds(std::string_view mountpoint, std::string_view path) {
  if (mountpoint == "/" || mountpoint == path) return true;
  return path.size() > mountpoint.size() && path.starts_with(mountpoint) && path[mountpoint.size()] == '/';
}

// lstat looks at the name itself, so a symbolic link counts even when its target is gone.
bool fileExists(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<MountEntry> parseMountTable(std::string_view text) {
  std::vector<MountEntry> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    const auto f = fieldsOf(trim(line));
    if (f.size() < 4) continue;
    // Unescaping must come after the split; done earlier, a blank inside a path would break the
    // line into the wrong fields.
    MountEntry e{unescape(f[0]), unescape(f[1]), std::string(f[2]), {}};
    std::string_view opts = f[3];
    while (!opts.empty()) {
      const auto comma = opts.find(',');
      e.options.insert(std::string(opts.substr(0, comma)));
      opts = comma == std::string_view::npos ? std::string_view() : opts.substr(comma + 1);
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<MountEntry> mountContaining(const std::vector<MountEntry>& entries, std::string_view path) {
  // Mounts nest, so the longest mountpoint is the closest one: for "/mnt/a/b", "/mnt/a" beats "/".
  const MountEntry* best = nullptr;
  for (const auto& e : entries)
    if (holds(e.mountpoint, path) && (!best || e.mountpoint.size() > best->mountpoint.size())) best = &e;
  if (!best) return std::nullopt;
  return *best;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Read to the end instead of by size, since files under /proc report a size of zero.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::vector<MountEntry> readMountTable(const HostFiles& files) {
  return parseMountTable(readWholeFile(files.mountTable).value_or(""));
}

// The first source that names a kind wins, and this process's own environment comes last. None
// means only that no source gave a sign.
std::optional<std::string> containerKind(const HostFiles& files) {
  const std::string systemd(trim(readWholeFile(files.systemdContainer).value_or("")));
  if (!systemd.empty()) return systemd;
  if (fileExists(files.dockerEnv)) return "docker";
  if (fileExists(files.podmanEnv)) return "podman";
  const std::string environ = readWholeFile(files.initEnviron).value_or("");
  std::string_view rest = environ;
  while (!rest.empty()) {
    // Entries end in zero bytes, not line feeds. "container=lxc" gives "lxc"; an entry with
    // nothing after the equals sign is passed over.
    const auto nul = rest.find('\0');
    const std::string_view entry = rest.substr(0, nul);
    constexpr std::string_view key = "container=";
    if (entry.starts_with(key) && entry.size() > key.size()) return std::string(entry.substr(key.size()));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  std::string own;
  // A set ownContainer replaces the environment variable even when it is blank, so the inherited
  // value cannot leak into the result.
  if (files.ownContainer) {
    own = *files.ownContainer;
  } else if (const char* v = std::getenv("container")) {
    own = v;
  }
  own = std::string(trim(own));
  if (!own.empty()) return own;
  return std::nullopt;
}

std::optional<std::vector<std::string>> proxmoxGuestEvidence(const HostFiles& files) {
  std::vector<std::string> says;
  const std::string release(trim(readWholeFile(files.osRelease).value_or("")));
  // A container runs on its host's kernel, so the host's suffix shows in the release text.
  if (release.ends_with("-pve")) says.push_back("the kernel is " + release);
  for (const auto& path : files.proxmoxManaged)
    if (readWholeFile(path).value_or("").find("--- BEGIN PVE ---") != std::string::npos)
      says.push_back(path + " is managed by Proxmox");
  // None instead of an empty list, so a caller that gets a list has at least one line to show.
  if (says.empty()) return std::nullopt;
  return says;
}

asio::awaitable<std::optional<std::pair<std::int64_t, std::int64_t>>> mountSpace(std::string mountpoint,
                                                                                 std::chrono::milliseconds limit) {
  std::optional<std::pair<std::int64_t, std::int64_t>> space;
  ProcessResult run;
  bool ran = false;
  try {
    RunOptions options;
    options.timeout = limit;
    options.maxOutputBytes = 64 * 1024;
    // -k gives 1024-byte blocks and -P keeps each file system on one line, which the column
    // numbers below rely on.
    std::vector<std::string> args{"-kP", mountpoint};
    run = co_await runProcess("df", std::move(args), options);
    ran = true;
  } catch (const ProcessError&) {
  }
  if (!ran || run.exitCode != 0) co_return space;
  std::vector<std::string> lines;
  std::istringstream in{std::string(trim(run.out))};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A single line is just the heading; the figures are taken from the last line.
  if (lines.size() < 2) co_return space;
  const auto f = fieldsOf(lines.back());
  if (f.size() < 4) co_return space;
  auto whole = [](std::string_view s) -> std::optional<std::int64_t> {
    // Fifteen digits keep the later product with 1024 in range: 10^15 * 1024 is about 1.02 *
    // 10^18, and int64 ends near 9.22 * 10^18. A sixteenth digit could overflow.
    if (s.empty() || s.size() > 15) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  // The columns are source, total, used and available. Both figures must parse, or neither is
  // given.
  const auto total = whole(f[1]);
  const auto avail = whole(f[3]);
  if (total && avail) space.emplace(*total * 1024, *avail * 1024);
  co_return space;
}

// An empty optional leaves its key out and `current` appears only when true, so a reader must
// accept missing keys. The ordered json type keeps the keys in this order.
nlohmann::ordered_json HandedInMount::toJson() const {
  nlohmann::ordered_json j;
  j["mountpoint"] = mountpoint;
  j["fstype"] = fstype;
  j["source"] = source;
  j["kind"] = kind;
  j["selectable"] = selectable;
  if (reason) j["reason"] = *reason;
  if (current) j["current"] = true;
  if (totalBytes) j["totalBytes"] = *totalBytes;
  if (freeBytes) j["freeBytes"] = *freeBytes;
  j["folder"] = folder;
  if (folderWhy) j["folderWhy"] = *folderWhy;
  return j;
}

bool isNetworkFileSystem(std::string_view t) { return t == "cifs" || t == "smb3" || t == "nfs" || t == "nfs4"; }

asio::awaitable<std::vector<HandedInMount>> readHandedInMounts(std::optional<std::string> currentDirectory,
                                                               ShareFolder shareFolder, HostFiles files) {
  std::vector<HandedInMount> out;
  const std::vector<MountEntry> table = readMountTable(files);
  // What the root is mounted from. A disk entry with the same source is another view of the system
  // disk, such as a bind mount, and is dropped below.
  std::optional<std::string> rootSource;
  for (const auto& e : table)
    if (e.mountpoint == "/") {
      rootSource = e.source;
      break;
    }
  static const std::vector<std::string_view> kSystem{"/boot", "/proc", "/sys",           "/dev", "/run",
                                                     "/etc",  "/snap", "/var/lib/lxcfs", "/usr"};
  std::set<std::string> taken;
  for (const auto& e : table) {
    HandedInMount m;
    m.mountpoint = e.mountpoint;
    m.fstype = e.fstype;
    m.source = e.source;
    const bool network = isNetworkFileSystem(e.fstype);
    if (e.mountpoint == "/mnt/share" && !network)
      m.reason = "Not a network share: " + e.mountpoint + " is " + e.fstype + " from " + e.source +
                 ". The host handed in a folder on its own disk, which happens when the share did not mount there "
                 "(the server, folder or password was wrong, or the NAS was off at boot). Recording onto it would "
                 "fill the host's disk. Paste the host commands again, then come back here.";
    // So far a reason can only mean a plain folder at /mnt/share. Counting it as a share carries
    // it past the file system and root source filters, so the user sees the explanation instead of
    // no entry.
    const bool share = network || m.reason;
    if (!share && e.fstype != "ext4" && e.fstype != "xfs" && e.fstype != "btrfs") continue;
    if (e.mountpoint == "/") continue;
    bool system = false;
    // The system folder takes the mountpoint's place in holds: "/run/x" lies under "/run" and is
    // dropped, "/runner" is not.
    for (auto s : kSystem) system = system || holds(s, e.mountpoint);
    if (system) continue;
    if (!share && rootSource && e.source == *rootSource) continue;
    // The last filter, so a line dropped above does not use up its mountpoint. Of the lines that
    // get here, the first wins.
    if (!taken.insert(e.mountpoint).second) continue;
    m.kind = share ? "share" : "disk";
    // NFS mounts are hard by default, so a missing "soft" is enough; for cifs and smb3 only an
    // explicit "hard" counts.
    if (network && !m.reason && (e.options.count("hard") || (e.fstype.starts_with("nfs") && !e.options.count("soft"))))
      m.reason =
          "Mounted hard: when the server stops answering, every read this Hub makes there waits forever "
          "and takes the Hub with it. Remount it with soft (and a short timeout), or forget it and let the "
          "Hub mount the share itself.";
    if (!share) {
      const auto space = co_await mountSpace(e.mountpoint);
      if (space) {
        m.totalBytes = space->first;
        m.freeBytes = space->second;
      }
    }
    // shareFolder is not asked about a mount that already has a reason, which keeps any access it
    // makes away from hard mounts.
    if (share && !m.reason && shareFolder) {
      ShareFolderChoice choice = co_await shareFolder(e.mountpoint);
      m.folder = choice.folder;
      m.folderWhy = choice.why;
    }
    m.selectable = !m.reason;
    out.push_back(std::move(m));
  }
  if (currentDirectory) {
    // Marks at most one entry, the innermost mount that holds the directory. The pointer into
    // `out` stays valid because nothing is added any more.
    HandedInMount* best = nullptr;
    for (auto& m : out)
      if (m.mountpoint != "/" && holds(m.mountpoint, *currentDirectory) &&
          (!best || m.mountpoint.size() > best->mountpoint.size()))
        best = &m;
    if (best) best->current = true;
  }
  co_return out;
}

asio::awaitable<StoragePathDiagnosis> diagnoseStoragePath(std::string path, std::chrono::milliseconds eachCheck) {
  // A plain no, a yes, or none when the check did not answer in time.
  auto isDirectory = [eachCheck](std::string p) -> asio::awaitable<std::optional<bool>> {
    // Shared with the job because a stat stuck on a dead mount can outlast the limit and write its
    // answer after this coroutine has moved on. It is read only when the job finished in time.
    auto answer = std::make_shared<std::optional<bool>>();
    std::function<void()> job = [answer, p] {
      struct ::stat st {};
      *answer = ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    const bool finished = co_await runOnFileWorker(std::move(job), eachCheck);
    std::optional<bool> out;
    if (finished) out = *answer;
    co_return out;
  };
  StoragePathDiagnosis d;
  d.path = path;
  d.problem = "unanswered";
  const std::optional<bool> here = co_await isDirectory(path);
  // A yes and a timeout both return "unanswered"; only a no goes on to the search. A stat that
  // fails for any cause, or finds a plain file, is a no.
  if (here != std::optional<bool>(false)) co_return d;
  std::string dir = path;
  while (true) {
    const auto slash = dir.find_last_of('/');
    // "/mnt/a/b" goes to "/mnt/a", "/mnt", then "/". The root is its own parent, which ends the
    // loop.
    std::string parent = slash == std::string::npos || slash == 0 ? std::string("/") : dir.substr(0, slash);
    if (parent == dir) break;
    dir = parent;
    const std::optional<bool> there = co_await isDirectory(dir);
    // A folder that does not answer also stops the walk, so `nearest` may be one that timed out
    // and not one known to exist.
    if (there != std::optional<bool>(false)) break;
  }
  d.problem = "missing";
  d.nearest = dir;
  co_return d;
}

}  // namespace kep
