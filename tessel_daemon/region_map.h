// Division of the accelerator's reserved memory area into client regions.
//
// Regions are handed out from the bottom of the area upwards: the lowest released range that is
// large enough (first fit), otherwise the reservation cursor `next_address`. A region given back
// joins the free ranges and merges with its neighbours; free space that reaches the cursor lowers
// the cursor. So no two live regions overlap whatever order clients leave in, and the cursor is
// back at the area's start with no free ranges left once every region has been given back.
// Not thread-safe: the daemon guards it with reserved_memory_mutex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "apps/tarvoai_driver.h"

namespace tessel {

class RegionMap {
public:
    void reset(const tarvoai_data& area);

    // Where a region of `size` bytes would start, or nothing when it does not fit anywhere.
    std::optional<uint64_t> find(uint64_t size) const;
    // Marks [start, start + size) as used; `start` must come from find(size).
    void take(uint64_t start, uint64_t size);
    // Gives a region back that take() handed out.
    void give_back(uint64_t start, uint64_t size);

    const tarvoai_data& area() const { return area_; }
    uint64_t next_address() const { return next_address_; }
    uint64_t end_address() const { return end_address_; }
    // True when nothing is reserved.
    bool all_free() const { return next_address_ == area_.address && free_ranges_.empty(); }

private:
    tarvoai_data area_{};
    uint64_t next_address_ = 0;                 // start of the untouched space at the top
    uint64_t end_address_ = 0;                  // area.address + area.size
    std::map<uint64_t, uint64_t> free_ranges_;  // start -> size, below next_address_, never adjacent
};

}  // namespace tessel
