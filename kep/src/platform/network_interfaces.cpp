/*
 * Gathers the machine's IPv4 addresses by two separate routes. hubInterfaces runs the platform's
 * own tool and hands its text to the matching parser, which yields names, addresses and prefix
 * lengths. lanAddressesNow asks getifaddrs instead and passes address and interface pairs through
 * rankAddress and orderLanAddresses, so the likeliest LAN address comes first. The parsers skip an
 * entry they cannot read and go on with the next one. Nothing is cached, so a new call sees the
 * addresses of that moment.
 */
#include "platform/network_interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "nv_core/logging.h"

namespace kep {
namespace {

// Empty parts are kept: "10..1" gives three parts and an empty text gives one empty part. The
// count of four that callers test therefore also notices a doubled or trailing dot.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The bound of nine digits keeps the later std::atoi within an int; ten digits could overflow it.
bool allDigits(std::string_view s) {
  return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isDottedQuad(std::string_view s) {
  auto parts = split(s, '.');
  return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](auto& p) { return allDigits(p); });
}

// The next run of non-blank characters, and the rest after it.
std::string_view word(std::string_view& s) {
  // The caller's view is shortened past the word, so successive calls walk along a line. At the
  // end of the line the result is empty. Both views point into the caller's text, which must
  // outlive them.
  std::size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  std::size_t e = b;
  while (e < s.size() && s[e] != ' ' && s[e] != '\t') ++e;
  auto w = s.substr(b, e - b);
  s.remove_prefix(e);
  return w;
}

bool startsWithAny(const std::string& name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](auto p) { return name.starts_with(p); });
}

}  // namespace

std::string HubInterface::cidr() const {
  auto parts = split(address, '.');
  if (parts.size() != 4) return address + "/" + std::to_string(prefix);
  std::uint32_t a = 0;
  for (auto& p : parts) a = (a << 8) | static_cast<std::uint32_t>(std::atoi(p.c_str()) & 0xff);
  // The two ends are handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24
  // leaves 8 host bits: 1 << 8 is 256, less 1 is 0xff, inverted 0xffffff00.
  std::uint32_t mask = prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
  a &= mask;
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255) + "/" + std::to_string(prefix);
}

// Usable addresses without the network and broadcast ones: prefix 24 gives 256 - 2 = 254. Prefixes
// 31 and above give 0, and a negative prefix counts as 0. The 64-bit shift holds 2^32 for prefix
// 0.
long long HubInterface::hosts() const {
  if (prefix >= 31) return 0;
  return (1LL << (32 - std::max(prefix, 0))) - 2;
}

nlohmann::ordered_json HubInterface::toJson() const {
  nlohmann::ordered_json j;
  j["name"] = name;
  j["address"] = address;
  j["cidr"] = cidr();
  j["prefix"] = prefix;
  j["hosts"] = hosts();
  return j;
}

std::string_view toString(AddressRank r) noexcept {
  switch (r) {
    case AddressRank::lan: return "AddressRank.lan";
    case AddressRank::other: return "AddressRank.other";
    case AddressRank::vpn: return "AddressRank.vpn";
    case AddressRank::virtual_: return "AddressRank.virtual";
    case AddressRank::linkLocal: return "AddressRank.linkLocal";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "AddressRank.other";
}

AddressRank rankAddress(const std::string& address, const std::string& interfaceName) {
  std::string name = interfaceName;
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<int> parts;
  // A part that is not a number becomes -1, which matches none of the ranges below, where 0 could
  // pass for a real part.
  for (auto& p : split(address, '.')) parts.push_back(allDigits(p) ? std::atoi(p.c_str()) : -1);
  if (parts.size() == 4 && parts[0] == 169 && parts[1] == 254) return AddressRank::linkLocal;
  if (startsWithAny(name, {"docker", "br-", "veth", "virbr", "lxcbr", "lxdbr", "cni", "flannel", "cali", "podman",
                           "vnet", "vboxnet", "vmnet", "kube", "weave"}))
    return AddressRank::virtual_;
  if (startsWithAny(name, {"tun", "tap", "wg", "tailscale", "zt", "utun", "ppp", "ipsec"})) return AddressRank::vpn;
  if (parts.size() != 4) return AddressRank::other;
  if (parts[0] == 10 || (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) || (parts[0] == 192 && parts[1] == 168))
    return AddressRank::lan;
  return AddressRank::other;
}

std::vector<HubInterface> parseIpAddrOneLine(const std::string& output) {
  std::vector<HubInterface> out;
  for (auto& raw : split(output, '\n')) {
    std::string_view line = trimSpace(raw);
    auto index = word(line);
    if (index.size() < 2 || index.back() != ':' || !allDigits(index.substr(0, index.size() - 1))) continue;
    auto name = word(line);
    if (name.empty() || word(line) != "inet") continue;
    auto addr = word(line);
    auto slash = addr.find('/');
    if (slash == std::string_view::npos) continue;
    auto ip = addr.substr(0, slash), len = addr.substr(slash + 1);
    if (!isDottedQuad(ip) || !allDigits(len)) continue;
    if (ip.starts_with("127.")) continue;
    int prefix = std::atoi(std::string(len).c_str());
    // allDigits lets through up to nine digits, so the range is checked here.
    if (prefix > 32) continue;
    out.push_back({std::string(name), std::string(ip), prefix});
  }
  return out;
}

// An interface spans several lines here: a heading such as "en0: flags=..." sets the current name,
// and the indented lines below it belong to that name. Address lines before the first heading are
// dropped.
std::vector<HubInterface> parseIfconfig(const std::string& output) {
  std::vector<HubInterface> out;
  std::optional<std::string> current;
  for (auto& line : split(output, '\n')) {
    std::size_t n = 0;
    while (n < line.size() && std::isalnum(static_cast<unsigned char>(line[n]))) ++n;
    if (n > 0 && n + 1 < line.size() && line[n] == ':' && std::isspace(static_cast<unsigned char>(line[n + 1]))) {
      current = line.substr(0, n);
      continue;
    }
    // The blank after "inet" keeps "inet6" lines out.
    auto at = line.find("inet ");
    if (at == std::string::npos || !current) continue;
    std::string_view rest = std::string_view(line).substr(at + 5);
    auto ip = word(rest);
    if (!isDottedQuad(ip)) continue;
    auto nm = rest.find(" netmask 0x");
    if (nm == std::string_view::npos) continue;
    // The searched text is 11 characters long, so the mask's eight hex digits start at nm + 11,
    // and a ninth digit at nm + 19 rejects the entry.
    auto hex = rest.substr(nm + 11, 8);
    if (hex.size() != 8 ||
        !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      continue;
    if (nm + 19 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[nm + 19]))) continue;
    auto mask = static_cast<std::uint32_t>(std::stoul(std::string(hex), nullptr, 16));
    // Counts the leading one bits and stops at the first zero: 0xffffff00 gives 24.
    int prefix = 0;
    while (prefix < 32 && (mask & (0x80000000u >> prefix))) ++prefix;
    if (ip.starts_with("127.")) continue;
    out.push_back({*current, std::string(ip), prefix});
  }
  return out;
}

