/*
 * Offers two groups of calls over one database: those that take a camera id work on that camera's
 * row, and the named accessors each fix one "recording." key on top of the generic setting calls.
 * Optional values mean the same throughout the accessors: reading none says that nothing usable is
 * stored, and writing none deletes the key. The retention call bundles values of both groups into
 * one plain struct.
 */
#pragma once

// What the user decided about recording: per camera (rows of `recording_settings`) and for the hub as a whole
// (the "recording." keys of `hub_settings`).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "state/db_time.h"
#include "state/hub_settings.h"

namespace kep {

class HubDatabase;

// The default values are also the answer for a camera that has no row.
struct CameraRecordingSetting {
  bool enabled = false;
  std::optional<std::int64_t> days;  // none: the hub's default window
  bool recordMain = false;

  nlohmann::ordered_json toJson() const;
  friend bool operator==(const CameraRecordingSetting&, const CameraRecordingSetting&) = default;
};

// retentionPolicy() leaves this value in place, as it reads no setting for it.
inline constexpr std::int64_t kMinimumFreeBytes = 10'000'000'000;

// The inputs of the recording service's retention policy, read fresh at each call.
struct RetentionSettings {
  // Holds only cameras with days of their own; one that is absent here follows defaultDays.
  std::map<std::string, std::int64_t> cameraDays;
  std::optional<std::int64_t> defaultDays;
  std::optional<std::int64_t> budgetBytes;
  std::int64_t minimumFreeBytes = kMinimumFreeBytes;

  friend bool operator==(const RetentionSettings&, const RetentionSettings&) = default;
};

class RecordingRepository {
 public:
  // The database is kept by reference and must outlive the repository. The clock only stamps
  // updated_at, so another one can be passed to fix the time.
  explicit RecordingRepository(HubDatabase& db, Clock now = dbNow);

  CameraRecordingSetting settingFor(std::string_view cameraId);
  // Replaces all the settings of the row: passing none for days clears a window stored before.
  void saveCameraSetting(std::string_view cameraId, bool enabled, std::optional<std::int64_t> days, bool recordMain);
  // All or nothing: one transaction over every id.
  void setEnabledInBulk(const std::vector<std::string>& cameraIds, bool enabled);
  std::set<std::string> enabledCameras();
  std::set<std::string> mainStreamCameras();
  std::map<std::string, std::int64_t> cameraDays();
  void forget(std::string_view cameraId);
  RetentionSettings retentionPolicy();

  // The generic calls take the full key, prefix included, and do not check it.
  std::optional<std::string> setting(std::string_view key);
  std::optional<std::int64_t> intSetting(std::string_view key);
  void putSetting(std::string_view key, const std::optional<std::string>& value);
  // Stored as decimal text, the form that intSetting parses: 30 becomes "30".
  void putIntSetting(std::string_view key, std::optional<std::int64_t> value);

  std::optional<std::string> directory() { return setting("recording.directory"); }
  // Takes a plain string, so unlike the setters below it cannot delete its key.
  void setDirectory(const std::string& path) { putSetting("recording.directory", path); }
  std::optional<std::string> diskUuid() { return setting("recording.diskUuid"); }
  void setDiskUuid(const std::optional<std::string>& v) { putSetting("recording.diskUuid", v); }
  std::optional<std::string> share() { return setting("recording.share"); }
  void setShare(const std::optional<std::string>& v) { putSetting("recording.share", v); }
  std::optional<std::string> shareUser() { return setting("recording.shareUser"); }
  void setShareUser(const std::optional<std::string>& v) { putSetting("recording.shareUser", v); }
  std::optional<std::string> shareMountpoint() { return setting("recording.shareMountpoint"); }
  void setShareMountpoint(const std::optional<std::string>& v) { putSetting("recording.shareMountpoint", v); }
  std::optional<std::int64_t> budgetBytes() { return intSetting("recording.budgetBytes"); }
  void setBudgetBytes(std::optional<std::int64_t> v) { putIntSetting("recording.budgetBytes", v); }
  std::optional<std::int64_t> defaultDays() { return intSetting("recording.defaultDays"); }
  void setDefaultDays(std::optional<std::int64_t> v) { putIntSetting("recording.defaultDays", v); }
  // On unless stored as anything but 1.
  bool clipAudio();
  void setClipAudio(std::optional<bool> v);

 private:
  // The query must select the camera id as its first column; rows where that is NULL are skipped.
  std::set<std::string> idSet(std::string_view sql);

  HubDatabase& db_;
  Clock now_;
};

}  // namespace kep
