// The accelerator's memory area as the simulated board defines it: 0x180000000 + 0x20000000,
// overridden by VISICAM_SIM_AREA=ADDR,SIZE (hexadecimal).
#pragma once

#include <cstdint>

namespace oplib {

struct AcceleratorArea {
    uint64_t address;
    uint64_t size;

    // True when [start, start + length) lies inside the area (without overflow).
    bool contains(uint64_t start, uint64_t length) const {
        return start >= address && length <= size && start - address <= size - length;
    }
};

AcceleratorArea accelerator_area();

}  // namespace oplib
