/*
 * Decides whether planned placements in accelerator memory stay inside the area or region they
 * belong to, returning nothing for an acceptable one and a ready-to-print refusal otherwise. The
 * checks keep no state and compare offsets and sizes by subtraction, because the sum of two 64-bit
 * values could wrap and look small.
 */
#include "app/accelerator_region.h"

#include <cstdio>

namespace {

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

std::optional<std::string> preprocess_area_refusal(const std::string& addr_map_path, uint64_t size,
                                                   uint64_t region_size) {
    if (size != 0 && size <= region_size) return std::nullopt;
    return "[ERROR] " + addr_map_path + " gives a pre-processing area of " + hex(size) +
           " bytes; it must be more than 0 and at most the " + hex(region_size) +
           " bytes of the accelerator memory region";
}

std::optional<std::string> map_range_refusal(const std::string& addr_map_path, const std::vector<MapRange>& ranges,
                                             uint64_t base, uint64_t area_size) {
    for (const MapRange& range : ranges) {
        // An empty range has no bytes to place, so its address is not checked, even when it lies
        // far outside the area.
        if (range.size == 0) continue;
        // Offsets from the area's start, so that nothing can wrap.
        const bool inside =
            range.address >= base && range.size <= area_size && range.address - base <= area_size - range.size;
        // With base 0x1000 and area_size 0x100, a range at 0x10F0 of 0x20 bytes has offset 0xF0,
        // above 0x100 - 0x20 = 0xE0, and is refused.
        if (inside) continue;
        return "[ERROR] " + addr_map_path + " places " + range.key + " at " + hex(range.address) + " (" +
               hex(range.size) + " bytes) outside the pre-processing area of " + hex(area_size) +
               " bytes from data_in at " + hex(base);
    }
    return std::nullopt;
}

std::optional<std::string> granted_region_refusal(const GrantedRegion& region) {
    const uint64_t start = region.runtime_address;
    // A region whose end would be exactly 2^64 counts as wrapping too, since its size is then one
    // more than UINT64_MAX - start.
    const bool region_wraps = region.region_size > UINT64_MAX - start;
    // Offsets from the region's start, so that nothing can wrap once the region itself does not.
    const bool inside = !region_wraps && region.preruntime_address >= start &&
                        region.preruntime_address - start < region.region_size &&
                        region.preruntime_size <= region.region_size - (region.preruntime_address - start);
    if (inside) return std::nullopt;
    return "[ERROR] The tessel daemon granted the region at " + hex(start) + " (" + hex(region.region_size) +
           " bytes) but placed the pre-processing area at " + hex(region.preruntime_address) + " (" +
           hex(region.preruntime_size) + " bytes), outside it; that memory is not this program's";
}