std::vector<HubInterface> parsePowerShellJson(const std::string& output) {
  std::string text;
  const std::string bom = "\xEF\xBB\xBF";
  // Byte order marks are removed wherever they stand, since the JSON parser would not accept one
  // in the middle of the text.
  for (std::size_t i = 0; i < output.size();) {
    if (output.compare(i, 3, bom) == 0) {
      i += 3;
      continue;
    }
    text += output[i++];
  }
  auto t = trimSpace(text);
  if (t.empty()) return {};
  // With exceptions turned off, malformed text comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(t, nullptr, false);
  if (doc.is_discarded()) return {};
  // ConvertTo-Json writes a lone result as a bare object, not as an array of one.
  if (doc.is_object()) doc = nlohmann::json::array({doc});
  if (!doc.is_array()) return {};
  std::vector<HubInterface> out;
  for (const auto& item : doc) {
    if (!item.is_object()) continue;
    auto text = [&](const char* k) {
      auto it = item.find(k);
      return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::optional<int> prefix;
    if (auto it = item.find("PrefixLength"); it != item.end()) {
      if (it->is_number()) {
        prefix = static_cast<int>(it->get<double>());
      } else if (it->is_string() && allDigits(it->get<std::string>())) {
        prefix = std::atoi(it->get<std::string>().c_str());
      }
    }
    auto ip = text("IPAddress");
    if (ip.empty() || !prefix || !isDottedQuad(ip)) continue;
    // Link-local is dropped here along with loopback; the other two parsers drop loopback only.
    if (ip.starts_with("127.") || ip.starts_with("169.254.")) continue;
    out.push_back({text("InterfaceAlias"), ip, *prefix});
  }
  return out;
}

// Blocks the calling thread until the tool has ended or timed out. Only the printed text counts,
// not the exit code. An empty `run` is replaced by the real process runner; tests can pass their
// own together with a platform.
std::vector<HubInterface> hubInterfaces(std::optional<HostPlatform> platform, SyncRunner run) {
  if (!run) run = [](const std::string& p, const std::vector<std::string>& a) { return runProcessSync(p, a); };
  try {
    switch (platform.value_or(kDetectedPlatform)) {
      case HostPlatform::linux: return parseIpAddrOneLine(run("ip", {"-o", "-4", "addr", "show"}).out);
      case HostPlatform::macos: return parseIfconfig(run("ifconfig", {"-a"}).out);
      case HostPlatform::windows:
        return parsePowerShellJson(run("powershell", {"-NoProfile", "-Command",
                                                      "Get-NetIPAddress -AddressFamily IPv4 | Select-Object "
                                                      "InterfaceAlias,IPAddress,PrefixLength | ConvertTo-Json"})
                                       .out);
    }
  } catch (const ProcessError&) {
  }
  return {};
}

std::map<std::string, int> prefixLengthsByAddress() {
  std::map<std::string, int> out;
  // When two interfaces carry the same address, the later one's prefix stays.
  for (const auto& i : hubInterfaces()) out[i.address] = i.prefix;
  return out;
}

// Ranks sort by the order of the AddressRank enumerators, so moving an enumerator changes which
// address is offered first. Duplicates are removed after the sort, so an address found on two
// interfaces keeps its better place.
std::vector<std::string> orderLanAddresses(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::pair<AddressRank, std::size_t>> ranked;
  for (std::size_t i = 0; i < pairs.size(); ++i) ranked.emplace_back(rankAddress(pairs[i].first, pairs[i].second), i);
  std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& [rank, i] : ranked)
    if (seen.insert(pairs[i].first).second) out.push_back(pairs[i].first);
  return out;
}

std::vector<std::string> lanAddressesNow() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    nv::coreLog(std::string("cannot list this hub own addresses: ") + std::strerror(errno));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before its
    // family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    // Host byte order puts the first part of the address in the top byte, which the shifts below
    // rely on.
    std::uint32_t host = ntohl(in->sin_addr.s_addr);
    if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    pairs.emplace_back(buf, a->ifa_name ? a->ifa_name : "");
  }
  ::freeifaddrs(list);
  return orderLanAddresses(pairs);
}

// Never suspends: the listing runs on the awaiting thread.
boost::asio::awaitable<std::vector<std::string>> lanAddresses() { co_return lanAddressesNow(); }

}  // namespace kep
