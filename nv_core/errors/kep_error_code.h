#pragma once
// The hub's own error codes ("NV-KEP-..."): a code and a one-line summary that answers, logs and health reports
// carry. Below the HTTP layer, so that a service names the same code its routes answer with.

#include <string_view>

#include <nlohmann/json.hpp>

namespace nv {

class KepErrorCode {
 public:
  static const KepErrorCode storageUnwritable;
  static const KepErrorCode mediaEngineDown;
  static const KepErrorCode recordingOnBootDevice;
  static const KepErrorCode restoreRefused;
  static const KepErrorCode backupNotVerified;

  std::string_view code() const { return code_; }
  std::string_view summary() const { return summary_; }
  // {code, summary}.
  nlohmann::ordered_json toJson() const;
  bool operator==(const KepErrorCode& o) const { return code_ == o.code_; }

 private:
  constexpr KepErrorCode(std::string_view code, std::string_view summary) : code_(code), summary_(summary) {}
  std::string_view code_;
  std::string_view summary_;
};

}  // namespace nv
