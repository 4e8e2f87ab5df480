/*
 * Turns environment variables into one filled HubConfig. The process environment is first copied
 * into a map, and every setting is then read from that map, so a caller can pass a map of its own
 * instead. Small helpers decide what counts as set: some values are taken verbatim, some are
 * trimmed with blank meaning none, numbers fall back to a default, and switches compare exact
 * text. Locating the media engine also looks at the file system, while the path getters and the
 * update key choice work later from the stored fields alone.
 */
#include "config/hub_config.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>

#include "nv_core/text/text.h"

extern char** environ;

namespace kep {
namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) { return nv::text::trim(s); }

// The pointer aims into `env` and is good only while that map entry lives. Null means unset; a
// variable set to nothing gives a pointer to an empty text, and callers treat the two differently.
const std::string* lookup(const Environment& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// Trimmed, or none when unset or blank.
std::optional<std::string> trimmedValue(const Environment& env, std::string_view name) {
  const auto* v = lookup(env, name);
  if (!v) return std::nullopt;
  auto t = trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The switch rules: only the exact text flips the default.
bool exactly(const Environment& env, std::string_view name, std::string_view value) {
  const auto* v = lookup(env, name);
  return v && *v == value;
}

int integerOr(const Environment& env, std::string_view name, int fallback) {
  const auto* v = lookup(env, name);
  return parseInteger(v ? std::string_view(*v) : std::string_view()).value_or(fallback);
}

bool isFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Linux keeps a link to the running program at /proc/self/exe. If it can't be read, the empty
// result makes programFolder answer ".", so the search then looks in the working directory.
std::string ownExecutable() {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

// The folder of a program's path: before the last slash or backslash, "/" when that is the first
// character, "." when there is none.
std::string programFolder(std::string_view exe) {
  auto at = exe.find_last_of("/\\");
  if (at == std::string_view::npos) return ".";
  if (at == 0) return "/";
  return std::string(exe.substr(0, at));
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with or without its closing padding; none on anything else.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  std::size_t pad = 0;
  while (pad < 2 && !text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++pad;
  }
  // Four characters carry three bytes. A last group of two or three still yields one or two bytes,
  // but a single left-over character holds just 6 bits and can't make one.
  if (text.size() % 4 == 1) return std::nullopt;
  // Padding may be absent but not partial: "QQ" and "QQ==" both pass, while "QQ=" counts 3
  // characters and is refused.
  if (pad > 0 && (text.size() + pad) % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast value is masked because acc still holds bits already written out. Bits left at
      // the end are dropped: a 32-byte key is 43 characters without padding, so 258 bits give 256
      // and 2 go unused.
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

Environment processEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splitting at the first "=" keeps later ones in the value: "A=b=c" gives "b=c" for A. Should
    // a name occur twice, emplace keeps the first.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::string_view toString(HubMode) noexcept { return "HubMode.standalone"; }

std::optional<int> parseInteger(std::string_view text) {
  text = trim(text);
  int base = 10;
  bool negative = false;
  // Prefix and sign exclude each other: "-0x10" loses its sign here and then fails on the "x". A
  // bare "0x" is too short for this branch and fails as decimal.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // from_chars accepts a leading minus by itself, so without this check "+-5" and "0x-5" would get
  // through.
  for (char c : text)
    if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
      return std::nullopt;
  // The wider type leaves room to apply the sign before the range test, so "-2147483648" is
  // accepted and "2147483648" is not. Digits too many even for long long are caught through `ec`.
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) value = -value;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

Go2rtcPorts go2rtcPortsFromEnvironment(const Environment& env) {
  Go2rtcPorts ports;
  ports.api = integerOr(env, "NVHUB_GO2RTC_API", ports.api);
  ports.rtsp = integerOr(env, "NVHUB_GO2RTC_RTSP", ports.rtsp);
  ports.srtp = integerOr(env, "NVHUB_GO2RTC_SRTP", ports.srtp);
  ports.webrtc = integerOr(env, "NVHUB_GO2RTC_WEBRTC", ports.webrtc);
  ports.rtspOnLan = !exactly(env, "NVHUB_RTSP_LAN", "0");
  return ports;
}

std::optional<std::string> findGo2rtc(const Environment& env, std::optional<std::string> executablePath) {
  // An empty NVHUB_GO2RTC counts as unset and lets the search go on, whereas a wrong path ends it
  // with none.
  if (const auto* configured = lookup(env, "NVHUB_GO2RTC"); configured && !configured->empty()) {
    if (isFile(*configured)) return *configured;
    return std::nullopt;
  }
  const auto folder = programFolder(executablePath ? *executablePath : ownExecutable());
  const auto names = executableNames(kDetectedPlatform, "go2rtc");
  for (const auto& name : names) {
    auto candidate = folder + "/" + name;
    if (isFile(candidate)) return candidate;
  }
  for (const auto& name : names) {
    auto candidate = "vendor/" + name;
    if (isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<UpdateAuthorityKey> decodeUpdateAuthority(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  auto text = trim(*value);
  if (text.empty()) return std::nullopt;
  auto bytes = decodeBase64(text);
  // The length must match exactly, because the copy below writes into a fixed array of 32 bytes
  // and checks no bounds.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  UpdateAuthorityKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

HubConfig HubConfig::fromEnvironment(std::optional<int> port) { return fromEnvironment(processEnvironment(), port); }

HubConfig HubConfig::fromEnvironment(const Environment& env, std::optional<int> port) {
  HubConfig c;
  // Presence decides, not value, so a port of 0 passed by the caller still wins over NVHUB_PORT.
  c.port = port ? *port : integerOr(env, "NVHUB_PORT", 8443);
  if (const auto* v = lookup(env, "NVHUB_ADDRESS")) c.address = *v;
  if (const auto* v = lookup(env, "NVHUB_STATE_DIR")) {
    c.stateDirectory = *v;
  } else if (const auto* sd = lookup(env, "STATE_DIRECTORY")) {
    c.stateDirectory = *sd;
  }
  c.mode = HubMode::standalone;
  c.go2rtcBinary = findGo2rtc(env);
  c.platform = HostPlatform::linux;
  c.wallRendererBinary = trimmedValue(env, "NVHUB_WALL_RENDERER");
  if (const auto* v = lookup(env, "NVHUB_RECORDINGS")) c.recordings = *v;
  c.updateFeed = trimmedValue(env, "NVHUB_UPDATE_FEED");
  const auto* authority = lookup(env, "NVHUB_UPDATE_AUTHORITY");
  c.updateAuthorityKey = decodeUpdateAuthority(authority ? std::optional<std::string_view>(*authority) : std::nullopt);
  c.updateToken = trimmedValue(env, "NVHUB_UPDATE_TOKEN");
  c.signalUrl = trimmedValue(env, "NVHUB_SIGNAL_URL");
  c.recordOnBootDevice = exactly(env, "NVHUB_RECORD_ON_BOOT_DEVICE", "1");
  c.go2rtcPorts = go2rtcPortsFromEnvironment(env);
  // Switches that are on by default go off only for "0"; NVHUB_TLS=false leaves TLS on.
  c.advertise = !exactly(env, "NVHUB_ADVERTISE", "0");
  c.tls = !exactly(env, "NVHUB_TLS", "0");
  return c;
}

std::string HubConfig::recordingsDirectory() const { return recordings ? *recordings : stateDirectory + "/recordings"; }

std::string HubConfig::wallRendererPath() const {
  return wallRendererBinary ? *wallRendererBinary : "/usr/local/bin/nvwall_render";
}

std::string HubConfig::hostProfilePath() const { return stateDirectory + "/host-profile.json"; }

std::vector<UpdateAuthorityKey> HubConfig::updateAuthorityKeys() const {
  // A configured key replaces the built-in one rather than joining it, so the list has at most one
  // entry. A configured text that did not decode left the field empty, and the built-in key is
  // then tried.
  if (updateAuthorityKey) return {*updateAuthorityKey};
  if (auto built = decodeUpdateAuthority(std::string_view(NV_UPDATE_AUTHORITY))) return {*built};
  return {};
}

}  // namespace kep
