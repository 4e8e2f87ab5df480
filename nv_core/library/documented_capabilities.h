#pragma once

// The one place where what a maker documents changes what the hub believes of a camera: a probed audio or PTZ
// verdict the documentation contradicts is lowered, never raised.

#include "nv_core/library/camera_db.h"
#include "nv_core/models/camera_capabilities.h"

namespace nv {

CameraCapabilities withDocumented(const CameraCapabilities& probed, const DocumentedCapabilities& documented);

}  // namespace nv
