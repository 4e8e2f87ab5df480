// Arbitrary bytes as a camera document and as a stored wall list: the readers may refuse, never crash or hang.

#include "nv_core/models/camera.h"
#include "nv_core/models/hub_wall.h"
#include "nv_core/models/model_error.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto doc = nlohmann::ordered_json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  try {
    const nv::Camera camera = nv::Camera::fromJson(doc);
    // What was read must write and read again.
    const nv::Camera again = nv::Camera::fromJson(camera.toJson());
    if (again.toJson() != camera.toJson()) __builtin_trap();
    (void)camera.credentials();
    (void)camera.onvifAddress();
  } catch (const nv::JsonTypeError&) {
  }
  for (const auto& wall : nv::readHubWalls(doc)) {
    if (nv::HubWall::fromJson(wall.toJson()) != wall) __builtin_trap();
  }
  try {
    (void)nv::HubWall::fromJson(doc);
  } catch (const nv::JsonTypeError&) {
  }
  return 0;
}
