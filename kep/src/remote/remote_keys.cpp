/*
 * Keeps the hub's X25519 key pair on disk as a 32-byte seed and derives from it the pair, the
 * public key text and the relay id. load reads the seed file if there is one, or else draws a
 * random seed, writes it and only then builds the pair; both ways end in fromSeed. Failures are
 * thrown, and a file that cannot be used is not replaced by a new key.
 */
#include "remote/remote_keys.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "nv_core/pair/base64.h"

namespace kep {

namespace {

namespace fs = std::filesystem;

// Checked on reading the file and again in fromSeed, and also the number of random bytes drawn for
// a new key.
constexpr std::size_t kSeedBytes = 32;

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Each missing folder is made 0700 at once, so none is ever readable by others.
void makeOwnerOnlyDirs(const fs::path& dir) {
  if (fs::is_directory(dir)) return;
  // Parents come first: for a/b/c with only a present, b is made and then c. Folders already there
  // keep their mode.
  if (dir.has_parent_path() && dir.parent_path() != dir) makeOwnerOnlyDirs(dir.parent_path());
  // EEXIST passes, since something else may have made the folder after the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("cannot create " + dir.string());
}

// Writes the file 0600 under a temporary name, flushes it to the disk and moves it into place.
void writeOwnerOnly(const fs::path& file, const std::string& text) {
  // In the same folder as the target, so the rename stays within one file system; the process id
  // keeps two processes from sharing a temporary name.
  const fs::path tmp = file.string() + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throwErrno("cannot create " + tmp.string());
  ::fchmod(fd, 0600);  // an older leftover of the same name keeps its mode under O_TRUNC
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal before any byte was written is no failure; the same write is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close and unlink may change errno, so the write's own error is put back before it is
      // thrown.
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = e;
      throwErrno("cannot write " + tmp.string());
    }
    // write may take only part of the text; the next round goes on from the first byte not yet
    // written.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    throwErrno("cannot write " + tmp.string());
  }
  // rename replaces the name in one step, so a reader finds either no file or the complete one.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    throwErrno("cannot move " + tmp.string() + " to " + file.string());
  }
  // Flushing the folder makes the new name itself last through a power cut. If the folder cannot
  // be opened, this is skipped without an error.
  if (const int dfd = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string readSeed(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(file.string() + " cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error(file.string() + " cannot be read");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception&) {
    // The parser's message can quote the text it last read, which here may hold the seed; this
    // error names only the file.
    throw std::runtime_error(file.string() + " is not JSON");
  }
  if (!j.is_object() || !j.contains("seed") || !j["seed"].is_string())
    throw std::runtime_error(file.string() + " has no seed text");
  auto seed = nv::decodeBase64(j["seed"].get<std::string>());
  if (!seed) throw std::runtime_error(file.string() + ": the seed is not base64");
  if (seed->size() != kSeedBytes)
    throw std::runtime_error(file.string() + ": the seed is " + std::to_string(seed->size()) + " bytes, not " +
                             std::to_string(kSeedBytes));
  return *seed;
}

}  // namespace

RemoteKeys RemoteKeys::fromSeed(std::string_view seed) {
  if (seed.size() != kSeedBytes) throw std::invalid_argument("an X25519 seed is 32 bytes");
  // OpenSSL clamps the private scalar as RFC 7748 prescribes.
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!raw) throw std::runtime_error("cannot make the X25519 key pair");
  RemoteKeys keys;
  // Owned from here on, so the throw below frees the key as well.
  keys.key_.reset(raw, KeyFree{});
  unsigned char pub[32];
  // Goes in as the room in `pub` and comes back as the length written.
  std::size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(raw, pub, &len) != 1 || len != sizeof pub)
    throw std::runtime_error("cannot read the X25519 public key");
  keys.publicKeyText_ = nv::encodeBase64(std::string_view(reinterpret_cast<const char*>(pub), len));
  return keys;
}

RemoteKeys RemoteKeys::load(const fs::path& keysDir) {
  makeOwnerOnlyDirs(keysDir);
  const fs::path file = keysDir / "remote.json";
  std::error_code ec;
  // Looks at the link itself, not its target: a dangling link counts as present and fails in
  // readSeed instead of being replaced by a fresh key.
  const auto st = fs::symlink_status(file, ec);
  // A missing file may set `ec` too, and that is the normal first start; other errors stop here,
  // so an unreadable state is not taken for a missing key.
  if (ec && st.type() != fs::file_type::not_found) throw std::system_error(ec, "cannot look at " + file.string());
  if (fs::exists(st)) return fromSeed(readSeed(file));

  std::string seed(kSeedBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(seed.size())) != 1)
    throw std::runtime_error("the secure random generator failed");
  nlohmann::json j = {{"seed", nv::encodeBase64(seed)}};
  // Written before the pair is returned: if this throws, no caller has used a key that the next
  // start would not find.
  writeOwnerOnly(file, j.dump());
  return fromSeed(seed);
}

// Hashes the decoded bytes, not their base64 text. Each of the first 20 digest bytes gives two
// digits, high half first: 0x3f becomes "3f".
std::string relayKeyId(std::string_view publicKeyText) {
  auto bytes = nv::decodeBase64(publicKeyText);
  if (!bytes) throw std::invalid_argument("the public key is not base64");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id = "k";
  for (int i = 0; i < 20; ++i) {
    id += hex[digest[i] >> 4];
    id += hex[digest[i] & 15];
  }
  return id;
}

}  // namespace kep
