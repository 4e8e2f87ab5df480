/*
 * Builds a backup of a hub's state folder and writes it as one compressed tar file.
 * HubBackup::plan copies the database into a snapshot, hashes that and the key and share files,
 * and returns a BackupPlan with the manifest and one source per archive member. writeBackupFile
 * then pulls the plan's stream into a ".part" file and renames it. The files are opened as the
 * stream is read, so the plan, whose destructor deletes the snapshot, must outlive the stream.
 */
#include "backup/hub_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include <openssl/evp.h>

#include "identity/hub_identity.h"
#include "state/hub_database.h"
#include "state/sqlite.h"

namespace kep {

namespace fs = std::filesystem;

namespace {

std::string readTrimmed(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The file is opened when the returned function is called, not when the plan is made, so a plan
// holds no open files. The stream sits in a shared_ptr because the reader must be copyable and an
// ifstream is not. At the end of the file the reader returns 0.
std::function<ChunkReader()> fileOpener(fs::path file) {
  return [file = std::move(file)]() -> ChunkReader {
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    if (!*in) throw std::runtime_error("cannot read " + file.string() + " while archiving it");
    return [in](char* into, std::size_t n) -> std::size_t {
      in->read(into, static_cast<std::streamsize>(n));
      return static_cast<std::size_t>(in->gcount());
    };
  };
}

// A query that SQLite rejects, for example because the table does not exist, counts as 0 and does
// not stop the backup.
std::int64_t countOrZero(sqlite3* db, const char* sql) {
  try {
    Statement st(db, sql);
    return st.step() ? st.integer(0).value_or(0) : 0;
  } catch (const SqliteError&) {
    return 0;
  }
}

// sqlite3_open_v2 can hand out a handle even when it fails, so the destructor closes whatever was
// set, also after a throw.
struct Connection {
  sqlite3* db = nullptr;
  ~Connection() {
    if (db) sqlite3_close_v2(db);
  }
};

}  // namespace

// what() carries the code in front, message_ the bare text. The base is initialised first, so
// moving from `message` afterwards is in order.
BackupFailed::BackupFailed(std::string message)
    : std::runtime_error("NV-KEP-019: " + message), message_(std::move(message)) {}

BackupPlan::BackupPlan(BackupManifest manifest, std::vector<TarSource> sources, fs::path snapshot)
    : manifest_(std::move(manifest)), sources_(std::move(sources)), snapshot_(std::move(snapshot)) {}

// A moved-from path need not be empty. The exchange clears it, so that the source's destructor
// does not delete the snapshot the new plan now owns.
BackupPlan::BackupPlan(BackupPlan&& o) noexcept
    : manifest_(std::move(o.manifest_)), sources_(std::move(o.sources_)), snapshot_(std::exchange(o.snapshot_, {})) {}

BackupPlan::~BackupPlan() { dispose(); }

// The archive takes whole seconds; floor rounds down, so 12:00:00.750 becomes 12:00:00.
GzipTarStream BackupPlan::stream() const {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(manifest_.createdAt).time_since_epoch().count();
  return GzipTarStream(TarStream(sources_, seconds));
}

// May be called again: the cleared path makes the next call return at once. The error code keeps
// remove from throwing out of a noexcept function.
void BackupPlan::dispose() noexcept {
  if (snapshot_.empty()) return;
  std::error_code ec;
  fs::remove(snapshot_, ec);
  snapshot_.clear();
}

// Copies the live database, closes it, and then reads the summary from the copy, so that the
// counts describe what is archived and not later changes.
BackupSummary snapshotDatabase(const fs::path& database, const fs::path& snapshot) {
  useSystemSqlite();
  {
    Connection live;
    // Without SQLITE_OPEN_CREATE a missing database is an error instead of a new empty file.
    const int rc = sqlite3_open_v2(database.c_str(), &live.db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) throwSqlite(live.db, rc, "opening the database for a snapshot");
    // Waits up to 5 seconds for another connection's lock instead of failing at once.
    sqlite3_busy_timeout(live.db, 5000);
    // SQLite writes one consistent file even while the hub has the database open. The target must
    // be absent or empty, which is why plan() puts the time in its name.
    Statement st(live.db, "VACUUM INTO ?");
    st.bind(1, snapshot.string());
    st.run();
  }
  Connection snap;
  const int rc = sqlite3_open_v2(snapshot.c_str(), &snap.db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) throwSqlite(snap.db, rc, "opening the snapshot");
  BackupSummary s;
  {
    Statement st(snap.db, "PRAGMA user_version");
    s.schemaVersion = st.step() ? st.integer(0).value_or(0) : 0;
  }
  s.devices = countOrZero(snap.db, "SELECT count(*) FROM devices WHERE revoked = 0");
  s.cameras = countOrZero(snap.db, "SELECT count(*) FROM cameras");
  return s;
}

BackupEntry backupEntryFor(const std::string& name, const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("cannot read", file, std::error_code(errno ? errno : EIO, std::generic_category()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(64 * 1024);
  // The last read comes up short and ends the loop, but its bytes still count: a file of 100 KiB
  // is hashed as 64 KiB and then 36 KiB.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xAF gives "a" and then "f", so the 32 bytes of a SHA-256 become
    // 64 characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  const auto bytes = static_cast<std::int64_t>(fs::file_size(file));  // after hashing, as the archive checks it
  return BackupEntry{name, bytes, hex};
}

// Bare names in no particular order; plan() sorts them. A folder that does not exist gives an
// empty list.
std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".part") == 0) continue;
    if (fs::is_regular_file(e.path(), ec)) out.push_back(name);  // follows links; a broken one is no file
  }
  return out;
}

