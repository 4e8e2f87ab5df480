#include "tests/source_dir.h"

#include <cstdlib>

namespace nv::testing {

std::string sourceDir() {
  if (const char* set = std::getenv("NV_SOURCE_DIR"); set && *set) return set;
  return NV_TEST_SOURCE_DIR;
}

}  // namespace nv::testing
