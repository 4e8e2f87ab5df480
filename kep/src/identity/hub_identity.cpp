/*
 * Loads the hub's stored identity or makes a new one and stores it. loadOrCreate prepares the
 * folder, clears leftovers and reads the four files; it returns the stored set only when the
 * profile is current, the id is not blank, and the certificate and key parse and match. Otherwise
 * generate builds a key and a self-signed certificate in memory, and writeWhole puts the files in
 * place one by one. The parse helpers return null for bad text, so a damaged file leads to
 * replacement, whereas a failed OpenSSL call during generation throws.
 */
#include "identity/hub_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "nv_core/logging.h"
#include "nv_core/text/text.h"

namespace kep {
namespace {

namespace fs = std::filesystem;

// Raising this alone replaces no stored certificate: it is only the number written to
// cert_profile, while isProfileCurrent has a threshold of its own.
constexpr int kCurrentProfile = 2;
// Counted from the moment of generation, so 3650 days is about ten years.
constexpr long kValidDays = 3650;

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
// Frees the stack together with the names pushed onto it.
struct GensFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Reports the oldest queued error and drops the rest, so that a later failure is not blamed on a
// stale entry. With an empty queue the message is `what` alone.
[[noreturn]] void opensslFailure(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = "";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error(std::string(what) + (code != 0 ? std::string(": ") + buf : std::string()));
}

// Accepts exactly 1. The signing calls return the signature's length instead (256 bytes for a
// 2048-bit RSA key), so they are tested with `<= 0` and must not go through here.
void check(int ok, std::string_view what) {
  if (ok != 1) opensslFailure(what);
}

std::string trim(std::string_view s) { return std::string(nv::text::trim(s)); }

// A file that cannot be opened gives nullopt, but an empty one gives an empty string, which
// callers must reject themselves: loadOrCreate as a blank id, usable as text that does not parse.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// Gives two digits per byte, high half first: 0xA7 becomes "a7", and 6 bytes make 12 characters.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  check(RAND_bytes(raw.data(), static_cast<int>(raw.size())), "random bytes");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

// Writes a file whole: a temporary file in the same folder, created with `mode` from its first byte, then
// renamed over the old one, so that a reader sees either the old or the new content.
void writeWhole(const fs::path& path, std::string_view content, mode_t mode) {
  // Staying in the same folder keeps the rename within one file system. The name's form, such as
  // ".hub.key.tmp-" and 12 hex digits, must stay in step with removeStaleTemporaries.
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp-" + randomHex(6));
  // O_EXCL refuses a name that already exists, links included, so nothing else is ever opened or
  // overwritten.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmp.string());
  auto fail = [&](const char* what) {
    // Saved first, because close and unlink may change errno.
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), std::string(what) + " " + tmp.string());
  };
  // The umask may have taken bits from the mode given to open: under 077, 0644 starts as 0600.
  // This sets it exactly.
  if (::fchmod(fd, mode) != 0) fail("cannot set the mode of");
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may take only part of the content; the loop goes on from `done`, and an interrupted
    // call is simply repeated.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The content must reach the disk before the rename, or a power cut could leave the final name
  // on a file with missing data.
  if (::fsync(fd) != 0) fail("cannot flush");
  // Does not go through `fail`, which would close the descriptor a second time, when its number
  // may already belong to another thread's file.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot close " + tmp.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot rename " + tmp.string());
  }
}

// Temporary files of writeWhole left behind by a start that was killed between its writes (one may hold a whole
// private key). Only names of our own making are touched; links are removed, never followed.
int removeStaleTemporaries(const fs::path& keysDir, const HubIdentity::Log& log) {
  int removed = 0;
  std::error_code ec;
  // With `ec`, a folder that cannot be opened gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(keysDir, ec)) {
    const std::string name = entry.path().filename().string();
    bool ours = false;
    for (const char* file : {"hub_id", "hub.crt", "hub.key", "cert_profile"}) {
      const std::string prefix = "." + std::string(file) + ".tmp-";
      // The 12 is randomHex(6). ".hub_id.tmp-0123456789ab" matches: a prefix of 12 characters,
      // then 12 lowercase hex digits. A longer name or any other character leaves the file alone.
      if (name.size() == prefix.size() + 12 && name.starts_with(prefix) &&
          name.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos)
        ours = true;
    }
    if (!ours) continue;
    if (::unlink(entry.path().c_str()) == 0) {
      ++removed;
    } else {
      log("identity: could not remove the unfinished file " + entry.path().string() + ": " +
          std::generic_category().message(errno));
    }
  }
  if (removed > 0)
    log("identity: removed " + std::to_string(removed) + " unfinished file(s) of an earlier start that was cut short");
  // Counts only files really removed; loadOrCreate takes a count above zero as the sign of a start
  // that was cut short.
  return removed;
}

