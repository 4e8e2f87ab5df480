#pragma once

// Hand-written matchers for the texts the redactors look for. They run on text from outside (log lines, camera
// answers), so they are plain linear scans rather than a regular-expression engine.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace nv::secret_patterns {

inline constexpr std::size_t npos = std::string_view::npos;

// Whitespace as the redactors see it: tab, line feed, vertical tab, form feed, carriage return, space.
bool isSpace(char c) noexcept;

// "scheme://": a letter, up to 31 more of letters, digits, "+", "." and "-", then "://".
struct SchemeMatch {
  std::size_t start;
  std::size_t end;  // just after "://"
};
// The first scheme match that starts at or after `from`.
std::optional<SchemeMatch> findScheme(std::string_view text, std::size_t from = 0);
std::vector<SchemeMatch> allSchemes(std::string_view text, std::size_t from = 0);

// Four dotted groups of 1-3 digits, a colon and 1-5 digits, the whole text.
bool isIpv4AndPort(std::string_view text) noexcept;

// A text that begins with "[", holds no colon, or holds only digits (or nothing) after its first colon.
bool looksLikeHostAndPort(std::string_view text) noexcept;

// A credential parameter: name=value, with one of the credential names (case-insensitive).
struct ParamMatch {
  std::size_t nameStart;
  std::size_t valueStart;  // just after "="
  std::size_t end;         // end of the value
  std::string_view name;   // as written
};

enum class ParamContext {
  inText,  // the name may not follow a letter or digit
  inUrl,   // the name must follow "/", "?", "&", "_" or ";"
};
std::vector<ParamMatch> findParams(std::string_view text, ParamContext context);

// Names whose values are secret even where user names may be shown (case-insensitive).
bool isSecretOnlyName(std::string_view lowerName) noexcept;

// The u/p rule: a parameter named u or p counts only when the same scope holds both a u and a p parameter.
bool haveUandP(const std::vector<ParamMatch>& matches) noexcept;
bool nameCounts(std::string_view name, bool uAndPTogether) noexcept;

}  // namespace nv::secret_patterns
