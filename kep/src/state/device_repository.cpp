/*
 * Issues, checks, renews and revokes the tokens of paired devices. A token leaves here in plain
 * form once, when issued; the table holds only its hash, and a request's token is hashed the same
 * way to find its row. Lookups and the device count are kept in memory under the database's change
 * mark, while expiry is tested on each lookup. Revoked rows stay in the table and are filtered out
 * by the queries that must not see them.
 */
#include "state/device_repository.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "nv_core/logging.h"
#include "state/hub_database.h"
#include "state/text_util.h"

namespace kep {

using namespace std::chrono;
using state_detail::charCount;
using state_detail::trim;

namespace {

// Makes the times handed out by add and renew equal to what a later read of the row gives.
UtcTime toStoredPrecision(UtcTime t) { return floor<milliseconds>(t); }

std::optional<UtcTime> timeColumn(const Statement& row, std::string_view column, const std::string& id) {
  auto text = row.text(column);
  if (!text) return std::nullopt;
  auto t = parseDbTime(*text);
  // A damaged expiry must not read as "never expires": the read fails instead.
  if (!t) throw std::runtime_error("device " + id + ": " + std::string(column) + " is not a valid time");
  return t;
}

PairedDevice readDevice(const Statement& row) {
  PairedDevice d;
  d.id = row.text("id").value_or("");
  d.name = row.text("name").value_or("");
  // The id is read first because the errors for damaged times name it. Of the time columns only
  // paired_at is required; the others may be null.
  auto paired = timeColumn(row, "paired_at", d.id);
  if (!paired) throw std::runtime_error("device " + d.id + ": paired_at is missing");
  d.pairedAt = *paired;
  d.lastSeenAt = timeColumn(row, "last_seen_at", d.id);
  d.platform = row.text("platform");
  d.revoked = row.integer("revoked").value_or(0) == 1;
  d.expiresAt = timeColumn(row, "expires_at", d.id);
  d.firstPairedAt = timeColumn(row, "first_paired_at", d.id);
  return d;
}

}  // namespace

bool PairedDevice::isBrowser() const { return isBrowserPlatform(platform); }

// The expiry instant itself already counts as expired. A device without an expiry does not expire.
bool PairedDevice::isExpired(UtcTime at) const { return expiresAt && at >= *expiresAt; }

// Expiry minus lifetime is the moment the token was issued, so renewal is due one day after that:
// a token issued on 1 March at noon is due from 2 March at noon. Browsers are left out, as renew
// refuses them.
bool PairedDevice::renewDue(UtcTime at) const {
  return !isBrowser() && expiresAt && at >= *expiresAt - kDeviceTokenLifetime + days{1};
}

nlohmann::ordered_json PairedDevice::toJson() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["role"] = "admin";
  j["pairedAt"] = formatDbTime(pairedAt);
  if (lastSeenAt) j["lastSeenAt"] = formatDbTime(*lastSeenAt);
  if (expiresAt) j["expiresAt"] = formatDbTime(*expiresAt);
  if (platform) j["platform"] = *platform;
  j["revoked"] = revoked;
  return j;
}

