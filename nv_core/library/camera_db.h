#pragma once

// The camera database: a read-only catalogue of camera brands and models shipped beside the hub as
// "camera_db.json". It tells which RTSP paths a model serves, which paths makers publish, what makers document
// about a model's hardware, and which maker interface ("door") controls it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nv {

enum class ChannelFormat { plain, pad2 };
enum class NightLight { infrared, colour, hybrid, none };
// Why a profile is worth trying, in the order the probe's reason texts follow.
enum class ProfileMatch { documented, model, brand, family, generic };

std::string toString(ChannelFormat f);  // "ChannelFormat.pad2"
std::string toString(NightLight l);     // "NightLight.colour"
std::string toString(ProfileMatch m);   // "ProfileMatch.brand"

struct ProfileEvidence {
  std::vector<std::string> brands;
  std::int64_t modelCount = 0;
  std::vector<std::string> examples;
  std::optional<std::string> source;
  std::optional<std::string> verifiedOn;
  bool operator==(const ProfileEvidence&) const = default;
};

struct StreamProfile {
  std::string id;
  std::string label;
  std::int64_t port = 554;
  std::vector<std::string> paths;  // main stream first
  bool builtin = false;
  std::string origin = "crawled";  // "model" marks a profile never offered as a brand match
  ProfileEvidence evidence;
  bool operator==(const StreamProfile&) const = default;
};

struct DocumentedProfile {
  std::string id;
  std::string label;
  std::vector<std::string> brands;
  std::int64_t port = 554;
  std::vector<std::string> paths;  // may hold "{channel}", "{username}", "{password}"
  std::optional<ChannelFormat> channelFormat;
  std::optional<std::string> verifiedOn;
  std::optional<std::string> source;
  std::optional<std::string> duplicateOf;
  bool operator==(const DocumentedProfile&) const = default;
};

// What a maker documents about a model's hardware; every field optional.
struct DocumentedCapabilities {
  std::optional<bool> mic;
  std::optional<bool> twoWay;
  std::optional<bool> ptz;
  std::optional<std::string> ptzMode;
  std::optional<bool> autotrack;
  std::optional<NightLight> light;
  std::optional<std::string> form;
  bool operator==(const DocumentedCapabilities&) const = default;
};

struct ControlPairing {
  std::string api;  // the door, e.g. "reolink_http_json_cgi"
  bool operator==(const ControlPairing&) const = default;
};

struct CameraDbModel {
  std::string brand;
  std::string model;
  std::vector<std::string> profiles;  // stream-profile ids
  std::vector<std::string> aliases;
  std::optional<ControlPairing> control;
  DocumentedCapabilities caps;

  // Compares in plain form, or in model shape when loose; an empty text never matches.
  bool matches(std::string_view text, bool loose) const;
};

struct CameraDbBrand {
  std::string brand;
  std::optional<std::string> controlProfile;
};

struct BrandDefaults {
  std::string brand;  // the file's default logins are validated and not kept
};

struct ControlApis {
  nlohmann::json profiles = nlohmann::json::object();  // door -> control profile object, as read
  std::optional<nlohmann::json> profileFor(const std::optional<std::string>& door) const;
};

struct SnapshotCandidate {
  std::int64_t port = 80;
  std::string path;  // may hold "[USERNAME]", "[PASSWORD]", "[CHANNEL]"
  bool operator==(const SnapshotCandidate&) const = default;
};

struct ProfileSuggestion {
  StreamProfile profile;
  ProfileMatch match;
};

// A file that is not the catalogue's shape; the message names the first wrong value ("models[2].brand: ...").
class CameraDbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using OptText = std::optional<std::string>;

class CameraDb {
 public:
  std::vector<StreamProfile> profiles;
  std::vector<std::pair<std::string, ProfileEvidence>> builtinEvidence;  // by built-in template id
  std::vector<DocumentedProfile> documented;
  std::vector<CameraDbModel> models;
  std::vector<CameraDbBrand> brands;
  std::vector<BrandDefaults> credentials;
  std::vector<std::pair<std::string, std::string>> controlProfiles;  // brand -> door, in file order
  ControlApis controlApis;
  std::vector<SnapshotCandidate> snapshots;

  // Strict: one wrong value anywhere refuses the whole text.
  static CameraDb parse(std::string_view text);

  // The process-wide database, empty until a load succeeds. Read it at the moment of use; keep no copy.
  static const CameraDb& instance();
  // Reads and parses only while the instance holds none of the file's own profiles; a failure is logged through
  // the core log hook and leaves the instance as it was. Returns the instance after the attempt.
  static const CameraDb& load(const std::function<std::string()>& readText);
  // Back to the empty database.
  static void resetInstance();

  const std::optional<ProfileEvidence> evidenceForBuiltin(std::string_view id) const;

  // Lookups; none of them fails on odd input.
  const CameraDbModel* modelFor(const OptText& maker, const OptText& model) const;
  DocumentedCapabilities documentedCapabilitiesFor(const OptText& maker, const OptText& model) const;
  bool knowsBrand(std::string_view brand) const;
  std::optional<ControlPairing> controlPairingFor(const OptText& maker, const OptText& model) const;
  std::optional<std::string> brandForModel(const OptText& maker, const OptText& model) const;
  std::vector<StreamProfile> allProfiles() const;
  std::vector<ProfileSuggestion> suggestProfiles(const OptText& maker, const OptText& model) const;
  // Note the order: the model text first.
  std::optional<std::pair<std::string, std::string>> identify(const OptText& model, const OptText& maker) const;
};

// Text normalisers of the lookups.
std::string plainForm(std::string_view text);   // trimmed, lower case
std::string modelShape(std::string_view text);  // lower case, only a-z 0-9 +
std::string brandKey(std::string_view text);    // lower case, only a-z 0-9
bool looseBrandMatch(std::string_view a, std::string_view b);

// The start step: tries NVHUB_CAMERA_DB (envValue), the shared data folder and the executable's folder, loads the
// first existing file and logs the "camera mapping: " line. Returns the path loaded, if any.
std::optional<std::filesystem::path> loadCameraDbFromCandidates(
    const std::optional<std::string>& envValue, const std::filesystem::path& executableDir,
    const std::filesystem::path& sharedPath = "/usr/share/norvalight-hub/camera_db.json");

}  // namespace nv
