#pragma once

// Small JSON documents that paired phones keep on the hub so that every phone of the household sees the same.
// Concurrent writes of one key are settled by the documents' own update times (the later wins, the stored one
// wins a tie); a hub-wide revision lets a device fetch only what changed since it last looked. Hub-owned
// entries ("cameras") are served read-only beside the app's keys, with secrets removed.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace kep {

class HubDatabase;

class SyncStore {
 public:
  // The entries the hub itself publishes, by key.
  using HubOwnedProvider = std::function<std::map<std::string, nlohmann::ordered_json>()>;

  explicit SyncStore(HubDatabase& db);

  void setHubOwned(HubOwnedProvider provider) { hubOwned_ = std::move(provider); }
  static bool isHubOwnedKey(std::string_view key);

  std::int64_t revision();
  // The revision plus one, stored; the hub calls it whenever its own entries change.
  std::int64_t bump();

  // `entries` is a JSON list of {key, value}. Returns {revision, outcomes, changed}; each outcome is "applied",
  // "stale", "malformed" or "hubOwned". Bad entries never fail the batch; a SQLite error ends it and leaves the
  // entries before it applied. Throws std::invalid_argument when `entries` is not a list.
  nlohmann::ordered_json apply(const nlohmann::ordered_json& entries);

  // {revision, entries}: every stored entry newer than `since`, oldest first, then the hub-owned entries when
  // the caller is behind.
  nlohmann::ordered_json since(std::int64_t since);

 private:
  void storeRevision(std::int64_t revision);

  HubDatabase& db_;
  HubOwnedProvider hubOwned_;
};

}  // namespace kep
