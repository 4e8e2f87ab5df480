#pragma once

// The hub's lasting identity: its id, RSA key and self-signed certificate in the state directory's keys folder.
// Phones pin the certificate by its SHA-256 fingerprint, the HTTPS server presents it, mDNS advertises both.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kep {

struct HubIdentity {
  std::string hubId;
  std::string certificatePem;
  std::string keyPem;       // secret: never log it
  std::string fingerprint;  // SHA-256 of the certificate's DER, "ab:cd:..."
  std::filesystem::path certificatePath;
  std::filesystem::path keyPath;

  // "ab:cd:ef:01...89:ab:cd:ef": the first and last four groups.
  std::string shortFingerprint() const;

  using Log = std::function<void(std::string_view line)>;

  // Reads the identity from `keysDir`, or creates it there on the first run, when the certificate was made under
  // an older profile, or when a file is missing or damaged (keeping the hub id whenever it can be read).
  // File-system failures throw std::system_error. Lines go to `log` (the core log when empty).
  static HubIdentity loadOrCreate(const std::filesystem::path& keysDir, const std::vector<std::string>& hostNames,
                                  const Log& log = {});
};

inline HubIdentity loadOrCreateIdentity(const std::filesystem::path& keysDir,
                                        const std::vector<std::string>& hostNames = {}) {
  return HubIdentity::loadOrCreate(keysDir, hostNames);
}

// The certificate's DNS names: "nvhub", "localhost", then the host names trimmed, without IP literals or repeats.
std::vector<std::string> certificateNames(const std::vector<std::string>& hostNames);

// The fingerprint of a PEM certificate; throws std::runtime_error when it does not parse.
std::string certificateFingerprint(std::string_view certificatePem);

std::string shortFingerprint(std::string_view fingerprint);

}  // namespace kep