// Returns the random bytes as URL-style base64 without padding: 32 bytes give 43 characters and 8
// bytes give 11.
std::string randomToken(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // A failing generator must stop the call, since the buffer would otherwise still hold zeros and
  // give a predictable token.
  if (bytes > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("the secure random generator failed");
  }
  // Four characters for every three bytes begun, plus the terminating zero that EVP_EncodeBlock
  // writes. For 32 bytes that is 45, of which 44 are text.
  std::string b64(4 * ((bytes + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(bytes));
  b64.resize(static_cast<std::size_t>(n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  // Plus and slash have their own meaning in URLs, so they are replaced by the URL alphabet's
  // characters.
  for (char& c : b64) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return b64;
}

namespace {

// OpenSSL 3's one-shot SHA256() looks the algorithm up and makes a context on every call, which cost more than
// the rest of a request's token check: both are made once per thread and used again.
struct Sha256 {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() = default;
  // The struct owns two raw handles, and a copy would free them twice.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  // Each call initialises the context again, which is what lets one context serve many tokens.
  // Returns false if a handle could not be made or a step failed.
  bool digest(std::string_view text, unsigned char (&out)[SHA256_DIGEST_LENGTH]) {
    unsigned int length = 0;
    return md && ctx && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
           EVP_DigestUpdate(ctx, text.data(), text.size()) == 1 && EVP_DigestFinal_ex(ctx, out, &length) == 1 &&
           length == SHA256_DIGEST_LENGTH;
  }
};

void tokenHashInto(std::string_view token, char (&out)[2 * SHA256_DIGEST_LENGTH]) {
  thread_local Sha256 sha;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The one-shot function is slower but gives the same digest, so a lookup still works when the
  // kept context does not.
  if (!sha.digest(token, digest)) SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  // High half first: byte 0xa7 becomes "a7". The result is 64 characters with no terminating zero,
  // so readers must pass the length along.
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 0xf];
  }
}

}  // namespace

std::string tokenHash(std::string_view token) {
  char hash[2 * SHA256_DIGEST_LENGTH];
  tokenHashInto(token, hash);
  return std::string(hash, sizeof hash);
}

bool isBrowserPlatform(const std::optional<std::string>& platform) { return platform && *platform == "web"; }

// A key that is empty after trimming or longer than 128 counts as no key, so the pairing still
// succeeds but replaces no earlier row.
std::optional<std::string> normalizeDeviceKey(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  auto t = trim(*key);
  auto n = charCount(t);
  if (n < 1 || n > 128) return std::nullopt;
  return std::string(t);
}

DeviceRepository::DeviceRepository(HubDatabase& db, Clock now, Monotonic monotonic)
    : db_(db), now_(std::move(now)), monotonic_(std::move(monotonic)) {}

IssuedToken DeviceRepository::add(std::string_view name, UtcTime now, std::optional<std::string> platform,
                                  std::optional<std::string> deviceKey) {
  const UtcTime pairedAt = toStoredPrecision(now);
  IssuedToken issued;
  PairedDevice& d = issued.device;
  d.id = randomToken(8);
  issued.token = randomToken(32);
  d.name = std::string(name);
  d.pairedAt = pairedAt;
  // The platform must be set before the expiry is worked out, because isBrowser reads it to choose
  // the lifetime.
  d.platform = std::move(platform);
  d.expiresAt = pairedAt + (d.isBrowser() ? kBrowserTokenLifetime : kDeviceTokenLifetime);
  d.firstPairedAt = pairedAt;
  const auto key = normalizeDeviceKey(deviceKey);

  const std::string at = formatDbTime(pairedAt);
  db_.run(
      "INSERT INTO devices (id, name, role, platform, token_hash, paired_at, first_paired_at, expires_at, revoked, "
      "device_key) VALUES (?, ?, 'admin', ?, ?, ?, ?, ?, 0, ?)",
      d.id, d.name, d.platform, tokenHash(issued.token), at, at, formatDbTime(*d.expiresAt), key);
  // Pairing again with the same key revokes the earlier rows of that device. The new row is
  // already stored and carries the same key, so the id condition is what keeps it from being
  // revoked too.
  if (key) {
    int replaced =
        db_.run("UPDATE devices SET revoked = 1 WHERE device_key = ? AND id <> ? AND revoked = 0", *key, d.id);
    if (replaced > 0) {
      nv::coreLog("pairing: " + state_detail::printable(d.name) + " replaced " + std::to_string(replaced) +
                  " earlier row(s) of itself");
    }
  }
  return issued;
}

std::optional<PairedDevice> DeviceRepository::byId(std::string_view id) {
  auto st = db_.prepare("SELECT * FROM devices WHERE id = ?");
  st.bindAll(id);
  if (!st.step()) return std::nullopt;
  return readDevice(st);
}

std::optional<PairedDevice> DeviceRepository::byToken(std::string_view token) {
  const PairedDevice* found = findByToken(token);
  if (!found) return std::nullopt;
  return *found;
}

// The pointer refers to an entry of found_, which a later call may clear. Use it at once or copy
// the device, as byToken does.
const PairedDevice* DeviceRepository::findByToken(std::string_view token) {
  // The digest in hex on the stack: every request asks this, and only a miss needs it as a string.
  char hash[2 * SHA256_DIGEST_LENGTH];
  tokenHashInto(token, hash);
  const std::string_view key(hash, sizeof hash);
  // The devices found are kept until the database may have changed (a revocation by this hub or by another
  // process shows at the very next request), and only tokens that were found are kept.
  const ChangeMark mark = db_.changeMark();
  // The mark was taken before any row is read, so a commit in between makes the next call start
  // from an empty cache.
  if (!foundMark_ || !(mark == *foundMark_)) {
    found_.clear();
    foundMark_ = mark;
  }
  auto it = found_.find(key);
  if (it == found_.end()) {
    std::optional<PairedDevice> read;
    {
      // The inner block ends the statement's life before stampLastSeen runs its own update.
      auto st = db_.cached("SELECT * FROM devices WHERE token_hash = ? AND revoked = 0");
      st->bindAll(std::string(key));
      if (!st->step()) return nullptr;
      read = readDevice(*st);
    }
    // A full cache is emptied as a whole; the cost is one more read for each device that comes
    // back.
    if (found_.size() >= kKeptDevices) found_.clear();
    it = found_.emplace(std::string(key), std::move(*read)).first;
  }
  const UtcTime now = now_();
  // Time passes without changing the database, so a kept device must be tested each time: one
  // cached at 11:59 that expires at 12:00 is refused at 12:00.
  if (it->second.isExpired(now)) return nullptr;
  stampLastSeen(it->second, now);
  return &it->second;
}

// Writes at most once per kLastSeenInterval for a device. The interval runs on the monotonic
// clock, so setting the wall clock does not disturb it. The passed device keeps the lastSeenAt it
// was read with.
void DeviceRepository::stampLastSeen(const PairedDevice& device, UtcTime now) {
  const auto at = monotonic_();
  auto it = stamped_.find(device.id);
  if (it != stamped_.end() && at - it->second < kLastSeenInterval) return;
  // A database error here must not fail the request. The stamp is remembered only after a
  // successful write, so the next request tries again, while the log line is held to one per
  // interval.
  try {
    db_.runWithoutWaiting("UPDATE devices SET last_seen_at = ? WHERE id = ?", formatDbTime(now), device.id);
    stamped_.insert_or_assign(device.id, at);
  } catch (const SqliteError& e) {
    if (stampFailureLogged_ && at - *stampFailureLogged_ < kLastSeenInterval) return;
    stampFailureLogged_ = at;
    nv::coreLog("devices: could not record when a device was last seen (" + std::string(e.what()) +
                "); requests go on and the time is written later");
  }
}

// Newest pairing first, which text order gives because stored times have a fixed width. Unlike the
// camera list, one damaged time fails the whole call.
std::vector<PairedDevice> DeviceRepository::list(bool includeRevoked) {
  auto st = db_.prepare(includeRevoked ? "SELECT * FROM devices ORDER BY paired_at DESC"
                                       : "SELECT * FROM devices WHERE revoked = 0 ORDER BY paired_at DESC");
  std::vector<PairedDevice> out;
  while (st.step()) out.push_back(readDevice(st));
  return out;
}

// Counts the rows that are not revoked, expired ones included.
int DeviceRepository::count() {
  auto read = [this] {
    auto st = db_.cached("SELECT COUNT(*) AS n FROM devices WHERE revoked = 0");
    st->step();
    return static_cast<int>(st->integer("n").value_or(0));
  };
  // Inside a transaction nothing is kept: what it wrote may yet be rolled back.
  if (db_.inTransaction()) return read();
  // The mark is taken before the read, so that a commit in between makes the next call read again.
  const ChangeMark mark = db_.changeMark();
  if (countMark_ && mark == *countMark_) return keptCount_;
  keptCount_ = read();
  countMark_ = mark;
  return keptCount_;
}

// Gives the same device a new token and a new expiry. The old token stops working because its hash
// is overwritten.
std::optional<IssuedToken> DeviceRepository::renew(std::string_view id, UtcTime now) {
  auto current = byId(id);
  if (!current || current->revoked || current->isBrowser()) return std::nullopt;
  // The window runs from the first pairing, not from the last renewal, so a device that renews
  // daily still has to pair again once kRenewWindow has passed. Rows without that time use
  // paired_at.
  const UtcTime first = current->firstPairedAt.value_or(current->pairedAt);
  if (now - first > kRenewWindow) return std::nullopt;
  IssuedToken issued;
  issued.token = randomToken(32);
  issued.device = *current;
  issued.device.expiresAt = toStoredPrecision(now) + kDeviceTokenLifetime;
  issued.device.revoked = false;
  issued.device.firstPairedAt = first;
  db_.run("UPDATE devices SET token_hash = ?, expires_at = ? WHERE id = ?", tokenHash(issued.token),
          formatDbTime(*issued.device.expiresAt), issued.device.id);
  return issued;
}

// True only when this call did the revoking; an unknown or already revoked id gives false.
bool DeviceRepository::revoke(std::string_view id) {
  return db_.run("UPDATE devices SET revoked = 1 WHERE id = ? AND revoked = 0", id) > 0;
}

std::optional<PairedDevice> DeviceRepository::rename(std::string_view id, std::string_view name,
                                                     std::optional<std::string> platform) {
  auto trimmed = trim(name);
  if (trimmed.empty()) return std::nullopt;
  // A null platform keeps the stored one. A revoked or unknown device matches no row, and the
  // caller gets an empty result.
  int changed = db_.run("UPDATE devices SET name = ?, platform = COALESCE(?, platform) WHERE id = ? AND revoked = 0",
                        trimmed, platform, id);
  if (changed == 0) return std::nullopt;
  return byId(id);
}

// Shortens browser sessions that would outlast a full lifetime from now and gives one to those
// without an expiry. With a cap of 15 December, an expiry on the 20th moves to the 15th and one on
// the 10th stays. The text comparison relies on the fixed-width form.
int DeviceRepository::capBrowserSessions() {
  const std::string cap = formatDbTime(now_() + kBrowserTokenLifetime);
  return db_.run(
      "UPDATE devices SET expires_at = ? WHERE platform = 'web' AND revoked = 0 AND "
      "(expires_at IS NULL OR expires_at > ?)",
      cap, cap);
}

// The platform "web-network" is not the "web" that isBrowser matches, so these devices need a pass
// of their own. The list is read in full before the updates, and only rows that really changed are
// counted.
int DeviceRepository::signOutNetworkBrowsers() {
  int signedOut = 0;
  for (const auto& device : list())
    if (device.platform == "web-network")
      signedOut += db_.run("UPDATE devices SET revoked = 1 WHERE id = ? AND revoked = 0", device.id);
  return signedOut;
}

}  // namespace kep
