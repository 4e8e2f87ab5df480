/*
 * Holds header names and values, query parameters and small text values in the form the rest of
 * the hub reads them. Header names are lower-cased as they are stored, and a lookup folds only the
 * name it is given. Entries past used_ are spare room: next() hands them out again, while remove()
 * and clear() give them back without freeing their strings. Query text stays raw until queryParam
 * splits it, and only then is each piece decoded.
 */
#include "http/http_types.h"

#include <algorithm>
#include <cctype>

#include "nv_core/text/text.h"

namespace kep {

std::string toLower(std::string_view s) { return nv::text::lower(s); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Decodes in one pass, so "%2541" gives "%41" and not "A". A "%" without two hex digits after it
// is kept as it stands.
std::string percentDecode(std::string_view s, bool plusAsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own ++i steps over the third character. Leaving here also keeps a "+" that
        // came from "%2B" from turning into a blank.
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

namespace {

// Whether a stored (lower-case) name is `name` in any case; no copy is made for the lookup.
bool sameName(std::string_view stored, std::string_view name) {
  if (stored.size() != name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (stored[i] != static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])))) return false;
  return true;
}

// The lower-cased name into a string whose room is reused.
void assignLower(std::string& to, std::string_view name) {
  to.resize(name.size());
  for (std::size_t i = 0; i < name.size(); ++i)
    to[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
}

}  // namespace

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : all())
    if (sameName(k, name)) return std::string_view(v);
  return std::nullopt;
}

// The entry may still hold an earlier header's text, so the caller must overwrite both strings.
// The reference lasts only until items_ grows.
Headers::Header& Headers::next() {
  if (used_ == items_.size()) items_.emplace_back();
  return items_[used_++];
}

void Headers::set(std::string_view name, std::string value) {
  remove(name);
  add(name, std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
  Header& h = next();
  assignLower(h.first, name);
  h.second = std::move(value);
}

void Headers::append(std::string_view name, std::string_view value) {
  Header& h = next();
  assignLower(h.first, name);
  h.second.assign(value);
}

void Headers::remove(std::string_view name) {
  // Those kept move forward in order; those removed become room at the end.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < used_; ++i) {
    if (sameName(items_[i].first, name)) continue;
    // Swapping instead of moving keeps the removed strings' memory for reuse. Removing a from a,
    // b, a, c leaves b, c in use and both a entries behind used_.
    if (kept != i) std::swap(items_[kept], items_[i]);
    ++kept;
  }
  used_ = kept;
}

std::optional<std::string> Request::queryParam(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // The raw text is split before decoding, so an encoded "&" or "=" stays inside its piece. A
    // bare "flag" yields an empty string, which differs from an absent name; "a=b=c" yields "b=c".
    if (percentDecode(key, true) == name)
      return eq == std::string_view::npos ? std::string{} : percentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::optional<std::int64_t> strictInteger(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // The sign is already gone, so it doesn't count towards the 12. The limit keeps v at or below
  // 999999999999, so neither the sum nor the negation can overflow.
  if (t.empty() || t.size() > 12) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

}  // namespace kep