// The keys folder and its parents; the folder itself is created owner-only, and made so if it already existed.
void prepareKeysFolder(const fs::path& keysDir, const HubIdentity::Log& log) {
  if (keysDir.has_parent_path()) fs::create_directories(keysDir.parent_path());
  if (::mkdir(keysDir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + keysDir.string());
  }
  // mkdir reports EEXIST for a plain file too, so the kind is tested here. A link to a directory
  // passes, since is_directory follows links.
  if (!fs::is_directory(keysDir)) {
    throw std::system_error(std::make_error_code(std::errc::not_a_directory), keysDir.string());
  }
  if (::chmod(keysDir.c_str(), 0700) != 0) {
    log("identity: could not make " + keysDir.string() + " owner-only: " + std::generic_category().message(errno));
  }
}

// Makes a random (version 4) UUID in lowercase: 122 random bits and 6 fixed ones.
std::string newHubId() {
  unsigned char b[16];
  check(RAND_bytes(b, sizeof b), "random bytes");
  // The high half of byte 6 becomes the version, so 0xB7 turns into 0x47; the top two bits of byte
  // 8 become the variant 10, so 0x12 turns into 0x92.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int k = 0; k < 16; ++k) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    out += hex[b[k] >> 4];
    out += hex[b[k] & 0xF];
  }
  return out;
}

// Copies the text out, since `data` points into the BIO's own memory, which goes away with it, and
// is not null-terminated.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Reads the first certificate in the text, or returns null. The error queue is cleared so that an
// expected parse failure does not surface in a later message.
Cert parseCertificate(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) opensslFailure("memory");
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return cert;
}

// Null when the key does not parse. With no callback, OpenSSL takes the non-null last argument as
// the passphrase, so an encrypted key fails here instead of stopping the start at a terminal
// prompt.
Pkey parseKey(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) opensslFailure("memory");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")));
  ERR_clear_error();
  return key;
}

// A random positive serial of 127 bits with its top bit set, so it is never small (and never 1).
void setRandomSerial(X509* cert) {
  unsigned char raw[16];
  check(RAND_bytes(raw, sizeof raw), "random bytes");
  // Puts the first byte between 0x40 and 0x7F: 0x00 becomes 0x40 and 0xFF becomes 0x7F. A set sign
  // bit would need an extra leading byte in the encoding.
  raw[0] = static_cast<unsigned char>((raw[0] & 0x7F) | 0x40);
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(raw, sizeof raw, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) opensslFailure("certificate serial");
}

struct Generated {
  std::string certificatePem;
  std::string keyPem;
};

