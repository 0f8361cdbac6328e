/*
 * Tracks free space as a map of released ranges sorted by start, plus the untouched stretch from
 * the cursor to the end. A find reserves nothing, so take must follow before any other change.
 * Both take and give_back keep the stored ranges below the cursor.
 */
#include "tessel_daemon/region_map.h"

#include <iterator>

namespace tessel {

void RegionMap::reset(const tarvoai_data& area) {
    area_ = area;
    next_address_ = area.address;
    end_address_ = area.address + area.size;
    free_ranges_.clear();
}

std::optional<uint64_t> RegionMap::find(uint64_t size) const {
    for (const auto& [start, length] : free_ranges_)
        if (length >= size) return start;
    // Compared without overflow: size may be anything a client sends.
    if (size <= end_address_ - next_address_) return next_address_;
    return std::nullopt;
}

void RegionMap::take(uint64_t start, uint64_t size) {
    if (size == 0) return;
    if (start == next_address_) {
        next_address_ += size;
        return;
    }
    const auto range = free_ranges_.find(start);
    if (range == free_ranges_.end()) return;  // not from find(); nothing to carve
    // The range held at least size bytes in find, so this cannot wrap: 0x100 from 0x300 at 0x1000
    // leaves 0x200 at 0x1100.
    const uint64_t rest = range->second - size;
    free_ranges_.erase(range);
    if (rest != 0) free_ranges_.emplace(start + size, rest);
}

void RegionMap::give_back(uint64_t start, uint64_t size) {
    if (size == 0) return;
    uint64_t end = start + size;
    auto next = free_ranges_.lower_bound(start);
    if (next != free_ranges_.begin()) {
        const auto previous = std::prev(next);
        if (previous->first + previous->second == start) {
            start = previous->first;
            free_ranges_.erase(previous);
        }
    }
    if (next != free_ranges_.end() && next->first == end) {
        end += next->second;
        free_ranges_.erase(next);
    }
    // With the cursor at 0x3000 and 0x1000 to 0x2000 free, giving back 0x2000 to 0x3000 drops the
    // cursor to 0x1000 and stores no range.
    if (end == next_address_)
        next_address_ = start;
    else
        free_ranges_.emplace(start, end - start);
}

}  // namespace tessel
