#include "http/json_text.h"

#include <charconv>

namespace kep {

void writeJsonString(std::string& out, std::string_view text) {
  for (const char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      writeJsonValue(out, nlohmann::ordered_json(std::string(text)));
      return;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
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

}  // namespace kep