// Works in memory only and writes no file, so a throw from here leaves the stored identity as it
// was.
Generated generate(const std::vector<std::string>& hostNames) {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (!key) opensslFailure("RSA key generation");

  // Only the first host name is considered: {"", "box"} keeps the default, although "box" still
  // gets into the DNS names below.
  std::string commonName = "nvhub";
  if (!hostNames.empty() && !trim(hostNames.front()).empty()) commonName = trim(hostNames.front());
  std::unique_ptr<X509_NAME, NameFree> subject(X509_NAME_new());
  if (!subject) opensslFailure("memory");
  auto addEntry = [&](const char* field, const std::string& value) {
    check(X509_NAME_add_entry_by_txt(subject.get(), field, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0),
          "certificate subject");
  };
  addEntry("CN", commonName);
  addEntry("O", "Norvalight Hub");

  // The request for the same subject, signed with the new key; the certificate takes its subject and key.
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req) opensslFailure("memory");
  check(X509_REQ_set_version(req.get(), 0), "certificate request");
  check(X509_REQ_set_subject_name(req.get(), subject.get()), "certificate request");
  check(X509_REQ_set_pubkey(req.get(), key.get()), "certificate request");
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) opensslFailure("certificate request signature");

  Cert cert(X509_new());
  if (!cert) opensslFailure("memory");
  check(X509_set_version(cert.get(), X509_VERSION_3), "certificate version");
  setRandomSerial(cert.get());
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(kValidDays), 0, nullptr)) {
    opensslFailure("certificate validity");
  }
  check(X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(req.get())), "certificate subject");
  // Issuer and subject are the same name, as a self-signed certificate requires.
  check(X509_set_issuer_name(cert.get(), X509_REQ_get_subject_name(req.get())), "certificate issuer");
  Pkey reqKey(X509_REQ_get_pubkey(req.get()));
  if (!reqKey) opensslFailure("certificate request key");
  check(X509_set_pubkey(cert.get(), reqKey.get()), "certificate key");

  std::unique_ptr<GENERAL_NAMES, GensFree> names(sk_GENERAL_NAME_new_null());
  if (!names) opensslFailure("memory");
  for (const std::string& name : certificateNames(hostNames)) {
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (!ia5 || !ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size()))) {
      ASN1_IA5STRING_free(ia5);
      opensslFailure("certificate names");
    }
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (!gen) {
      ASN1_IA5STRING_free(ia5);
      opensslFailure("memory");
    }
    // Ownership moves in steps: `ia5` is freed by hand up to here, then belongs to `gen`, and once
    // pushed `gen` belongs to `names`. Freeing `ia5` after this call would free it twice.
    GENERAL_NAME_set0_value(gen, GEN_DNS, ia5);
    if (!sk_GENERAL_NAME_push(names.get(), gen)) {
      GENERAL_NAME_free(gen);
      opensslFailure("memory");
    }
  }
  // The 0 marks the extension as not critical. X509_add_ext stores a copy, so `san` still has to
  // be freed here.
  std::unique_ptr<X509_EXTENSION, ExtFree> san(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  if (!san) opensslFailure("certificate names");
  check(X509_add_ext(cert.get(), san.get(), -1), "certificate names");
  // Signing comes last because the signature covers the serial, dates, names and extension; any
  // later change would invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) opensslFailure("certificate signature");

  Bio certOut(BIO_new(BIO_s_mem()));
  Bio keyOut(BIO_new(BIO_s_mem()));
  if (!certOut || !keyOut) opensslFailure("memory");
  check(PEM_write_bio_X509(certOut.get(), cert.get()), "certificate PEM");
  // No cipher is given, so the key text is unencrypted and its file mode is what keeps other users
  // out.
  check(PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), "key PEM");
  return {bioText(certOut.get()), bioText(keyOut.get())};
}

// The whole trimmed text must be a number above 1: "2\n" is current, while "1", "2x", an empty
// file, an overflowing number and a missing file (read as "0") are not.
bool isProfileCurrent(const std::optional<std::string>& text) {
  const std::string t = trim(text.value_or("0"));
  long long value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  return ec == std::errc() && end == t.data() + t.size() && !t.empty() && value > 1;
}

// The stored certificate and key, when both parse and belong together.
bool usable(const std::string& certPem, const std::string& keyPem) {
  Cert cert = parseCertificate(certPem);
  Pkey key = parseKey(keyPem);
  // The two files are renamed separately, so an interrupted replacement can leave a new
  // certificate beside an old key. Both parse, and only this comparison finds it.
  const bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

// The two fixed names come first and the rest keep their order: {" box ", "localhost", "2024",
// "box"} gives nvhub, localhost, box. Comparison is case-sensitive, so "Box" and "box" would both
// stay.
std::vector<std::string> certificateNames(const std::vector<std::string>& hostNames) {
  std::vector<std::string> names{"nvhub", "localhost"};
  for (const std::string& raw : hostNames) {
    const std::string name = trim(raw);
    if (name.empty()) continue;
    // Digits and dots alone count as an IPv4 address, which also drops a name like "2024". The
    // colon test below drops IPv6 literals and anything with a port.
    if (std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) continue;
    if (name.find(':') != std::string::npos) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
  }
  return names;
}

// The digest covers the decoded certificate, so line breaks or text around the PEM block do not
// change it. Its 32 bytes give 32 groups, 95 characters.
std::string certificateFingerprint(std::string_view certificatePem) {
  Cert cert = parseCertificate(certificatePem);
  if (!cert) throw std::runtime_error("the hub certificate does not parse");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(X509_digest(cert.get(), EVP_sha256(), digest, &len), "certificate digest");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int k = 0; k < len; ++k) {
    if (k > 0) out += ':';
    out += hex[digest[k] >> 4];
    out += hex[digest[k] & 0xF];
  }
  return out;
}

