#include "nv_core/strings.h"

namespace nv {

std::string CoreStrings::streamLabel(int streamNumber) const { return "Stream " + std::to_string(streamNumber); }

std::string CoreStrings::lensLabel(int lensNumber, std::string_view streamName) const {
  std::string out = "Lens " + std::to_string(lensNumber) + " ";
  out += streamName;
  return out;
}

}  // namespace nv
