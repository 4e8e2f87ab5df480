#include "nv_core/rtsp/rtsp_answer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <vector>

#include "nv_core/text/text.h"

namespace nv {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) { return nv::text::trim(s); }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string lowerText(std::string_view s) { return nv::text::lower(s); }

// The lines of `text` split at "\n", without the "\n".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// "name: value" header lines of the header part; the value of each line whose name matches, trimmed.
std::vector<std::string_view> headerValues(std::string_view answer, std::string_view name) {
  const std::size_t end = answer.find("\r\n\r\n");
  std::vector<std::string_view> out;
  for (std::string_view line : lines(answer.substr(0, end))) {
    if (!startsWithNoCase(line, name)) continue;
    line.remove_prefix(name.size());
    if (line.empty() || line.front() != ':') continue;
    out.push_back(trim(line.substr(1)));
  }
  return out;
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xf]);
  }
  return out;
}

std::string md5Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr);
  return hex(digest.data(), length);
}

std::string quoted(std::string_view v) { return "\"" + std::string(v) + "\""; }

std::string valueOr(const DigestChallenge& c, const std::string& key) {
  const auto it = c.find(key);
  return it == c.end() ? std::string() : it->second;
}

}  // namespace

std::string toString(RtspProbeVerdict v) { return "RtspProbeVerdict." + std::string(verdictName(v)); }

std::string_view verdictName(RtspProbeVerdict v) {
  switch (v) {
    case RtspProbeVerdict::confirmed: return "confirmed";
    case RtspProbeVerdict::ambiguous: return "ambiguous";
    case RtspProbeVerdict::absent: return "absent";
  }
  return "absent";
}

std::string rtspDescribeRequest(std::string_view requestUrl, int cseq,
                                const std::optional<std::string>& authorization) {
  std::string out = "DESCRIBE " + std::string(requestUrl) + " RTSP/1.0\r\n";
  out += "CSeq: " + std::to_string(cseq) + "\r\n";
  if (authorization) out += "Authorization: " + *authorization + "\r\n";
  out += "Accept: application/sdp\r\nUser-Agent: Norvalight\r\n\r\n";
  return out;
}

bool rtspAnswerComplete(std::string_view buffer) {
  const std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  for (const std::string_view value : headerValues(buffer, "content-length")) {
    // Only a value that is all digits counts, as a camera would mean it; past the limit it never completes.
    if (value.empty() || !std::all_of(value.begin(), value.end(), isDigit)) continue;
    std::size_t length = 0;
    for (const char c : value) {
      length = length * 10 + static_cast<std::size_t>(c - '0');
      if (length > kRtspAnswerLimit) break;
    }
    return buffer.size() - (end + 4) >= length;
  }
  return true;
}

RtspProbeVerdict classifyRtspAnswer(std::string_view answer) {
  const std::string_view text = trim(answer);
  // RTSP/d.d, whitespace, three digits.
  if (text.size() < 8 || text.substr(0, 5) != "RTSP/" || !isDigit(text[5]) || text[6] != '.' || !isDigit(text[7])) {
    return RtspProbeVerdict::absent;
  }
  std::size_t p = 8;
  const std::size_t spaces = p;
  while (p < text.size() && isSpace(text[p])) ++p;
  if (p == spaces || p + 3 > text.size() || !isDigit(text[p]) || !isDigit(text[p + 1]) || !isDigit(text[p + 2])) {
    return RtspProbeVerdict::absent;
  }
  const int status = (text[p] - '0') * 100 + (text[p + 1] - '0') * 10 + (text[p + 2] - '0');
  if (status == 401 || status == 403) return RtspProbeVerdict::ambiguous;
  if (status < 200 || status > 299) return RtspProbeVerdict::absent;

  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return RtspProbeVerdict::confirmed;
  bool sdp = false;
  bool video = false;
  const auto bodyLines = lines(text.substr(end + 4));
  for (std::size_t i = 0; i < bodyLines.size(); ++i) {
    const std::string_view line = bodyLines[i];
    if (line.substr(0, 3) == "v=0" && trim(line.substr(3)).empty()) sdp = true;
    // "m=video" and a whitespace character, which may be the line's own end.
    if (line.substr(0, 7) == "m=video" && (line.size() > 7 ? isSpace(line[7]) : i + 1 < bodyLines.size())) {
      video = true;
    }
  }
  if (!sdp) return RtspProbeVerdict::confirmed;
  return video ? RtspProbeVerdict::confirmed : RtspProbeVerdict::absent;
}

