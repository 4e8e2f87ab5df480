#include "state/hub_settings.h"

#include <charconv>

#include "state/hub_database.h"

namespace kep {

std::optional<std::string> readHubSetting(HubDatabase& db, std::string_view key) {
  // Kept until the database moves (health and the wall refresh ask some on every request or second). The mark
  // is taken before the read, so that a commit in between makes the next ask read again.
  // Inside a transaction nothing is kept: what it wrote may yet be rolled back.
  auto read = [&db, key] {
    auto st = db.cached("SELECT value FROM hub_settings WHERE key = ?");
    st->bindAll(key);
    return st->step() ? st->text(0) : std::nullopt;
  };
  if (db.inTransaction()) return read();
  const ChangeMark mark = db.changeMark();
  auto& kept = db.keptSettings();
  if (!kept.mark || !(*kept.mark == mark)) {
    kept.values.clear();
    kept.mark = mark;
  }
  if (auto it = kept.values.find(key); it != kept.values.end()) return it->second;
  auto value = read();
  kept.values.emplace(std::string(key), value);
  return value;
}

void writeHubSetting(HubDatabase& db, std::string_view key, const std::optional<std::string>& value) {
  if (value) {
    db.run("INSERT INTO hub_settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
           key, *value);
  } else {
    db.run("DELETE FROM hub_settings WHERE key = ?", key);
  }
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace kep
