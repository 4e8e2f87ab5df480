/*
 * Appends compact JSON to the end of a string the caller owns. writeJsonTree walks a value
 * recursively and writes strings and integers itself, while floats and rarer types go to the
 * library through writeJsonValue. KeptJsonText holds the last value with its text and uses
 * sameJsonText to decide whether that text can be appended again.
 */
#include "http/json_text.h"

#include <array>
#include <charconv>
#include <cstring>

namespace kep {

namespace {

// The bytes a JSON string cannot hold as they are, and those that are not ASCII.
constexpr std::array<bool, 256> kNotPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

}  // namespace

// The text is read once: runs of plain bytes are copied whole and only the bytes between them are
// escaped. For a"b the quote at i = 1 copies a, sets plain to 2 and writes \", and the last append
// adds b.
void writeJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kNotPlain[c]) continue;
    if (c >= 0x80) {
      // Drops what this call has appended, opening quote included, because the library writes the
      // whole string with its own quotes.
      out.resize(start);
      writeJsonValue(out, nlohmann::ordered_json(std::string(text)));
      return;
    }
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

void writeJsonInteger(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void writeJsonValue(std::string& out, const nlohmann::ordered_json& value) {
  out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void writeJsonTree(std::string& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const nlohmann::ordered_json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        writeJsonString(out, key);
        out += ':';
        writeJsonTree(out, member);
      }
      out += '}';
      return;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& member : value) {
        if (!first) out += ',';
        first = false;
        writeJsonTree(out, member);
      }
      out += ']';
      return;
    }
    case Type::string: writeJsonString(out, value.get_ref<const std::string&>()); return;
    case Type::number_integer: writeJsonInteger(out, value.get<std::int64_t>()); return;
    // Has its own branch because a value above the signed maximum would come out negative through
    // writeJsonInteger.
    case Type::number_unsigned: {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Type::null: out += "null"; return;
    default: writeJsonValue(out, value);
  }
}

bool sameJsonText(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  using Type = nlohmann::ordered_json::value_t;
  // The library's == holds 1 and 1.0 equal although their texts differ, so the types are compared
  // first.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::object: {
      const auto& x = a.get_ref<const nlohmann::ordered_json::object_t&>();
      const auto& y = b.get_ref<const nlohmann::ordered_json::object_t&>();
      if (x.size() != y.size()) return false;
      // The sizes are equal here, so j needs no end check of its own.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !sameJsonText(i->second, j->second)) return false;
      return true;
    }
    case Type::array: {
      const auto& x = a.get_ref<const nlohmann::ordered_json::array_t&>();
      const auto& y = b.get_ref<const nlohmann::ordered_json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!sameJsonText(x[i], y[i])) return false;
      return true;
    }
    case Type::number_float: {
      // By their bits: -0.0 is written apart from 0.0, and a NaN is written again.
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0 && x == y;
    }
    default: return a == b;
  }
}

void KeptJsonText::append(std::string& out, nlohmann::ordered_json fresh) {
  // Until the first write value_ is null and text_ is empty, so without written_ a fresh null
  // would match and append nothing.
  if (!written_ || !sameJsonText(fresh, value_)) {
    value_ = std::move(fresh);
    text_.clear();
    writeJsonTree(text_, value_);
    written_ = true;
  }
  out += text_;
}

}  // namespace kep
