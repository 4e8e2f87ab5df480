/*
 * Finds credentials in URLs and free text, and hides, removes or returns them. Hiding collects
 * ranges over the unchanged input, sorts and joins them, and builds the output in one pass.
 * Scrubbing walks a JSON value and rewrites each string that needs it in four steps, where each
 * step searches the text the step before it left. Reading tries a strict URL parse first and turns
 * to a plain search for "@" when the parse fails. There is no shared state, but many helpers pass
 * views or offsets into the caller's text, so that text must outlive them and stay unchanged while
 * they are in use.
 */
#include "nv_core/net/url_credentials.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "nv_core/net/secret_patterns.h"
#include "nv_core/text/text.h"

namespace nv {
namespace {

namespace sp = secret_patterns;
using sp::npos;

constexpr std::string_view kPlainMarker = "<redacted>";
constexpr std::string_view kKeepUserMarker = "***";

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isPathDelimiter(char c) noexcept { return c == '/' || c == '?' || c == '#'; }

std::string toLower(std::string_view s) { return nv::text::lower(s); }

// True for an empty text as well, so a caller that needs at least one digit must check for
// emptiness itself.
bool allDigits(std::string_view s) noexcept { return std::all_of(s.begin(), s.end(), isDigit); }

// First "/", "?" or "#" in [from, limit), else limit.
std::size_t findPathDelimiter(std::string_view text, std::size_t from, std::size_t limit) noexcept {
  for (std::size_t k = from; k < limit; ++k) {
    if (isPathDelimiter(text[k])) return k;
  }
  return limit;
}

// Last occurrence of c in [from, to), else npos.
std::size_t lastIn(std::string_view text, char c, std::size_t from, std::size_t to) noexcept {
  // k stays one past the character it looks at, so the unsigned index never has to go below zero,
  // even when from is 0.
  for (std::size_t k = to; k > from; --k) {
    if (text[k - 1] == c) return k - 1;
  }
  return npos;
}

std::size_t firstSpace(std::string_view text, std::size_t from) noexcept {
  for (std::size_t k = from; k < text.size(); ++k) {
    if (sp::isSpace(text[k])) return k;
  }
  return text.size();
}

// A text parsed as a URI reference, with its host as RFC 3986 reads it.
struct ParsedUrl {
  // A view into the text given to parseUrl, not a copy: that text must stay alive and unchanged
  // while the view is used. The host is a copy, because it may come from a temporary string.
  boost::urls::url_view view;
  std::string host;
};

std::optional<ParsedUrl> parseUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return std::nullopt;
  ParsedUrl out{*parsed, std::string(std::string_view(parsed->encoded_host()))};
  const std::string_view path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') {
    // The parser ends an IPv4-looking host early ("127.0.0.1.5" reads as 127.0.0.1 and a path ".5"). Read the
    // authority again as a registered name, which is what it is.
    const auto hostAt = static_cast<std::size_t>(parsed->encoded_host().data() - text.data());
    const std::string retry = std::string(text.substr(0, hostAt)) + "x" + std::string(text.substr(hostAt));
    auto again = boost::urls::parse_uri_reference(retry);
    if (!again) return std::nullopt;
    const std::string_view againPath = again->encoded_path();
    // If the path still does not start with "/", the host has no clear end. The text then counts
    // as not parsed, and callers take their textual fallback.
    if (!againPath.empty() && againPath.front() != '/') return std::nullopt;
    // Only the host is corrected. The view stays that of the first parse, which is enough for the
    // scheme and the userinfo because both stand before the host.
    out.host = std::string(std::string_view(again->encoded_host()).substr(1));
  }
  return out;
}

