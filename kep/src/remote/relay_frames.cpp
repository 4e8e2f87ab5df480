#include "remote/relay_frames.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "nv_core/hub/relay_session.h"
#include "nv_core/text/text.h"

namespace kep {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// What a byte is in a JSON string: printable ASCII that stands as it is (in the text read and in the library's
// text alike), the closing quote, an escape, or anything else (left to the library).
enum : std::uint8_t { kPlain, kQuote, kEscape, kOther };
constexpr auto kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c >= 0x20 && c <= 0x7e ? kPlain : kOther;
  t['"'] = kQuote;
  t['\\'] = kEscape;
  return t;
}();
std::uint8_t classOf(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

// Whether any of eight bytes is not plain: at or past 0x7f, below 0x20, a quote or a backslash.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
constexpr std::uint64_t hasZeroByte(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }
constexpr bool endsRun(std::uint64_t x) {
  // One test of all four, without a branch between them.
  const std::uint64_t below = (x - 0x20 * kOnes) & ~x;
  return ((x | below | hasZeroByte(x ^ (0x7f * kOnes)) | hasZeroByte(x ^ ('"' * kOnes)) |
           hasZeroByte(x ^ ('\\' * kOnes))) &
          kHighs) != 0;
}

// The character an escape other than \u stands for; 0 for any other.
char unescaped(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// The reading of one text: a cursor, and where unescaped strings go.
class Reader {
 public:
  Reader(std::string_view json, std::string& unescaped)
      : p_(json.data()), end_(json.data() + json.size()), unescaped_(unescaped) {}

  void blanks() {
    while (p_ < end_ && isBlank(*p_)) ++p_;
  }
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  bool atEnd() const { return p_ == end_; }
  char peek() const { return *p_; }

  // A string with its quotes; escapes other than \u are unescaped into the reader's room, a run at a time.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const char* run = p_;
    const char* q = plainRun(p_);
    if (q == end_) return false;
    if (*q == '"') {
      out = std::string_view(run, static_cast<std::size_t>(q - run));
      p_ = q + 1;
      return true;
    }
    const std::size_t from = unescaped_.size();
    while (true) {
      unescaped_.append(run, q);
      if (q == end_ || classOf(*q) == kOther) return false;
      if (*q == '"') break;
      if (++q == end_) return false;
      const char c = unescaped(*q);
      if (c == 0) return false;  // \u and anything else: the library's
      unescaped_ += c;
      run = ++q;
      q = plainRun(q);
    }
    out = std::string_view(unescaped_).substr(from);
    p_ = q + 1;
    return true;
  }

  // An integer of at most 18 digits, as the library writes it back (no "-0", no leading zero); fractions and
  // exponents are the library's.
  bool integer(std::string_view& out) {
    const char* start = p_;
    const bool negative = take('-');
    if (atEnd() || !isDigit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
      if (negative) return false;
    } else {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || isDigit(*p_))) return false;
    if (p_ - start > 18) return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return true;
  }

  bool literal(std::string_view& out) {
    for (std::string_view word : {"true", "false", "null"})
      if (static_cast<std::size_t>(end_ - p_) >= word.size() && std::string_view(p_, word.size()) == word) {
        out = word;
        p_ += word.size();
        return true;
      }
    return false;
  }

 private:
  // Where the run of plain bytes from `q` ends: sixteen at a time where the processor has SSE2 (every x86-64),
  // then eight at a time while none of them ends it.
  const char* plainRun(const char* q) const {
#if defined(__SSE2__)
    while (end_ - q >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      // Compared as signed bytes, those at or past 0x80 are below 0x20 too.
      const __m128i ends =
          _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f))),
                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
      if (const int mask = _mm_movemask_epi8(ends)) return q + __builtin_ctz(static_cast<unsigned>(mask));
      q += 16;
    }