// Hub "ab12" at 2024-05-06T07:08:09.123Z gives "nvhub-backup-ab12-20240506-070809.tar.gz"; the
// milliseconds are dropped.
std::string hubBackupFileName(std::string_view hubId, UtcTime createdAt) {
  const std::string t = formatDbTime(createdAt);  // YYYY-MM-DDTHH:MM:SS.mmmZ
  return "nvhub-backup-" + std::string(hubId) + "-" + t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "-" +
         t.substr(11, 2) + t.substr(14, 2) + t.substr(17, 2) + ".tar.gz";
}

std::string machineHostName() {
  char name[256] = {};
  // The last byte stays zero, because gethostname need not terminate a name it has cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Everything that can refuse the backup by name is checked before the snapshot is made. createdAt
// is taken once and serves the manifest, the snapshot's name, the archive times and the default
// file name.
BackupPlan HubBackup::plan() const {
  const fs::path idFile = stateDir / "keys" / "hub_id";
  const fs::path db = stateDir / std::string(HubDatabase::kFileName);
  if (!fs::exists(idFile) || !fs::exists(db))
    throw BackupFailed("there is no hub in " + stateDir.string() +
                       ": it has no keys/hub_id or no nvhub.db. A hub that has never started has nothing to back up "
                       "yet.");
  BackupManifest m;
  m.hubId = readTrimmed(idFile);
  const fs::path cert = stateDir / "keys" / "hub.crt";
  // Without a certificate the fingerprint stays empty and the backup goes on.
  if (fs::exists(cert)) {
    std::ifstream in(cert, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    m.fingerprint = certificateFingerprint(pem);
  }
  std::vector<std::string> names;
  for (const auto& n : filesIn(stateDir / "keys")) names.push_back("keys/" + n);
  for (const auto& n : filesIn(stateDir / "shares"))
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".cred") == 0) names.push_back("shares/" + n);
  std::sort(names.begin(), names.end());
  // A file in keys/ with a name outside the rules stops the whole backup rather than being left
  // out silently. In shares/, files without the ".cred" ending were already passed over above.
  for (const auto& n : names)
    if (!BackupPaths::allowed(n)) throw BackupFailed(n + " is not a file a backup may carry");

  m.createdAt = now();
  m.hubVersion = hubVersion;
  m.hostname = hostname;
  const fs::path snapshot = stateDir / ("nvhub.db.backup-" + std::to_string(m.createdAt.time_since_epoch().count()));
  BackupSummary summary;
  try {
    summary = snapshotDatabase(db, snapshot);
  } catch (const SqliteError& e) {
    std::error_code ec;
    fs::remove(snapshot, ec);  // also what SQLite left of a partial snapshot
    throw BackupFailed(std::string("could not snapshot the database: ") + e.what());
  }
  // Until the plan owns the snapshot, a failure deletes it on the way out.
  struct Guard {
    fs::path path;
    bool handedOver = false;
    ~Guard() {
      std::error_code ec;
      if (!handedOver) fs::remove(path, ec);
    }
  } guard{snapshot};
  m.schemaVersion = summary.schemaVersion;
  m.devices = summary.devices;
  m.cameras = summary.cameras;
  for (const auto& n : names) m.entries.push_back(backupEntryFor(n, stateDir / n));
  // Hashed from the snapshot but listed as "nvhub.db", the name it has in the archive. It follows
  // the sorted key and share files.
  m.entries.push_back(backupEntryFor("nvhub.db", snapshot));

  // Shared with the reader below, which runs after this function has returned.
  auto manifestBytes = std::make_shared<const std::string>(m.encode());
  std::vector<TarSource> sources;
  sources.push_back(TarSource{"manifest.json", manifestBytes->size(), [manifestBytes]() -> ChunkReader {
                                auto done = std::make_shared<bool>(false);
                                return [manifestBytes, done](char* into, std::size_t n) -> std::size_t {
                                  if (*done) return 0;
                                  const std::size_t k = std::min(n, manifestBytes->size());
                                  std::memcpy(into, manifestBytes->data(), k);
                                  // The manifest is far below one chunk; one call carries it.
                                  *done = true;
                                  return k;
                                };
                              }});
  for (const auto& e : m.entries) {
    // The database is read from the snapshot, never from the live file, so that size and hash
    // agree with the manifest.
    const fs::path file = e.path == "nvhub.db" ? snapshot : stateDir / e.path;
    sources.push_back(TarSource{e.path, static_cast<std::uint64_t>(e.bytes), fileOpener(file)});
  }
  // From here the plan's destructor deletes the snapshot instead of the guard.
  guard.handedOver = true;
  return BackupPlan(std::move(m), std::move(sources), snapshot);
}