std::string withoutUserinfo(const boost::urls::url_view& view) {
  // The view is read-only, so the URL is copied into an owning object first. The result is a new
  // string and does not depend on the viewed text.
  boost::urls::url u(view);
  u.remove_userinfo();
  return std::string(u.buffer());
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Checks length, continuation bytes and code point range, so that decoded escapes are accepted
// only when they form real text.
bool validUtf8(std::string_view s) noexcept {
  std::size_t k = 0;
  while (k < s.size()) {
    const auto c = static_cast<unsigned char>(s[k]);
    std::size_t extra;
    char32_t cp;
    if (c < 0x80) {
      ++k;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte stands at k + extra and must lie inside the text; a sequence cut
    // off by the end is refused before it is read.
    if (k + extra >= s.size()) return false;
    for (std::size_t m = 1; m <= extra; ++m) {
      const auto d = static_cast<unsigned char>(s[k + m]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point that needs each length, indexed by the number of extra bytes. It
    // refuses overlong forms: C0 80 decodes to 0, which is below 0x80. The same test refuses
    // surrogates, such as ED A0 80 for 0xD800, and values above 0x10FFFF.
    const char32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    k += extra + 1;
  }
  return true;
}

// Percent-decodes; with `plusIsSpace` as a query component. None on a malformed escape or invalid UTF-8.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '%') {
      // Both hex digits must exist: in "a%4" the "%" is at 1 and 1 + 2 reaches the size 3, so the
      // whole text is refused.
      if (k + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[k + 1]);
      const int lo = hexValue(text[k + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      k += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Checked only after all escapes are decoded, since one character may be spread over several of
  // them, as in "%C3%A9".
  if (!validUtf8(out)) return std::nullopt;
  return out;
}

// ---- redactSecrets ----

struct Hidden {
  // A half-open range of the input and the text shown in its place. Each range has its own
  // replacement because a kept user name differs from one to the next.
  std::size_t start;
  std::size_t end;
  std::string replacement;
};

// Where the userinfo text[a, n) of a word ending at i really ends: a password may hold a raw "/", so a
// userinfo that looks like "host:port/user:secret" may reach past the last "@" up to the next path delimiter.
std::size_t userinfoEnd(std::string_view text, std::size_t a, std::size_t n, std::size_t i) {
  // For "cam:554/admin:pw@1/live" the last "@" is at 16 and the last "/" before it at 7.
  // "admin:pw" holds a colon and "cam:554" reads as host and port, so the result is 18, the "/"
  // before "live", and the "1" is hidden too. Each early return of n keeps the plain reading, in
  // which the last "@" ends the userinfo.
  const std::size_t s = lastIn(text, '/', a, n);
  if (s == npos) return n;
  // This "/" is the second slash of a nested "://", so what follows it is the userinfo of the
  // nested URL and not a path segment.
  if (s >= 2 && text[s - 2] == ':' && text[s - 1] == '/') return n;
  if (text.substr(s + 1, n - s - 1).find(':') == std::string_view::npos) return n;
  const std::size_t h = findPathDelimiter(text, a, i);
  const std::size_t q = lastIn(text, '@', a, h);
  const std::size_t hostStart = q == npos ? a : q + 1;
  if (!sp::looksLikeHostAndPort(text.substr(hostStart, h - hostStart))) return n;
  // An "@" before the first path delimiter means the first authority already has its own userinfo.
  // The longer reading then holds only if the path repeats the same user name, compared decoded so
  // that "%61dmin" equals "admin".
  if (q != npos) {
    const std::string_view beforeQ = text.substr(a, q - a);
    const std::string_view user = beforeQ.substr(0, beforeQ.find(':'));
    const std::string_view afterS = text.substr(s + 1);
    const std::string_view other = afterS.substr(0, afterS.find(':'));
    if (lenientDecode(user) != lenientDecode(other)) return n;
  }
  for (std::size_t k = n + 1; k < i; ++k) {
    if (isPathDelimiter(text[k])) return k;
  }
  return i;
}

// Path segments from g to i that look like name:secret; returns where the scan stopped.
std::size_t scanPath(std::string_view text, std::size_t g, std::size_t i, bool keepUsername,
                     std::vector<Hidden>& spans) {
  const std::string_view marker = keepUsername ? kKeepUserMarker : kPlainMarker;
  std::size_t j = findPathDelimiter(text, g, i);
  // Goes on only from one "/" to the next, so a "?" or "#" ends the scan and a query is never read
  // as path segments.
  while (j < i && text[j] == '/') {
    const std::size_t s = j + 1;
    j = s;
    std::size_t colons = 0;
    std::size_t c = npos;
    while (j < i && !isPathDelimiter(text[j])) {
      if (text[j] == ':') {
        ++colons;
        c = j;
      }
      ++j;
    }
    // The segment is a nested scheme such as "http:". Its authority is jumped over, so that the
    // colon of a nested "host:port" is not taken for name:secret.
    if (j > s && text[j - 1] == ':' && text.substr(j, 2) == "//") {
      j = findPathDelimiter(text, j + 2, i);  // a nested "scheme://" inside the path
      continue;
    }
    // Exactly one colon with something after it. "a:b:c" and "name:" are left as they are.
    if (colons == 1 && c + 1 < j) {
      const std::string_view left = text.substr(s, c - s);
      const std::string_view right = text.substr(c + 1, j - c - 1);
      const std::string_view segment = text.substr(s, j - s);
      if (!left.empty() && allDigits(left) && allDigits(right)) continue;  // a time or a ratio
      // 21 is the longest possible match: 15 characters for the address, 1 for the colon and 5 for
      // the port. Longer segments need no check.
      if (segment.size() <= 21 && sp::isIpv4AndPort(segment)) continue;
      std::string replacement = keepUsername && !left.empty() ? std::string(left) + ":***" : std::string(marker);
      spans.push_back({s, j, std::move(replacement)});
    }
  }
  return j;
}

void collectUrlSpans(std::string_view text, bool keepUsername, std::vector<Hidden>& spans) {
  const std::string_view marker = keepUsername ? kKeepUserMarker : kPlainMarker;
  const bool anyAt = text.find('@') != std::string_view::npos;
  std::size_t i = npos;  // end of the current word
  std::size_t n = npos;  // last "@" of the current word
  std::size_t e = 0;     // end of the last userinfo span
  std::size_t d = 0;     // where the last path scan stopped
  for (const auto& m : sp::allSchemes(text)) {
    const std::size_t a = m.end;
    // The end and the last "@" are looked up once per word and reused for further schemes in it,
    // so a word with many schemes is not searched again for each.
    if (i == npos || a > i) {
      i = firstSpace(text, a);
      n = anyAt ? lastIn(text, '@', a, i) : npos;
    }
    const bool hasUserinfo = n != npos && n >= a;
    std::size_t g = hasUserinfo ? n + 1 : a;
    // The first userinfo reaches to the last "@" of the word, so raw "@" characters in a password
    // are covered. A later scheme inside that range finds e at or beyond its own start and adds
    // nothing.
    if (hasUserinfo && e < a) {
      const std::string_view u = text.substr(a, n - a);
      const std::size_t l = userinfoEnd(text, a, n, i);
      const std::size_t colon = u.find(':');
      std::string replacement = keepUsername && colon != std::string_view::npos && colon >= 1
                                    ? std::string(u.substr(0, colon)) + ":***"
                                    : std::string(marker);
      spans.push_back({a, l, std::move(replacement)});
      // When the userinfo reached beyond the "@", the path scan must start where it ended, or it
      // would add ranges inside the hidden one.
      if (l > n) g = l;
      e = std::max(l, n + 1);
    }
    // A scheme that lies before d is in a part of the word already scanned, so its path is not
    // scanned twice.
    if (!(a < d)) d = scanPath(text, g, i, keepUsername, spans);
  }
}

void collectParamSpans(std::string_view text, bool keepUsername, std::vector<Hidden>& spans) {
  const std::string_view marker = keepUsername ? kKeepUserMarker : kPlainMarker;
  std::size_t k = 0;
  // Works word by word, which also sets the scope of the u/p rule: "u=a&p=b" is one word and
  // counts, while "u=a p=b" is two words and does not.
  while (k < text.size()) {
    while (k < text.size() && sp::isSpace(text[k])) ++k;
    const std::size_t start = k;
    while (k < text.size() && !sp::isSpace(text[k])) ++k;
    const std::string_view word = text.substr(start, k - start);
    if (word.empty() || word.find('=') == std::string_view::npos) continue;
    const auto matches = sp::findParams(word, sp::ParamContext::inText);
    if (matches.empty()) continue;
    const bool uAndP = sp::haveUandP(matches);
    for (const auto& m : matches) {
      // An empty value hides nothing, so it gets no marker that would suggest a secret was there.
      if (m.end == m.valueStart || !sp::nameCounts(m.name, uAndP)) continue;
      if (keepUsername && !sp::isSecretOnlyName(m.name)) continue;
      // Matches count from the start of the word; adding start turns them into offsets of the
      // whole text, as the URL ranges use.
      spans.push_back({start + m.valueStart, start + m.end, std::string(marker)});
    }
  }
}

// ---- scrubSecrets ----

// The index of the userinfo's "@" of a text that does not parse, or npos.
std::size_t userinfoEndWithoutParse(std::string_view text, std::size_t a) {
  std::size_t b = text.find('/', a);
  if (b == std::string_view::npos) b = text.size();
  const std::size_t before = lastIn(text, '@', a, b);
  if (before != npos) return before;
  return lastIn(text, '@', a, firstSpace(text, a));
}

// A half-open range without its own replacement; replaceSpans puts one common text in place of all
// of them.
struct Span {
  std::size_t start;
  std::size_t end;
};

// Userinfo of URLs nested after the first URL's authority, each with its "@".
std::vector<Span> nestedUserinfoSpans(std::string_view text) {
  std::vector<Span> spans;
  const auto first = sp::findScheme(text);
  if (!first || text.find('@') == std::string_view::npos) return spans;
  const std::size_t authorityEnd = findPathDelimiter(text, first->end, text.size());
  if (authorityEnd == text.size()) return spans;
  std::size_t lastEnd = 0;
  for (const auto& m : sp::allSchemes(text, authorityEnd)) {
    const std::size_t c = m.end;
    // Schemes inside a range already taken are skipped, which keeps the ranges from overlapping,
    // as replaceSpans requires.
    if (c < lastEnd) continue;
    const std::size_t k = findPathDelimiter(text, c, text.size());
    const std::size_t l = lastIn(text, '@', c, k);
    if (l != npos) {
      spans.push_back({c, l + 1});
      lastEnd = l + 1;
      continue;
    }
    if (sp::looksLikeHostAndPort(text.substr(c, k - c))) continue;
    const std::size_t after = lastIn(text, '@', k, text.size());
    if (after != npos) {
      spans.push_back({c, after + 1});
      break;
    }
  }
  return spans;
}

// Path segments that hold a known "user:password" pair, plain or percent-encoded.
std::vector<Span> knownPairSpans(std::string_view text, const std::vector<std::string>& pairs) {
  std::vector<Span> spans;
  if (pairs.empty()) return spans;
  const auto first = sp::findScheme(text);
  if (!first) return spans;
  const std::size_t pathStart = findPathDelimiter(text, first->end, text.size());
  if (pathStart == text.size() || text[pathStart] != '/') return spans;
  for (const std::string& pair : pairs) {
    // A plain search rather than a comparison of segments, because a password may itself contain
    // "/". A hit counts only between a "/" and a path delimiter or the end, so "/xadmin:pw" does
    // not match "admin:pw".
    for (std::size_t at = text.find(pair, pathStart); at != std::string_view::npos; at = text.find(pair, at + 1)) {
      const std::size_t end = at + pair.size();
      if (at == 0 || text[at - 1] != '/') continue;
      if (end < text.size() && !isPathDelimiter(text[end])) continue;
      spans.push_back({at, end});
    }
  }
  std::size_t pathEnd = pathStart;
  while (pathEnd < text.size() && text[pathEnd] != '?' && text[pathEnd] != '#') ++pathEnd;
  for (std::size_t s = pathStart + 1; s <= pathEnd;) {
    std::size_t t = text.find('/', s);
    // The next "/" may lie in the query; the segment must still end with the path.
    if (t == std::string_view::npos || t > pathEnd) t = pathEnd;
    const std::string_view segment = text.substr(s, t - s);
    if (!segment.empty() && segment.find_first_of("%+") != std::string_view::npos) {
      // A "+" can stand for itself or for a space, so both readings are tried: "admin:a+b" also
      // matches the known pair "admin:a b".
      for (bool plusIsSpace : {false, true}) {
        const auto decoded = percentDecode(segment, plusIsSpace);
        if (decoded && std::find(pairs.begin(), pairs.end(), *decoded) != pairs.end()) {
          spans.push_back({s, t});
          break;
        }
      }
    }
    s = t + 1;
  }
  // Ranges come in the order of the pairs and then of the encoded segments, and several may cover
  // the same place. They are sorted and joined here because replaceSpans needs them ascending and
  // apart.
  if (spans.size() >= 2) {
    std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.start < y.start; });
    std::vector<Span> merged{spans.front()};
    for (std::size_t k = 1; k < spans.size(); ++k) {
      if (spans[k].start <= merged.back().end) {
        merged.back().end = std::max(merged.back().end, spans[k].end);
      } else {
        merged.push_back(spans[k]);
      }
    }
    spans = std::move(merged);
  }
  return spans;
}

bool hasNonEmptyUserinfo(const std::optional<ParsedUrl>& url) {
  return url && url->view.has_authority() && !url->view.encoded_userinfo().empty();
}

// Tests the same four things that scrubText changes, so a string without credentials is returned
// exactly as it was. A new step in scrubText needs its test here too, or it will not run on
// strings that hold nothing else. A text without a scheme is never scrubbed, even if it holds
// "password=x".
bool needsScrubbing(std::string_view text, const std::vector<std::string>& pairs) {
  const auto first = sp::findScheme(text);
  if (!first) return false;
  const auto url = parseUrl(text);
  if (text.find('@') != std::string_view::npos) {
    if (hasNonEmptyUserinfo(url) || !nestedUserinfoSpans(text).empty()) return true;
    if (!url && userinfoEndWithoutParse(text, first->end) != npos) return true;
  }
  const auto params = sp::findParams(text, sp::ParamContext::inUrl);
  const bool uAndP = sp::haveUandP(params);
  for (const auto& m : params) {
    if (m.end > m.valueStart && sp::nameCounts(m.name, uAndP)) return true;
  }
  return !knownPairSpans(text, pairs).empty();
}

// The ranges must be ascending and must not overlap. A start below at would wrap the unsigned
// length and copy the rest of the text, with what was to be removed.
std::string replaceSpans(std::string_view text, const std::vector<Span>& spans, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& s : spans) {
    out.append(text.substr(at, s.start - at));
    out.append(with);
    at = s.end;
  }
  out.append(text.substr(at));
  return out;
}

std::string scrubText(std::string_view input, const std::vector<std::string>& pairs) {
  std::string text(input);
  // 1. The first URL loses its userinfo.
  if (const auto first = sp::findScheme(text)) {
    const auto url = parseUrl(text);
    if (hasNonEmptyUserinfo(url)) {
      // The view points into text, so the new string is complete before it is assigned; url must
      // not be used after this.
      text = withoutUserinfo(url->view);
    } else if (!url) {
      const std::size_t b = userinfoEndWithoutParse(text, first->end);
      if (b != npos) text.erase(first->end, b + 1 - first->end);
    }
  }
  // 2. Nested userinfo, each with its "@".
  text = replaceSpans(text, nestedUserinfoSpans(text), "");
  // 3. Credential parameters keep their name and lose their value.
  {
    const auto params = sp::findParams(text, sp::ParamContext::inUrl);
    const bool uAndP = sp::haveUandP(params);
    std::vector<Span> values;
    for (const auto& m : params) {
      // An empty value gives an empty range, which changes nothing when replaced by an empty text.
      if (sp::nameCounts(m.name, uAndP)) values.push_back({m.valueStart, m.end});
    }
    text = replaceSpans(text, values, "");
  }
  // 4. Known "user:password" pairs in the path become a single colon.
  return replaceSpans(text, knownPairSpans(text, pairs), ":");
}

// Recurses through objects and arrays and builds new ones. Only values are scrubbed: keys,
// numbers, booleans and null are copied as they are.
nlohmann::ordered_json scrubValue(const nlohmann::ordered_json& value, const std::vector<std::string>& pairs) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return needsScrubbing(s, pairs) ? nlohmann::ordered_json(scrubText(s, pairs)) : value;
  }
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, item] : value.items()) out[key] = scrubValue(item, pairs);
    return out;
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(scrubValue(item, pairs));
    return out;
  }
  return value;
}