// Shortens 32 groups to 25 characters. Fewer than 8 groups come back unchanged, since the first
// and last four would overlap.
std::string shortFingerprint(std::string_view fingerprint) {
  std::vector<std::string_view> groups;
  for (std::size_t at = 0;;) {
    const std::size_t colon = fingerprint.find(':', at);
    groups.push_back(fingerprint.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (groups.size() < 8) return std::string(fingerprint);
  auto join = [](auto first, auto last) {
    std::string out;
    for (auto it = first; it != last; ++it) {
      if (!out.empty()) out += ':';
      out.append(*it);
    }
    return out;
  };
  return join(groups.begin(), groups.begin() + 4) + "..." + join(groups.end() - 4, groups.end());
}

// The qualification is needed: inside the member, the plain name finds the member itself, which
// takes no argument.
std::string HubIdentity::shortFingerprint() const { return kep::shortFingerprint(fingerprint); }

HubIdentity HubIdentity::loadOrCreate(const fs::path& keysDir, const std::vector<std::string>& hostNames,
                                      const Log& logArg) {
  // Calling an empty std::function would throw, so the default is put in before the first use.
  const Log log = logArg ? logArg : Log([](std::string_view line) { nv::coreLog(line); });
  prepareKeysFolder(keysDir, log);
  // Must run before this start writes temporaries of its own. The result only affects which
  // message is logged, not whether the identity is replaced.
  const bool cutShort = removeStaleTemporaries(keysDir, log) > 0;

  HubIdentity id;
  id.certificatePath = keysDir / "hub.crt";
  id.keyPath = keysDir / "hub.key";
  const fs::path idPath = keysDir / "hub_id";
  const fs::path profilePath = keysDir / "cert_profile";

  const auto storedId = readFile(idPath);
  const auto storedCert = readFile(id.certificatePath);
  const auto storedKey = readFile(id.keyPath);
  const bool current = isProfileCurrent(readFile(profilePath));
  const std::string trimmedId = storedId ? trim(*storedId) : std::string();

  if (current && !trimmedId.empty() && storedCert && storedKey) {
    if (usable(*storedCert, *storedKey)) {
      id.hubId = trimmedId;
      id.certificatePem = *storedCert;
      id.keyPem = *storedKey;
      id.fingerprint = certificateFingerprint(id.certificatePem);
      // A copy or restore may have widened the key file's mode. Failure is only logged, as the
      // identity itself is still usable.
      if (::chmod(id.keyPath.c_str(), 0600) != 0) {
        log("identity: could not make " + id.keyPath.string() +
            " owner-only: " + std::generic_category().message(errno));
      }
      return id;
    }
    log("identity: the hub certificate or key could not be read and is being replaced, so its fingerprint "
        "changes. Paired devices refuse to connect (NV-KEP-003) until they pair again.");
  } else if (storedCert && storedKey && !cutShort) {
    // A first run cut short also leaves a certificate without its profile; that is no older certificate.
    log("this hub certificate predates the current profile and is being replaced, so its fingerprint changes. "
        "Paired devices with remote access set up learn the new one on their own; others refuse to connect "
        "(NV-KEP-003) until they pair again.");
  }

  // Replacements come through here too, not just first runs. A stored id is kept if it is not
  // blank, but certificate and key are always made anew together.
  log("first run: generating this hub identity and its certificate");
  id.hubId = trimmedId.empty() ? newHubId() : trimmedId;
  Generated made = generate(hostNames);
  id.certificatePem = std::move(made.certificatePem);
  id.keyPem = std::move(made.keyPem);

  // cert_profile goes last: an identity whose writing was cut short is made again at the next start.
  writeWhole(idPath, id.hubId + "\n", 0644);
  // A throw here or below leaves the files already renamed in place. The id was written first, so
  // the next start can keep it.
  writeWhole(id.certificatePath, id.certificatePem, 0644);
  writeWhole(id.keyPath, id.keyPem, 0600);
  writeWhole(profilePath, std::to_string(kCurrentProfile) + "\n", 0644);

  id.fingerprint = certificateFingerprint(id.certificatePem);
  log("hub id " + id.hubId + ", fingerprint " + id.shortFingerprint());
  return id;
}

}  // namespace kep
