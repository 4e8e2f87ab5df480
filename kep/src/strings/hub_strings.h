#pragma once
// The hub's display strings: the core's stream and lens wording, unchanged, in the one constant instance that
// the hub hands to the code naming streams.

#include "nv_core/strings.h"

namespace kep {

class HubStrings final : public nv::CoreStrings {};

inline const HubStrings& hubStrings() {
  static const HubStrings strings;
  return strings;
}

}  // namespace kep
