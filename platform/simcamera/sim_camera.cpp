#include "platform/simcamera/sim_camera.h"

#include <cerrno>

namespace sim {

std::shared_ptr<SimDevice> open_camera(int) {
    errno = ENOENT;
    return nullptr;
}

}  // namespace sim
