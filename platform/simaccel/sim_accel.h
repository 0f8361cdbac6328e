// The simulated Tarvo-AI accelerator behind "/dev/tarvoai0".
#pragma once

#include <memory>

#include "platform/simcore/sim_device.h"

namespace sim {

// A new, independent descriptor on the accelerator; all share the simulated memory.
std::shared_ptr<SimDevice> open_accelerator();

}  // namespace sim
