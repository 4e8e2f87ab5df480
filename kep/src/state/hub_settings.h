#pragma once

// The hub's one key/value table. Every key has one owner, the only code that writes it; values are texts and
// an absent value is a deleted row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kep {

class HubDatabase;

std::optional<std::string> readHubSetting(HubDatabase& db, std::string_view key);
// A text replaces the key's value; none deletes the key.
void writeHubSetting(HubDatabase& db, std::string_view key, const std::optional<std::string>& value);
// A decimal integer (optional sign, digits only); none for any other text.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace kep