#endif
    while (end_ - q >= 8) {
      std::uint64_t x;
      std::memcpy(&x, q, 8);
      if (!endsRun(x)) {
        q += 8;
        continue;
      }
      break;
    }
    while (q < end_ && classOf(*q) == kPlain) ++q;
    return q;
  }

  const char* p_;
  const char* end_;
  std::string& unescaped_;
};

// What follows a member: a comma and another member, the object's closing brace, or neither.
enum class After { another, end, bad };
After afterMember(Reader& r) {
  r.blanks();
  if (r.take(',')) {
    r.blanks();
    return After::another;
  }
  return r.take('}') ? After::end : After::bad;
}

// An object of strings onto the end of `inner`; false for any other member, or a key given twice.
bool readStringObject(Reader& r, std::vector<std::pair<std::string_view, std::string_view>>& inner,
                      std::size_t& count) {
  const std::size_t first = inner.size();
  if (!r.take('{')) return false;
  r.blanks();
  if (r.take('}')) {
    count = 0;
    return true;
  }
  while (true) {
    std::string_view key, value;
    if (!r.string(key)) return false;
    r.blanks();
    if (!r.take(':')) return false;
    r.blanks();
    if (!r.string(value)) return false;
    for (std::size_t i = first; i < inner.size(); ++i)
      if (inner[i].first == key) return false;
    inner.emplace_back(key, value);
    const After next = afterMember(r);
    if (next == After::bad) return false;
    if (next == After::end) break;
  }
  count = inner.size() - first;
  return true;
}

}  // namespace

bool PlainJsonObject::read(std::string_view json) {
  members_.clear();
  inner_.clear();
  unescaped_.clear();
  // Unescaped text is never longer than its escaped text: with this room, views into it stay put.
  unescaped_.reserve(json.size());
  Reader r(json, unescaped_);
  r.blanks();
  if (!r.take('{')) return false;
  r.blanks();
  if (!r.take('}')) {
    while (true) {
      Member m;
      if (!r.string(m.key)) return false;
      r.blanks();
      if (!r.take(':')) return false;
      r.blanks();
      if (r.atEnd()) return false;
      const char c = r.peek();
      bool ok = false;
      if (c == '"') {
        m.kind = Kind::string;
        ok = r.string(m.text);
      } else if (c == '{') {
        m.kind = Kind::object;
        m.first = inner_.size();
        ok = readStringObject(r, inner_, m.count);
      } else if (c == 't' || c == 'f' || c == 'n') {
        m.kind = Kind::literal;
        ok = r.literal(m.text);
      } else {
        m.kind = Kind::integer;
        ok = r.integer(m.text);
      }
      // A key given twice: the library keeps the last value, and reads it.
      if (!ok || find(m.key)) return false;
      members_.push_back(m);
      const After next = afterMember(r);
      if (next == After::bad) return false;
      if (next == After::end) break;
    }
  }
  r.blanks();
  return r.atEnd();
}

const PlainJsonObject::Member* PlainJsonObject::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key == key) return &m;
  return nullptr;
}

AppFrame appFrameOf(const nlohmann::json& frame) {
  AppFrame f;
  if (!frame.is_object()) return f;
  if (auto t = frame.find("t"); t != frame.end() && t->is_string()) f.t = t->get<std::string>();
  if (auto id = frame.find("id"); id != frame.end()) f.id = *id;
  if (auto m = frame.find("method"); m != frame.end() && m->is_string()) f.method = m->get<std::string>();
  if (auto p = frame.find("path"); p != frame.end() && p->is_string()) f.path = p->get<std::string>();
  if (auto h = frame.find("headers"); h != frame.end() && !h->is_null()) {
    f.headersShape = h->is_object() ? AppFrame::Shape::plain : AppFrame::Shape::other;
    if (h->is_object())
      for (auto it = h->begin(); it != h->end(); ++it)
        f.headers.emplace_back(nv::text::lower(it.key()), it->is_string() ? it->get<std::string>() : it->dump());
  }
  if (auto b = frame.find("body"); b != frame.end() && !b->is_null()) {
    f.bodyShape = b->is_string() ? AppFrame::Shape::plain : AppFrame::Shape::other;
    if (b->is_string()) f.body = b->get<std::string>();
  }
  auto kdf = frame.find("kdf");
  f.kdf2 = kdf != frame.end() && kdf->is_number_integer() && *kdf == 2;
  return f;
}

