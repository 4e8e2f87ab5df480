#pragma once

// What the hub would find at an address with an account, before the camera is added: what it says about
// itself, whether it answered ONVIF, a still, and candidate stream sets (its own ONVIF streams and the camera
// database's profiles for its maker and model), each tried once on RTSP, one of them recommended. Stores nothing.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nv_core/library/camera_db.h"
#include "nv_core/models/camera_stream.h"
#include "nv_core/models/enum_names.h"

namespace kep {

enum class CandidateOrigin { camera, family };
enum class CandidateVerdict { confirmed, ambiguous, absent, notTried };

}  // namespace kep

template <>
struct nv::EnumNames<kep::CandidateOrigin> {
  static constexpr std::string_view type = "CandidateOrigin";
  static constexpr std::array<std::string_view, 2> names{"camera", "family"};
};
template <>
struct nv::EnumNames<kep::CandidateVerdict> {
  static constexpr std::string_view type = "CandidateVerdict";
  static constexpr std::array<std::string_view, 4> names{"confirmed", "ambiguous", "absent", "notTried"};
};

namespace kep {

struct ProbeCandidate {
  std::string id;
  std::string label;
  CandidateOrigin origin = CandidateOrigin::family;
  std::string reason;
  std::vector<nv::CameraStream> streams;  // the URLs carry the account
  std::vector<std::string> paths;
  std::optional<int> port;
  CandidateVerdict verdict = CandidateVerdict::notTried;
  bool recommended = false;

  // The stream URLs keep the user name and show "***" for the password.
  nlohmann::ordered_json toJson() const;
};

struct ProbeReport {
  std::string host;
  std::vector<ProbeCandidate> candidates;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<std::string> firmware;
  bool answeredOnvif = false;
  std::optional<std::string> error;     // only when there is no candidate and the ONVIF read failed
  std::optional<std::string> snapshot;  // a data URL
  std::optional<std::string> onvifError;

  nlohmann::ordered_json toJson() const;
};

// Exactly one marked (none of an empty list), the order kept: the camera's own with 3 or more streams, else a
// confirmed database profile that is no generic shape, else the camera's own, else the first confirmed, else
// the first.
std::vector<ProbeCandidate> markRecommended(std::vector<ProbeCandidate> candidates);

// The reason a database profile is offered, by how it matched.
std::string suggestionReason(nv::ProfileMatch match);

}  // namespace kep
