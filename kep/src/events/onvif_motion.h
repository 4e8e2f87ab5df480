#pragma once
// The motion watches' subscriber over ONVIF PullPoint.

#include "events/motion_service.h"

namespace kep {

SubscriberFactory onvifSubscriberFactory();

}  // namespace kep
