// The daemon's bookkeeping of the accelerator area, and its hexadecimal form.
#include <gtest/gtest.h>

#include <random>

#include "tessel_daemon/region_map.h"
#include "tessel_daemon/tessel.h"

namespace tessel {
namespace {

// Checks the address text and the area's bookkeeping directly, with no daemon process or socket.
// Reserving takes two steps: find only proposes a start, and take records it. give_back then needs
// that same start and size, so the random test keeps its own list of live regions to release from
// and to check new ones against.
TEST(ToHex, PadsToEightDigitsAndNeverTruncates) {
    const std::pair<uint64_t, std::string> cases[] = {{0, "0x00000000"},
                                                      {0xAB, "0x000000ab"},
                                                      {0x20000000, "0x20000000"},
                                                      {0x180000000ULL, "0x180000000"},
                                                      {~0ULL, "0xffffffffffffffff"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(to_hex(value), text);
}

TEST(RegionMap, RandomReservationsAndReleasesNeverOverlapAndEndAllFree) {
    RegionMap map;
    map.reset(tarvoai_data{0x1000, 0x10000});
    // The fixed seed repeats the same sequence on every run, so a failing step can be reproduced.
    std::mt19937 random(7);
    std::vector<std::pair<uint64_t, uint64_t>> live;
    for (int step = 0; step < 5000; ++step) {
        if (!live.empty() && random() % 2) {
            const auto victim = live.begin() + static_cast<long>(random() % live.size());
            // Must come before the erase, which invalidates victim.
            map.give_back(victim->first, victim->second);
            live.erase(victim);
            continue;
        }
        const uint64_t size = 1 + random() % 0x3000;
        const auto start = map.find(size);
        if (!start) continue;
        ASSERT_GE(*start, 0x1000u);
        ASSERT_LE(*start + size, 0x11000u);
        // Ranges are half-open, so neighbours may touch: 0x1000 plus 0x800 ends where a region at
        // 0x1800 starts.
        for (const auto& [other, other_size] : live)
            ASSERT_TRUE(*start + size <= other || other + other_size <= *start);
        map.take(*start, size);
        live.emplace_back(*start, size);
    }
    for (const auto& [start, size] : live) map.give_back(start, size);
    EXPECT_TRUE(map.all_free());
    EXPECT_EQ(map.next_address(), 0x1000u);
    // Fits only if no hole stayed split; one byte more would end at 0x11001, past the area's end
    // at 0x11000.
    EXPECT_EQ(map.find(0x10000), 0x1000u);
    EXPECT_FALSE(map.find(0x10001));
}

TEST(RegionMap, FirstFitFromTheBottomAndMergingHoles) {
    RegionMap map;
    map.reset(tarvoai_data{0, 0x100});
    // Four blocks of 0x40 fill the 0x100 bytes exactly, so find has a value each time.
    for (uint64_t start = 0; start < 0x100; start += 0x40) map.take(*map.find(0x40), 0x40);
    EXPECT_FALSE(map.find(1));
    map.give_back(0x40, 0x40);
    map.give_back(0x80, 0x40);  // merges with the hole below
    EXPECT_EQ(map.find(0x80), 0x40u);
    EXPECT_FALSE(map.find(0x81));
    map.give_back(0xC0, 0x40);  // reaches the cursor: the cursor comes down over the whole hole
    EXPECT_EQ(map.next_address(), 0x40u);
    EXPECT_FALSE(map.all_free());
    map.give_back(0, 0x40);
    EXPECT_TRUE(map.all_free());
}

}  // namespace
}  // namespace tessel
