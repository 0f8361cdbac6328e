// The simulated UVC cameras behind "/dev/videoN", configured by VISICAM_SIM_CAMERAS.
#pragma once

#include <memory>

#include "platform/simcore/sim_device.h"

namespace sim {

// The camera node /dev/video<index>, or null with errno ENOENT when there is none.
std::shared_ptr<SimDevice> open_camera(int index);

}  // namespace sim
