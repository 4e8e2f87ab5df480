/*
 * Keeps one lock end time per host in a process-wide map, measured against a replaceable clock.
 * Locking, asking and clearing all reduce the address or URL to the same lower-case host key
 * first, so port and path make no difference. No timer removes an ended entry: it stays until it
 * is asked about, cleared or reset, or a new lock extends it.
 */
#include "cameras/vendor_lockout.h"

#include <boost/url/parse.hpp>

#include <cctype>

namespace kep {

std::string lockoutHostKey(std::string_view text) {
  std::string candidate(text);
  // Without a scheme, "cam:8000" would parse with "cam" as the scheme and no host, so a throwaway
  // one goes in front.
  if (candidate.find("://") == std::string::npos) candidate = "scheme://" + candidate;
  auto parsed = boost::urls::parse_uri_reference(candidate);
  if (parsed && parsed->has_authority()) {
    std::string host(parsed->encoded_host_address());
    if (!host.empty()) return host;
  }
  return std::string(text);
}

std::string VendorLockout::keyFor(std::string_view address) {
  std::string key = lockoutHostKey(address);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

std::map<std::string, VendorLockout::TimePoint, std::less<>>& VendorLockout::table() {
  static std::map<std::string, TimePoint, std::less<>> until;
  return until;
}

std::function<VendorLockout::TimePoint()>& VendorLockout::clock() {
  static std::function<TimePoint()> fn;
  return fn;
}

VendorLockout::TimePoint VendorLockout::now() {
  auto& fn = clock();
  return fn ? fn() : std::chrono::steady_clock::now();
}

void VendorLockout::setClock(std::function<TimePoint()> fn) { clock() = std::move(fn); }

void VendorLockout::reset() { table().clear(); }

void VendorLockout::lock(std::string_view address, std::optional<std::chrono::milliseconds> duration) {
  const TimePoint end = now() + duration.value_or(kDefaultLock);
  auto [it, inserted] = table().try_emplace(keyFor(address), end);
  // After a 30 s lock at t=0, a 5 s lock at t=10 would end at 15, so 30 stands.
  if (!inserted && end > it->second) it->second = end;
}

std::optional<std::chrono::milliseconds> VendorLockout::remaining(std::string_view address) {
  auto it = table().find(keyFor(address));
  if (it == table().end()) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second - now());
  // The cast truncates, so less than one millisecond left already counts as ended.
  if (left.count() >= 1) return left;
  table().erase(it);
  return std::nullopt;
}

bool VendorLockout::clear(std::string_view address) {
  auto it = table().find(keyFor(address));
  if (it == table().end()) return false;
  const bool running = it->second > now();
  table().erase(it);
  return running;
}

}  // namespace kep