bool appFrameOf(const PlainJsonObject& object, AppFrame& f) {
  using Kind = PlainJsonObject::Kind;
  f = AppFrame();
  auto isNull = [](const PlainJsonObject::Member& m) { return m.kind == Kind::literal && m.text == "null"; };
  for (const auto& m : object.members()) {
    const std::string_view key = m.key;
    if (key == "t") {
      if (m.kind == Kind::string) f.t = std::string(m.text);
    } else if (key == "id") {
      if (m.kind == Kind::object) return false;
      if (m.kind == Kind::string) {
        f.id = std::string(m.text);
      } else if (m.kind == Kind::integer) {
        std::int64_t n = 0;
        std::from_chars(m.text.data(), m.text.data() + m.text.size(), n);
        f.id = n;
      } else if (!isNull(m)) {
        f.id = m.text == "true";
      }
    } else if (key == "method") {
      if (m.kind == Kind::string) f.method = std::string(m.text);
    } else if (key == "path") {
      if (m.kind == Kind::string) f.path = std::string(m.text);
    } else if (key == "headers") {
      if (isNull(m)) continue;
      f.headersShape = m.kind == Kind::object ? AppFrame::Shape::plain : AppFrame::Shape::other;
      if (m.kind != Kind::object) continue;
      auto inner = object.inner(m);
      f.headers.reserve(inner.size());
      for (const auto& [name, value] : inner) f.headers.emplace_back(name, value);
      // The library keeps an object's members in the order of their names.
      std::sort(f.headers.begin(), f.headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& header : f.headers)
        for (auto& c : header.first)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    } else if (key == "body") {
      if (isNull(m)) continue;
      f.bodyShape = m.kind == Kind::string ? AppFrame::Shape::plain : AppFrame::Shape::other;
      if (m.kind == Kind::string) f.body = std::string(m.text);
    } else if (key == "kdf") {
      f.kdf2 = m.kind == Kind::integer && m.text == "2";
    }
  }
  return true;
}

void appendJsonString(std::string& out, std::string_view text) {
  std::size_t escapes = 0;
  for (const char c : text) {
    const auto kind = classOf(c);
    if (kind == kOther) {
      out += nlohmann::ordered_json(std::string(text))
                 .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      return;
    }
    escapes += kind != kPlain;
  }
  // Written through a pointer into room made once: answers are kilobytes.
  const std::size_t at = out.size();
  out.resize(at + 2 + text.size() + escapes);
  char* o = out.data() + at;
  *o++ = '"';
  if (escapes == 0) {
    std::copy(text.begin(), text.end(), o);
    o += text.size();
  } else {
    for (const char c : text) {
      if (classOf(c) != kPlain) *o++ = '\\';
      *o++ = c;
    }
  }
  *o = '"';
}

std::string relayFrameText(std::string_view connection, std::string_view frame) {
  std::string out;
  out.reserve(16 + connection.size() + frame.size() + frame.size() / 8);
  out += "{\"c\":";
  appendJsonString(out, connection);
  out += ",\"f\":";
  appendJsonString(out, frame);
  out += '}';
  return out;
}

std::string sealedRelayFrameText(std::string_view connection, nv::RemoteSession& session, std::string_view text) {
  // The sealed frame {"e":"<base64>"} as a JSON string: its quotes escaped, its base64 as it is.
  std::string out;
  out.reserve(32 + connection.size() + (text.size() + 30) / 3 * 4);
  out += "{\"c\":";
  appendJsonString(out, connection);
  out += ",\"f\":\"{\\\"e\\\":\\\"";
  session.sealBase64(out, text);
  out += "\\\"}\"}";
  return out;
}

}  // namespace kep