// The returned view points into the text that was parsed, not into the ParsedUrl. Callers rely on
// this when they use it after their parse result has gone out of scope.
std::string_view userinfoOf(const ParsedUrl& url) {
  return url.view.has_authority() ? std::string_view(url.view.encoded_userinfo()) : std::string_view();
}

}  // namespace

std::size_t CredentialsHash::operator()(const Credentials& c) const noexcept {
  const std::size_t h = std::hash<std::string>{}(c.username);
  // The shifted copies of h make the result depend on which part is which. A plain xor of the two
  // hashes would give 0 whenever user name and password are equal.
  return h ^ (std::hash<std::string>{}(c.password) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::string redactSecrets(std::string_view text, bool keepUsername) {
  const bool hasScheme = text.find("://") != std::string_view::npos;
  const bool hasEquals = text.find('=') != std::string_view::npos;
  if (!hasScheme && !hasEquals) return std::string(text);
  std::vector<Hidden> spans;
  if (hasScheme) collectUrlSpans(text, keepUsername, spans);
  if (hasEquals) collectParamSpans(text, keepUsername, spans);
  if (spans.empty()) return std::string(text);

  std::stable_sort(spans.begin(), spans.end(), [](const Hidden& x, const Hidden& y) { return x.start < y.start; });
  std::vector<Hidden> accepted;
  for (auto& span : spans) {
    if (accepted.empty() || span.start >= accepted.back().end) {
      accepted.push_back(std::move(span));
    } else {
      // Overlapping spans hide their union, with the plain marker: neither half's kept user name is safe to show.
      accepted.back().end = std::max(accepted.back().end, span.end);
      accepted.back().replacement = keepUsername ? kKeepUserMarker : kPlainMarker;
    }
  }
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& span : accepted) {
    out.append(text.substr(at, span.start - at));
    out.append(span.replacement);
    at = span.end;
  }
  out.append(text.substr(at));
  return out;
}

nlohmann::ordered_json scrubSecrets(const nlohmann::ordered_json& value, const std::vector<Credentials>& known) {
  std::vector<std::string> pairs;
  for (const auto& c : known) {
    // Both parts are needed, because the pair is later searched for as the literal text
    // "user:password". It is built from the decoded values, and knownPairSpans decodes the path
    // segments to match.
    if (c.username.empty() || c.password.empty()) continue;
    std::string pair = c.username + ":" + c.password;
    if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(std::move(pair));
  }
  return scrubValue(value, pairs);
}

std::pair<std::string, std::string> splitUserInfo(std::string_view url) {
  std::string_view info;
  if (const auto parsed = parseUrl(url)) {
    // A URL that parses but has no userinfo ends here with an empty view; the textual search is
    // only for texts that do not parse.
    info = userinfoOf(*parsed);
  } else if (const auto scheme = sp::findScheme(url)) {
    // A password with a raw "%" (or another character a strict parser refuses) still names the camera's
    // sign-in: take the userinfo as written rather than nothing.
    const std::size_t end = userinfoEndWithoutParse(url, scheme->end);
    if (end != npos) info = url.substr(scheme->end, end - scheme->end);
  }
  if (info.empty()) return {};
  // Split at the first colon and before decoding: "admin:a:b" gives the password "a:b", and an
  // encoded colon in "a%3Ab:pw" stays part of the user name.
  const std::size_t colon = info.find(':');
  if (colon == std::string_view::npos) return {lenientDecode(info), std::string()};
  return {lenientDecode(info.substr(0, colon)), lenientDecode(info.substr(colon + 1))};
}

std::optional<Credentials> credentialsFromUrl(std::string_view url) {
  const auto scheme = sp::findScheme(url);
  if (!scheme || url.find('@') == std::string_view::npos) return std::nullopt;
  std::string_view info;
  if (const auto parsed = parseUrl(url)) {
    info = userinfoOf(*parsed);
  } else {
    const std::size_t end = userinfoEndWithoutParse(url, scheme->end);
    if (end == npos) return std::nullopt;
    info = url.substr(scheme->end, end - scheme->end);
  }
  if (info.empty()) return std::nullopt;
  const std::size_t colon = info.find(':');
  // Without a colon the whole userinfo is the user name and the password is empty. A userinfo like
  // ":pw" leaves an empty user name and so yields no credentials.
  Credentials out{lenientDecode(info.substr(0, colon)),
                  colon == std::string_view::npos ? std::string() : lenientDecode(info.substr(colon + 1))};
  if (out.username.empty()) return std::nullopt;
  return out;
}

std::string lenientDecode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  // All or nothing: one bad escape leaves the whole text as written, so "a%20b%" keeps its "%20"
  // as well.
  auto decoded = percentDecode(text, false);
  return decoded ? std::move(*decoded) : std::string(text);
}

