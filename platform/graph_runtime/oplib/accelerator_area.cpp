#include "platform/graph_runtime/oplib/accelerator_area.h"

#include "platform/simaccel/sim_memory.h"

namespace oplib {

AcceleratorArea accelerator_area() {
    // The simulated accelerator reports its own setting problems; this only follows it.
    const sim::AreaPlacement placement = sim::area_placement(false);
    return {placement.address, placement.size};
}

}  // namespace oplib
