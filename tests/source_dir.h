#pragma once
// The checkout a test binary was built from: NV_SOURCE_DIR as ctest sets it, else the tree it was configured in,
// so that a binary run by hand finds the stand-ins and fixtures of the tree too.

#include <string>

namespace nv::testing {

std::string sourceDir();

}  // namespace nv::testing
