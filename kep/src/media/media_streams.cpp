/*
 * Turns the hub's cameras into the media engine's input and keeps the restream account on disk.
 * Each camera stream gets a role and from it a name; its URL is encoded, checked and turned into a
 * source text. go2rtcSources returns these texts as a map, go2rtcYaml writes the same ones into
 * the configuration text, and the two must filter, name and encode alike or a comparison of
 * sources would not match the file. The functions share no state; only the account and file
 * helpers at the end touch the disk.
 */
#include "media/media_streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "nv_core/logging.h"
#include "nv_core/models/camera_names.h"
#include "nv_core/net/url_credentials.h"
#include "nv_core/text/text.h"

namespace kep {
namespace fs = std::filesystem;

namespace {

// ASCII only and tested per byte, so a two-byte UTF-8 letter becomes two dashes in a slug.
bool slugChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// The URL with the characters of its userinfo that the engine would misread ("'", and "!*()" with it)
// percent-encoded; cameras stored before the hub encoded them reach the engine too.
std::string engineUrl(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme + 3;
  // Without a path, query or fragment find_first_of gives npos, which min cuts to the length. The
  // search for "@" stops here, so one in a path is not taken for the end of the userinfo.
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(0, authorityEnd).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(url.substr(0, start));
  for (char c : url.substr(start, at - start)) {
    // "%" is not in this set, so a URL that is already encoded passes through unchanged and
    // encoding twice does no harm.
    if (std::string_view("'!*()").find(c) == std::string_view::npos) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 15]);
  }
  out += url.substr(at);
  return out;
}

// A UDP stream is read through ffmpeg, which copies video and audio without encoding them again.
// The parameters are set off by "#", one reason unusableSourceReason refuses a URL that holds one.
std::string sourceText(const MediaStream& s, const std::string& url) {
  if (s.transport == nv::StreamTransport::udp) return "ffmpeg:" + url + "#input=rtsp/udp#video=copy#audio=copy";
  return url;
}

std::string trimmed(std::string_view s) { return std::string(nv::text::trim(s)); }

std::string newPassword() {
  unsigned char bytes[18];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no secure random bytes for the restream account");
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Every 3 bytes form a 24-bit number, read as four 6-bit indexes from the top: 00 10 83 (hex)
  // gives 0, 1, 2, 3 and so "ABCD". The alphabet has no ":", which loadRestreamCredentials needs
  // to split the stored line.
  for (std::size_t i = 0; i < sizeof bytes; i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  return out;  // 18 bytes are 24 characters of base64url, without padding and without "/", "+" or "@"
}

}  // namespace

