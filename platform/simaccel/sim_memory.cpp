/*
 * Turns a simulated physical address and length into host memory. The placement is settled first,
 * the area is mapped once on first use, and lookups try the area before the contiguous-memory
 * buffers. The placement check keeps those two ranges apart, so the order of the lookups does not
 * decide what an address means.
 */
#include "platform/simaccel/sim_memory.h"

#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace sim {
namespace {

AcceleratorArea reserve_area() {
    const AreaPlacement placement = area_placement(true);
    AcceleratorArea area{placement.address, placement.size, nullptr};
    void* p = ::mmap(nullptr, area.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // On failure address and size stay set, so in_area() still answers while resolve() skips the
    // area.
    area.memory = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    return area;
}

}  // namespace

AreaPlacement area_placement(bool report) {
    AreaPlacement area{0x180000000ULL, 0x20000000ULL};
    if (const char* env = std::getenv("VISICAM_SIM_AREA")) {
        uint64_t address = 0, size = 0;
        char tail = 0;
        // The trailing %c catches leftover text: "180000000,20000000" converts two items, but
        // "180000000,20000000x" converts three and is refused.
        const bool parsed = std::sscanf(env, "%" SCNx64 ",%" SCNx64 "%c", &address, &size, &tail) == 2;
        // The area must be non-empty, must not wrap, and must stay clear of the contiguous-memory
        // pool so that a physical address names one thing only.
        const uint64_t pool_end = uint64_t(mmngr_sim::kPoolBase) + mmngr_sim::kPoolSize;
        const bool valid = parsed && address != 0 && size != 0 && address + size > address &&
                           (address >= pool_end || address + size <= mmngr_sim::kPoolBase);
        if (valid)
            area = {address, size};
        else if (report)
            std::fprintf(stderr, "[simulated board] ignoring VISICAM_SIM_AREA=%s (want ADDR,SIZE in hex)\n", env);
    }
    return area;
}

const AcceleratorArea& accelerator_area() {
    static const AcceleratorArea area = reserve_area();
    return area;
}

bool in_area(uint64_t address, uint64_t size) {
    const AcceleratorArea& area = accelerator_area();
    // Compares offsets rather than end addresses, which could overflow. The size test must come
    // before the last subtraction, which would otherwise wrap.
    return address >= area.address && size <= area.size && address - area.address <= area.size - size;
}

MemorySpan resolve(uint64_t address, uint64_t size) {
    const AcceleratorArea& area = accelerator_area();
    if (area.memory && in_area(address, size)) return {area.memory + (address - area.address), nullptr};
    // A wrapping range is refused before the buffer lookup.
    if (address + size < address) return {};
    auto mapping = mmngr_sim::by_phys(address, size);
    if (!mapping) return {};
    uint8_t* data = mapping->cpu + (address - mapping->phys);
    return {data, std::move(mapping)};
}

}  // namespace sim