// The bytes go to a ".part" file beside the target, and the rename comes last, so the final name
// does not show a half-written archive.
fs::path writeBackupFile(const HubBackup& backup, const fs::path& destination) {
  BackupPlan plan = backup.plan();
  std::error_code ec;
  fs::path target = destination;
  // A folder, existing or named with a final slash, gets the file under the backup's own name.
  const std::string text = destination.string();
  // If /mnt/b does not exist, "/mnt/b/" means a folder to create, while "/mnt/b" means a file
  // called b.
  if (fs::is_directory(destination, ec) || (!text.empty() && text.back() == '/'))
    target = destination / hubBackupFileName(plan.manifest().hubId, plan.manifest().createdAt);
  const fs::path part = target.string() + ".part";
  auto cannot = [&](int err) { return BackupFailed("cannot write " + target.string() + ": " + std::strerror(err)); };
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw cannot(ec.value());
  }
  // Owner-only from the first byte: created 0600, and made so again in case an old .part was looser.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // With O_NOFOLLOW the open also fails when the ".part" name is a symbolic link, instead of
  // writing through it.
  if (fd < 0) throw cannot(errno);
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw cannot(err);
  }
  try {
    GzipTarStream stream = plan.stream();
    while (auto chunk = stream.next()) {
      std::size_t off = 0;
      // write may take less than it was given: of 1000 bytes it may take 600, and the next round
      // sends the other 400. An interrupted call has written nothing and is repeated.
      while (off < chunk->size()) {
        const ssize_t n = ::write(fd, chunk->data() + off, chunk->size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
          throw fs::filesystem_error("writing the backup", part, std::error_code(errno, std::generic_category()));
        off += static_cast<std::size_t>(n);
      }
    }
    // Forces the data to disk before the rename, so that a power cut cannot leave the final name
    // on contents never stored.
    if (::fsync(fd) != 0)
      throw fs::filesystem_error("writing the backup", part, std::error_code(errno, std::generic_category()));
  } catch (...) {
    ::close(fd);
    throw;
  }
  // A delayed write error can surface here. The call stands outside the try block, whose handler
  // would otherwise close the descriptor twice.
  if (::close(fd) != 0)
    throw fs::filesystem_error("writing the backup", part, std::error_code(errno, std::generic_category()));
  fs::rename(part, target);
  if (::chmod(target.c_str(), 0600) != 0)
    throw fs::filesystem_error("restricting the backup", target, std::error_code(errno, std::generic_category()));
  // The resolved path, which backupCommand reads back. The plan goes out of scope here and removes
  // the snapshot.
  return target;
}

}  // namespace kep