bool isLoopbackUrl(std::string_view url) {
  const auto parsed = parseUrl(url);
  if (!parsed) return false;
  std::string host = toLower(parsed->host);
  // The parser keeps the brackets of an IPv6 host; without this step "[::1]" would not equal
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  // 127.d.d.d with one to three digits in each group
  if (host.rfind("127.", 0) != 0) return false;
  // Starts just after "127.", so the first group needs no dot before it and the two later ones do.
  std::size_t k = 4;
  for (int group = 0; group < 3; ++group) {
    if (group > 0) {
      if (k >= host.size() || host[k] != '.') return false;
      ++k;
    }
    const std::size_t start = k;
    while (k < host.size() && isDigit(host[k])) ++k;
    if (k == start || k - start > 3) return false;
  }
  // The whole host must be used up. For "127.0.0.1.example.com" k stops at 9 with text left over,
  // so a name that merely begins like a loopback address is refused.
  return k == host.size();
}

std::string stripLoopbackCredentials(std::string_view url) {
  const auto parsed = parseUrl(url);
  // A text that does not parse has no userinfo by this test and is returned unchanged, so parsed
  // holds a value on the line below.
  if (!hasNonEmptyUserinfo(parsed) || !isLoopbackUrl(url)) return std::string(url);
  return withoutUserinfo(parsed->view);
}

std::optional<std::string> urlScheme(std::string_view url) {
  const auto parsed = parseUrl(url);
  // A relative reference such as "/live" parses but has an empty scheme, which also counts as
  // none.
  if (!parsed || parsed->view.scheme().empty()) return std::nullopt;
  return toLower(parsed->view.scheme());
}

std::string urlHost(std::string_view host) {
  if (host.empty() || host.front() == '[' || std::count(host.begin(), host.end(), ':') < 2) return std::string(host);
  return "[" + std::string(host) + "]";
}

// The host must come without a port: "::1" and 554 give "[::1]:554", but "cam:80" would become
// "cam:80:554". The port is written as given, with no range check.
std::string joinHostPort(std::string_view host, int port) { return urlHost(host) + ":" + std::to_string(port); }

}  // namespace nv
