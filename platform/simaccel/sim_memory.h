// Memory the simulated accelerator reaches: its reserved area, shared by every descriptor of the
// process, and the contiguous-memory buffers, found by their physical addresses.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/mmngr/mmngr_registry.h"

namespace sim {

// The reserved memory area: VISICAM_SIM_AREA=ADDR,SIZE (hexadecimal) or 0x180000000,0x20000000.
// Reserved on first use, committed page by page as it is written. memory is null if the
// reservation failed.
struct AcceleratorArea {
    uint64_t address = 0;
    uint64_t size = 0;
    uint8_t* memory = nullptr;
};
const AcceleratorArea& accelerator_area();

// Where the area lies, as VISICAM_SIM_AREA sets it (or the default), without reserving it; the
// operator library checks model placement against the same place. A setting that is malformed,
// empty, wrapping or overlapping the contiguous-memory pool is ignored, with a line on standard
// error when `report` is set.
struct AreaPlacement {
    uint64_t address;
    uint64_t size;
};
AreaPlacement area_placement(bool report);

// True when [address, address + size) lies inside the area.
bool in_area(uint64_t address, uint64_t size);

// A resolved range of simulated memory; `keep` holds a contiguous buffer alive while in use.
struct MemorySpan {
    uint8_t* data = nullptr;
    std::shared_ptr<mmngr_sim::Mapping> keep;
    explicit operator bool() const { return data != nullptr; }
};

// [address, address + size) in the area or inside one contiguous buffer; empty otherwise.
MemorySpan resolve(uint64_t address, uint64_t size);

}  // namespace sim
