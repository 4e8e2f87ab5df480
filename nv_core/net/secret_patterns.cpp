#include "nv_core/net/secret_patterns.h"

#include <array>

namespace nv::secret_patterns {
namespace {

bool isAsciiLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isSchemeChar(char c) noexcept { return isAsciiLetter(c) || isDigit(c) || c == '+' || c == '.' || c == '-'; }
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

// In the order a regular-expression alternation would try them; at most one can be followed by "=".
constexpr std::array<std::string_view, 14> kCredentialNames = {"username", "user",    "usr",       "u",    "password",
                                                               "passwd",   "pass",    "pwd",       "p",    "loginuse",
                                                               "loginpas", "account", "authbasic", "token"};

constexpr std::array<std::string_view, 8> kSecretOnlyNames = {"password", "passwd",   "pass",      "pwd",
                                                              "p",        "loginpas", "authbasic", "token"};

bool isValueDelimiter(char c) noexcept {
  return c == '&' || c == '#' || c == ';' || c == '/' || c == '?' || isSpace(c);
}

// "_" followed by one or more letters and "=": the next parameter of a path that joins them with underscores.
bool startsJoinedParam(std::string_view text, std::size_t k) noexcept {
  if (k >= text.size() || text[k] != '_') return false;
  std::size_t m = k + 1;
  while (m < text.size() && isAsciiLetter(text[m])) ++m;
  return m > k + 1 && m < text.size() && text[m] == '=';
}

std::size_t valueEnd(std::string_view text, std::size_t start, bool authbasic) noexcept {
  std::size_t k = start;
  if (authbasic) {
    // A base64 value may hold "/" and "?"; it runs to "&", "#", ";" or whitespace.
    while (k < text.size() && text[k] != '&' && text[k] != '#' && text[k] != ';' && !isSpace(text[k])) ++k;
    return k;
  }
  // The shortest run that ends before a delimiter, before "_name=", or at the end of the text.
  while (k < text.size() && !isValueDelimiter(text[k]) && !startsJoinedParam(text, k)) ++k;
  return k;
}

bool allowedBefore(std::string_view text, std::size_t p, ParamContext context) noexcept {
  if (context == ParamContext::inText) {
    return p == 0 || !(isAsciiLetter(text[p - 1]) || isDigit(text[p - 1]));
  }
  if (p == 0) return false;
  const char c = text[p - 1];
  return c == '/' || c == '?' || c == '&' || c == '_' || c == ';';
}

}  // namespace

bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::optional<SchemeMatch> findScheme(std::string_view text, std::size_t from) {
  for (std::size_t p = from; p < text.size(); ++p) {
    if (!isAsciiLetter(text[p])) continue;
    std::size_t q = p + 1;
    while (q < text.size() && isSchemeChar(text[q])) ++q;
    // The run p..q holds no ":"; a match at p needs the whole run to be the scheme, at most 32 characters.
    if (text.substr(q, 3) != "://") {
      p = q - 1;  // no match can start inside this run either: it would end at the same q
      continue;
    }
    if (q - p <= 32) return SchemeMatch{p, q + 3};
    // Too long from here: the leftmost start that fits is the first letter at or after q - 32.
    for (std::size_t r = q - 32; r < q; ++r) {
      if (isAsciiLetter(text[r])) return SchemeMatch{r, q + 3};
    }
    p = q - 1;
  }
  return std::nullopt;
}

std::vector<SchemeMatch> allSchemes(std::string_view text, std::size_t from) {
  std::vector<SchemeMatch> out;
  while (auto m = findScheme(text, from)) {
    out.push_back(*m);
    from = m->end;
  }
  return out;
}

bool isIpv4AndPort(std::string_view text) noexcept {
  std::size_t k = 0;
  auto digits = [&](std::size_t most) {
    const std::size_t start = k;
    while (k < text.size() && isDigit(text[k]) && k - start < most) ++k;
    return k > start && (k >= text.size() || !isDigit(text[k]));
  };
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (k >= text.size() || text[k] != '.') return false;
      ++k;
    }
    if (!digits(3)) return false;
  }
  if (k >= text.size() || text[k] != ':') return false;
  ++k;
  return digits(5) && k == text.size();
}

bool looksLikeHostAndPort(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '[') return true;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return true;
  for (std::size_t k = colon + 1; k < text.size(); ++k) {
    if (!isDigit(text[k])) return false;
  }
  return true;
}

std::vector<ParamMatch> findParams(std::string_view text, ParamContext context) {
  std::vector<ParamMatch> out;
  std::size_t p = 0;
  while (p < text.size()) {
    std::optional<ParamMatch> match;
    if (allowedBefore(text, p, context)) {
      for (std::string_view name : kCredentialNames) {
        if (p + name.size() < text.size() && text[p + name.size()] == '=' &&
            equalsIgnoreCase(text.substr(p, name.size()), name)) {
          const std::size_t value = p + name.size() + 1;
          const bool authbasic = name == "authbasic";
          match = ParamMatch{p, value, valueEnd(text, value, authbasic), text.substr(p, name.size())};
          break;
        }
      }
    }
    if (match) {
      out.push_back(*match);
      p = match->end;
    } else {
      ++p;
    }
  }
  return out;
}

bool isSecretOnlyName(std::string_view name) noexcept {
  for (std::string_view n : kSecretOnlyNames) {
    if (equalsIgnoreCase(name, n)) return true;
  }
  return false;
}

bool haveUandP(const std::vector<ParamMatch>& matches) noexcept {
  bool u = false, p = false;
  for (const auto& m : matches) {
    u = u || equalsIgnoreCase(m.name, "u");
    p = p || equalsIgnoreCase(m.name, "p");
  }
  return u && p;
}

bool nameCounts(std::string_view name, bool uAndPTogether) noexcept {
  if (equalsIgnoreCase(name, "u") || equalsIgnoreCase(name, "p")) return uAndPTogether;
  return true;
}

}  // namespace nv::secret_patterns
