/*
 * Holds the text of the hub's error codes as fixed constants and writes one as JSON for an answer.
 */
#include "nv_core/errors/kep_error_code.h"

#include <string>

namespace nv {

// The constructor is constexpr and its arguments are literals, so these constants are ready before
// any dynamic initialisation runs, and their views stay valid for the whole program.
const KepErrorCode KepErrorCode::storageUnwritable{"NV-KEP-006", "recording storage full or unwritable"};
const KepErrorCode KepErrorCode::mediaEngineDown{"NV-KEP-007", "media engine (go2rtc) down"};
const KepErrorCode KepErrorCode::recordingOnBootDevice{"NV-KEP-015",
                                                       "recording refused: that disk is the one this hub boots from"};
const KepErrorCode KepErrorCode::restoreRefused{
    "NV-KEP-020",
    "restore refused: the hub is running, the state directory holds a hub in use, or the backup is from a newer hub"};
const KepErrorCode KepErrorCode::backupNotVerified{
    "NV-KEP-021", "backup archive did not verify: not a hub backup, damaged, or altered"};

// The ordered object keeps code ahead of summary in the output.
nlohmann::ordered_json KepErrorCode::toJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = std::string(code_);
  j["summary"] = std::string(summary_);
  return j;
}

}  // namespace nv