std::optional<DigestChallenge> readDigestChallenge(std::string_view answer) {
  for (const std::string_view line : lines(answer)) {
    // WWW-Authenticate:\s*Digest\s+(.*)$ anywhere in the answer, on a line of its own.
    if (!startsWithNoCase(line, "www-authenticate:")) continue;
    std::string_view rest = line.substr(17);
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    if (!startsWithNoCase(rest, "digest") || rest.size() < 7 || !isSpace(rest[6])) continue;
    rest.remove_prefix(6);
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);

    DigestChallenge params;
    std::size_t p = 0;
    while (p < rest.size()) {
      const std::size_t nameStart = p;
      std::size_t q = p;
      while (q < rest.size() && isWord(rest[q])) ++q;
      if (q == nameStart) {
        ++p;
        continue;
      }
      const std::string name = lowerText(rest.substr(nameStart, q - nameStart));
      p = q;  // a failed match anywhere inside this word would fail the same way
      while (q < rest.size() && isSpace(rest[q])) ++q;
      if (q >= rest.size() || rest[q] != '=') continue;
      ++q;
      while (q < rest.size() && isSpace(rest[q])) ++q;
      if (q < rest.size() && rest[q] == '"') {
        const std::size_t close = rest.find('"', q + 1);
        if (close != std::string_view::npos) {
          params[name] = std::string(rest.substr(q + 1, close - q - 1));
          p = close + 1;
          continue;
        }
      }
      const std::size_t valueStart = q;
      while (q < rest.size() && rest[q] != ',' && !isSpace(rest[q])) ++q;
      if (q == valueStart) continue;
      params[name] = std::string(rest.substr(valueStart, q - valueStart));
      p = q;
    }
    if (!params.contains("nonce")) return std::nullopt;
    return params;
  }
  return std::nullopt;
}

bool offersBasicAuth(std::string_view answer) {
  for (const std::string_view value : headerValues(answer, "www-authenticate")) {
    if (startsWithNoCase(value, "basic") && (value.size() == 5 || isSpace(value[5]))) return true;
  }
  return false;
}

std::string digestAuthorization(const DigestChallenge& challenge, std::string_view username, std::string_view password,
                                std::string_view requestUrl, std::string_view cnonce, std::string_view method) {
  const std::string realm = valueOr(challenge, "realm");
  const std::string nonce = valueOr(challenge, "nonce");
  const auto opaque = challenge.find("opaque");
  const auto algorithmIt = challenge.find("algorithm");

  bool qopAuth = false;
  {
    const std::string qop = valueOr(challenge, "qop");
    std::size_t start = 0;
    while (start <= qop.size()) {
      std::size_t comma = qop.find(',', start);
      if (comma == std::string::npos) comma = qop.size();
      if (trim(std::string_view(qop).substr(start, comma - start)) == "auth") qopAuth = true;
      start = comma + 1;
    }
  }
  std::string algorithm = algorithmIt == challenge.end() ? "MD5" : algorithmIt->second;
  for (char& c : algorithm) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool session = algorithm == "MD5-SESS";

  std::string ha1 = md5Hex(std::string(username) + ":" + realm + ":" + std::string(password));
  if (session) ha1 = md5Hex(ha1 + ":" + nonce + ":" + std::string(cnonce));
  const std::string ha2 = md5Hex(std::string(method) + ":" + std::string(requestUrl));
  const std::string response = qopAuth ? md5Hex(ha1 + ":" + nonce + ":00000001:" + std::string(cnonce) + ":auth:" + ha2)
                                       : md5Hex(ha1 + ":" + nonce + ":" + ha2);

  std::vector<std::string> parts = {"username=" + quoted(username), "realm=" + quoted(realm), "nonce=" + quoted(nonce),
                                    "uri=" + quoted(requestUrl)};
  if (qopAuth) {
    parts.insert(parts.end(), {"qop=auth", "nc=00000001", "cnonce=" + quoted(cnonce)});
  } else if (session) {
    parts.push_back("cnonce=" + quoted(cnonce));
  }
  if (algorithmIt != challenge.end()) parts.push_back("algorithm=" + algorithmIt->second);
  parts.push_back("response=" + quoted(response));
  if (opaque != challenge.end()) parts.push_back("opaque=" + quoted(opaque->second));

  std::string out = "Digest ";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

std::string basicAuthorization(std::string_view username, std::string_view password) {
  const std::string plain = std::string(username) + ":" + std::string(password);
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return "Basic " + encoded;
}

std::string makeClientNonce() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  const std::uint64_t v = engine();
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  return hex(bytes, 8);
}

}  // namespace nv
