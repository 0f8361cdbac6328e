#include "platform/graph_runtime/oplib/accelerator_area.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace oplib {

AcceleratorArea accelerator_area() {
    AcceleratorArea area{0x180000000ULL, 0x20000000ULL};
    if (const char* env = std::getenv("VISICAM_SIM_AREA")) {
        uint64_t address = 0, size = 0;
        if (std::sscanf(env, "%" SCNx64 ",%" SCNx64, &address, &size) == 2 && address != 0 && size != 0) {
            area = {address, size};
        }
    }
    return area;
}

}  // namespace oplib
