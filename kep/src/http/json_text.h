#pragma once
// JSON written straight into an answer's body, byte for byte as the JSON library's dump(-1) with replacement of
// invalid UTF-8 writes it: for routes whose answers are long lists, where building the tree first costs more than
// the query behind it.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kep {

// A JSON string: '"' and '\' escaped, \b \t \n \f \r by name, other control characters as \u00xx, the rest as it
// is; text that is not ASCII goes through the JSON library, whose reading of UTF-8 (and of what is not) decides.
void writeJsonString(std::string& out, std::string_view text);
void writeJsonInteger(std::string& out, std::int64_t value);
// Any value, through the JSON library.
void writeJsonValue(std::string& out, const nlohmann::ordered_json& value);
// A whole tree, the same bytes as writeJsonValue: objects, arrays, strings and integers written here, floats and
// what else is rare through the JSON library, whose writer reads every byte of a string one by one.
void writeJsonTree(std::string& out, const nlohmann::ordered_json& value);

// Whether two values are written as the same text: of the same types throughout (1 and 1.0 are not), with equal
// members in the same order.
bool sameJsonText(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// The text of a value that is read afresh for every answer but seldom changes: written again only when the value
// differs from the one it was last written from.
class KeptJsonText {
 public:
  void append(std::string& out, nlohmann::ordered_json fresh);

 private:
  nlohmann::ordered_json value_;
  std::string text_;
  bool written_ = false;
};

}  // namespace kep