void appendUriComponent(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The unsigned type matters: as a negative char, a byte from 0x80 up would index before the
  // start of the table.
  for (unsigned char c : text) {
    if (kUriUnreserved[c]) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string uriComponent(std::string_view text) {
  std::string out;
  appendUriComponent(out, text);
  return out;
}

std::string_view roleName(StreamRole role) noexcept {
  switch (role) {
    case StreamRole::main: return "main";
    case StreamRole::sub: return "sub";
    case StreamRole::extra: return "extra";
  }
  return "main";
}

// Picks the last stream with the same source token as the first, or the last stream of all when
// the first has no token or shares it with none. Tokens A, A, B give 1; A, B, C give 2. A result
// of 0 means there is no separate sub stream.
std::size_t subStreamIndex(const std::vector<nv::CameraStream>& streams) {
  if (streams.empty()) return 0;
  if (const auto& token = streams.front().sourceToken) {
    for (std::size_t i = streams.size() - 1; i >= 1; --i)
      if (streams[i].sourceToken == token) return i;
  }
  return streams.size() - 1;
}

std::vector<MediaStream> cameraMediaStreams(const nv::Camera& camera) {
  std::vector<MediaStream> out;
  if (camera.streams.empty()) return out;
  const std::size_t sub = subStreamIndex(camera.streams);
  for (std::size_t i = 0; i < camera.streams.size(); ++i) {
    MediaStream m;
    m.cameraId = camera.id();
    // Tested before the sub index, so a camera with a single stream, whose sub index is also 0,
    // gets a main stream and no sub.
    if (i == 0) {
      m.role = StreamRole::main;
    } else if (i == sub) {
      m.role = StreamRole::sub;
    } else {
      m.role = StreamRole::extra;
      // The position counted from 1, not a count of extras: with tokens A, B, A, B the roles are
      // main, extra 2, sub, extra 4, and the names end in "_s2" and "_s4".
      m.number = static_cast<int>(i + 1);
    }
    m.label = camera.streams[i].name;
    m.url = camera.streams[i].url;
    m.transport = camera.transport;
    out.push_back(std::move(m));
  }
  return out;
}

// Keeps the order of the cameras, which decides who wins when two streams come out with one name.
std::vector<MediaStream> mediaStreamsOf(const std::vector<nv::Camera>& cameras) {
  std::vector<MediaStream> out;
  for (const auto& camera : cameras) {
    auto streams = cameraMediaStreams(camera);
    out.insert(out.end(), streams.begin(), streams.end());
  }
  return out;
}

std::string streamSlug(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (!slugChar(c)) c = '-';
  const auto first = s.find_first_not_of('-');
  const auto last = s.find_last_not_of('-');
  // Text that is empty or held nothing but replaced characters and dashes leaves no first position
  // and becomes "camera"; "/cam 1/" becomes "cam-1".
  const std::string plain = first == std::string::npos ? "camera" : s.substr(first, last - first + 1);
  // The replacements alone would give two ids one stream, and a camera's own id has no length limit.
  return nv::boundedIdName(text, plain, nv::IdNameKind::stream);
}

std::string mediaStreamName(const MediaStream& stream) {
  const std::string slug = streamSlug(stream.cameraId);
  if (stream.role == StreamRole::extra) return slug + "_s" + std::to_string(stream.number.value_or(0));
  return slug + "_" + std::string(roleName(stream.role));
}

// Both parts of the account are percent-encoded, since a raw ":" or "@" in them would shift where
// the host begins.
std::string loopbackRestreamUrl(const MediaStream& stream, const RestreamCredentials& credentials, int rtspPort) {
  return "rtsp://" + uriComponent(credentials.username) + ":" + uriComponent(credentials.password) +
         "@127.0.0.1:" + std::to_string(rtspPort) + "/" + mediaStreamName(stream);
}

// Returns none for a usable URL. Callers pass the result of engineUrl, so a "'" in the userinfo
// has already become "%27" and only one elsewhere is refused. The reason is logged and leaves out
// the URL, which may carry a password.
std::optional<std::string> unusableSourceReason(std::string_view url) {
  const auto scheme = nv::urlScheme(url);
  if (!scheme || (*scheme != "rtsp" && *scheme != "rtsps"))
    return "its URL has scheme \"" + scheme.value_or("none") + "\", not rtsp or rtsps";
  for (unsigned char c : url) {
    if (c == '#' || c == '"' || c == '\'' || c == ' ' || c < 0x20 || c == 0x7f)
      return "its URL holds \"#\", a blank, a quote or a control character, which the engine would misread";
  }
  // C1 controls in UTF-8 (U+0080 to U+009F) and the other Unicode blanks the engine might split at.
  for (std::size_t i = 0; i + 1 < url.size(); ++i) {
    const auto a = static_cast<unsigned char>(url[i]), b = static_cast<unsigned char>(url[i + 1]);
    if ((a == 0xC2 && (b <= 0x9F || b == 0xA0)))
      return "its URL holds \"#\", a blank, a quote or a control character, which the engine would misread";
  }
  return std::nullopt;
}

EngineSources go2rtcSources(const std::vector<MediaStream>& streams) {
  EngineSources out;
  // The first stream of a name keeps it, as in the configuration file.
  for (const auto& s : streams) {
    const std::string url = engineUrl(s.url);
    // The check comes before the name is claimed, so an unusable stream does not keep a later
    // usable one from taking the same name.
    if (!unusableSourceReason(url)) out.try_emplace(mediaStreamName(s), sourceText(s, url));
  }
  return out;
}

// Makes a YAML double-quoted scalar. The continue statements in the switch go on with the next
// byte of the text, past the code below the switch.
std::string yamlQuote(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // In YAML "\x" names a code point, not a byte, so the pair C2 85 is written as "\x85": the
      // lead byte is dropped and the index moves past the second one.
      const auto d = static_cast<unsigned char>(text[++i]);
      out += "\\x";
      out.push_back(kHex[d >> 4]);
      out.push_back(kHex[d & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

std::string go2rtcYaml(const std::vector<MediaStream>& streams, const std::optional<std::string>& ffmpegPath,
                       const Go2rtcPorts& ports, const RestreamCredentials& credentials) {
  std::ostringstream y;
  y << "# Generated by nvhub. Hand edits are lost on the next camera\n"
       "# change; the escape hatch is the hub, not this file.\n"
       "api:\n"
    << "  listen: \"127.0.0.1:" << ports.api << "\"\n"
    << "rtsp:\n"
    << "  listen: \"" << (ports.rtspOnLan ? ":" : "127.0.0.1:") << ports.rtsp << "\"\n"
    << "  username: " << yamlQuote(credentials.username) << "\n"
    << "  password: " << yamlQuote(credentials.password) << "\n"
    << "srtp:\n"
    << "  listen: \"127.0.0.1:" << ports.srtp << "\"\n"
    << "webrtc:\n"
    << "  listen: \":" << ports.webrtc << "\"\n"
    << "log:\n"
    << "  level: info\n";
  if (ffmpegPath) y << "ffmpeg:\n  bin: " << yamlQuote(*ffmpegPath) << "\n";
  y << "streams:\n";
  // Holds pointers into the caller's vector, which stays unchanged until the text is built.
  std::vector<std::pair<std::string, const MediaStream*>> written;
  std::set<std::string> names;
  for (const auto& s : streams) {
    const std::string name = mediaStreamName(s);
    if (auto why = unusableSourceReason(engineUrl(s.url))) {
      nv::coreLog("go2rtc: not writing " + name + ": " + *why);
      continue;
    }
    // A key written twice would make the engine read one camera's stream under another's name, or not at all.
    if (!names.insert(name).second) {
      nv::coreLog("go2rtc: not writing " + name + " twice: another stream already has that name");
      continue;
    }
    written.emplace_back(name, &s);
  }
  // Sorted by name, so reordering cameras with distinct names leaves the text the same.
  std::stable_sort(written.begin(), written.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (written.empty()) y << "  # no cameras yet\n";
  for (const auto& [name, s] : written)
    y << "  " << name << ":\n    - " << yamlQuote(sourceText(*s, engineUrl(s->url))) << "\n";
  return y.str();
}

// Creates missing parents first and stops at the first directory that exists, whose mode is left
// alone.
void createOwnerOnlyDirectories(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  createOwnerOnlyDirectories(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
}

// Writes a temporary file beside the target and renames it over, so a reader finds the old content
// or the complete new one, and a failed write leaves the old file in place.
void writeOwnerOnlyFile(const fs::path& path, std::string_view text) {
  createOwnerOnlyDirectories(path.parent_path());
  fs::path tmp = path;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL demands a new file, which is why a leftover from an interrupted run is unlinked first.
  // The mode is given at creation, so the text is at no moment in a file with wider permissions.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  // The error number comes in as an argument because close and unlink may overwrite errno.
  auto fail = [&](const std::string& what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), what + " " + path.string());
  };
  struct stat st {};
  // A file system that does not keep modes (a FAT share) would leave the secret readable: refuse it.
  if (::fstat(fd, &st) != 0) fail("cannot check", errno);
  if ((st.st_mode & 077) != 0) fail("cannot make owner-only", EPERM);
  std::size_t done = 0;
  // write may take only part of the text, so the loop goes on from what was accepted; a call
  // interrupted by a signal is repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, or a power loss could leave the final name on a file whose content
  // never reached the disk.
  if (::fsync(fd) != 0) fail("cannot write", errno);
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot write " + path.string());
  }
}

// Reads one line "username:password", with surrounding blanks trimmed. Content without exactly one
// ":", an empty file included, is replaced by a fresh account, which ends the validity of the old
// password.
RestreamCredentials loadRestreamCredentials(const fs::path& keysDirectory) {
  createOwnerOnlyDirectories(keysDirectory);
  const fs::path file = keysDirectory / "restream";
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string content = trimmed(text.str());
    const auto colon = content.find(':');
    if (colon != std::string::npos && content.find(':', colon + 1) == std::string::npos)
      return {content.substr(0, colon), content.substr(colon + 1)};
  }
  RestreamCredentials fresh{"viewer", newPassword()};
  writeOwnerOnlyFile(file, fresh.username + ":" + fresh.password + "\n");
  return fresh;
}

// Removing the file makes the load below find none and write a new password; a file that was
// already absent is no error.
RestreamCredentials rotateRestreamCredentials(const fs::path& keysDirectory) {
  std::error_code ec;
  fs::remove(keysDirectory / "restream", ec);
  return loadRestreamCredentials(keysDirectory);
}

}  // namespace kep
