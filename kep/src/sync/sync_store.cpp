/*
 * Keeps synchronised key/value entries, numbered by one hub-wide revision that is stored as a hub
 * setting. Incoming entries are judged one by one, and the entry with the later updatedAt wins. An
 * accepted entry takes the next revision, and a reader asks for everything above the revision it
 * names. Values the hub owns are refused from outside and are added to the answer from a callback
 * instead of the table.
 */
#include "sync/sync_store.h"

#include <optional>
#include <stdexcept>

#include "nv_core/models/iso_time.h"
#include "nv_core/net/url_credentials.h"
#include "state/db_time.h"
#include "state/hub_database.h"
#include "state/hub_settings.h"

namespace kep {

namespace {

constexpr std::string_view kRevisionKey = "sync.revision";

using Json = nlohmann::ordered_json;

// Invalid UTF-8 is replaced, where the default handler would throw in the middle of a batch.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::optional<UtcTime> entryTime(const Json& value) {
  auto it = value.find("updatedAt");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return nv::parseIsoTime(it->get_ref<const std::string&>());
}

}  // namespace

SyncStore::SyncStore(HubDatabase& db) : db_(db) {}

bool SyncStore::isHubOwnedKey(std::string_view key) { return key == "cameras"; }

std::int64_t SyncStore::revision() {
  auto text = readHubSetting(db_, kRevisionKey);
  if (!text) return 0;
  // A missing or unreadable revision counts as 0, so the next one is 1.
  return parseDecimal(*text).value_or(0);
}

void SyncStore::storeRevision(std::int64_t revision) { writeHubSetting(db_, kRevisionKey, std::to_string(revision)); }

// Moves the revision without touching an entry. Readers at the old revision are then behind, which
// is what makes since() send them the hub-owned values again.
std::int64_t SyncStore::bump() {
  std::int64_t next = revision() + 1;
  storeRevision(next);
  return next;
}

Json SyncStore::apply(const Json& entries) {
  // Thrown before anything is written; a bad single entry only gets an outcome and does not stop
  // the rest.
  if (!entries.is_array()) throw std::invalid_argument("entries must be a list");
  Json outcomes = Json::object();
  bool changed = false;
  for (const auto& entry : entries) {
    const Json* key = nullptr;
    const Json* value = nullptr;
    if (entry.is_object()) {
      if (auto k = entry.find("key"); k != entry.end()) key = &*k;
      if (auto v = entry.find("value"); v != entry.end()) value = &*v;
    }
    // The name under which the outcome is reported: a missing key becomes "null" and the number 5
    // becomes "5". When a key comes twice in one batch, the later outcome replaces the earlier
    // one.
    const std::string name = key == nullptr ? "null" : key->is_string() ? key->get<std::string>() : key->dump();
    if (key == nullptr || !key->is_string() || name.empty() || value == nullptr || !value->is_object()) {
      outcomes[name] = "malformed";
      continue;
    }
    if (isHubOwnedKey(name)) {
      outcomes[name] = "hubOwned";
      continue;
    }
    auto at = entryTime(*value);
    auto device = value->find("deviceId");
    // The device id must be present as a text, but it plays no part in deciding which value wins.
    if (!at || device == value->end() || !device->is_string()) {
      outcomes[name] = "malformed";
      continue;
    }
    {
      auto st = db_.prepare("SELECT value FROM sync_kv WHERE key = ?");
      st.bindAll(name);
      if (st.step()) {
        Json stored = Json::parse(st.text(0).value_or(""));
        if (stored.is_object()) {
          auto storedAt = entryTime(stored);
          // Equal times count as stale, so sending the same entry again changes nothing: against a
          // stored 10:00, another 10:00 is refused and 10:01 is applied. A stored value without a
          // readable time gives way to the new one.
          if (storedAt && *storedAt >= *at) {
            outcomes[name] = "stale";
            continue;
          }
        }
      }
    }
    // Each applied entry gets a number of its own: from revision 7, two applied entries get 8 and
    // 9.
    const std::int64_t next = revision() + 1;
    storeRevision(next);
    // updated_at holds the entry's own time, not the time of arrival.
    db_.run(
        "INSERT INTO sync_kv (key, value, revision, updated_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, revision = excluded.revision, "
        "updated_at = excluded.updated_at",
        name, compact(*value), next, formatDbTime(*at));
    outcomes[name] = "applied";
    changed = true;
  }
  Json result;
  result["revision"] = revision();
  result["outcomes"] = std::move(outcomes);
  result["changed"] = changed;
  return result;
}

Json SyncStore::since(std::int64_t since) {
  // Read before the rows: an entry stored in between is then sent again to a caller that asks from
  // the returned revision, rather than missed.
  const std::int64_t current = revision();
  Json list = Json::array();
  {
    auto st = db_.prepare("SELECT key, value, revision FROM sync_kv WHERE revision > ? ORDER BY revision");
    st.bindAll(since);
    while (st.step()) {
      Json e;
      e["key"] = st.text("key").value_or("");
      e["value"] = Json::parse(st.text("value").value_or(""));
      e["revision"] = st.integer("revision").value_or(0);
      list.push_back(std::move(e));
    }
  }
  // Hub-owned values have no revision of their own. They go out whole, under the current revision,
  // to a reader that is behind; one that is up to date gets none.
  if (since < current && hubOwned_) {
    for (const auto& [key, value] : hubOwned_()) {
      // A null means that there is nothing to send for this key, so it is left out.
      if (value.is_null()) continue;
      Json e;
      e["key"] = key;
      e["value"] = nv::scrubSecrets(value);
      e["revision"] = current;
      e["hubOwned"] = true;
      list.push_back(std::move(e));
    }
  }
  Json result;
  result["revision"] = current;
  result["entries"] = std::move(list);
  return result;
}

}  // namespace kep
