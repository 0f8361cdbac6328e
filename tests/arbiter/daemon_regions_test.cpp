// Regions of the accelerator area as the real daemon hands them out over the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tests/arbiter/daemon_harness.h"

namespace arbiter_test {
namespace {

constexpr uint64_t kArea = 0x180000000ULL;  // the simulated board's default area

struct RegionCase {
    uint64_t size;
    uint64_t preruntime_size;
    uint64_t expected_pre_offset;  // from the region's start
};

TEST(DaemonRegions, RegionsFollowEachOtherWithThePreRuntimeShareAtTheirEnd) {
    ServedDaemon served;
    const RegionCase cases[] = {
        {0x1000, 0x100, 0x1000 - 0x100},  // P < S: the share ends the region
        {0x2000, 0, 0x2000},              // P = 0: one past the region
        {0x3000, 0x3000, 0},              // P = S: the whole region
        {0x800, 0x801, 0x800},            // P > S: no share inside the region
    };
    uint64_t expected_start = kArea;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto& client = clients.emplace_back(std::make_unique<RawClient>(served.socket_path()));
        const auto answer = client->reserve(c.size, c.preruntime_size);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, (WireResponse{expected_start, expected_start + c.expected_pre_offset, 1}));
        expected_start += c.size;
        char cursor[64];
        std::snprintf(cursor, sizeof cursor, "Reserved memory updated: address=0x%llx",
                      static_cast<unsigned long long>(expected_start));
        EXPECT_TRUE(served.daemon.wait_for(cursor)) << served.daemon.log();
    }
}

TEST(DaemonRegions, ExactFillIsGrantedAndOneByteMoreIsRefusedWithTheConnectionStillUsable) {
    ServedDaemon served("10000,8000");
    RawClient first(served.socket_path(), &served.daemon);
    ASSERT_EQ(first.reserve(0x3000, 0), (WireResponse{0x10000, 0x13000, 1}));

    RawClient second(served.socket_path(), &served.daemon);
    EXPECT_EQ(second.reserve(0x5001, 0x10), (WireResponse{0, 0, 0}));
    EXPECT_TRUE(served.daemon.wait_for("Client FD " + std::to_string(second.daemon_fd()) +
                                       " requested too much memory, rejecting"));
    // Nothing was reserved: the exact rest still fits, and the connection still takes turns.
    EXPECT_EQ(second.reserve(0x5000, 0x1000), (WireResponse{0x13000, 0x17000, 1}));
    ASSERT_TRUE(second.send_message(REQUEST));
    EXPECT_EQ(second.read_response(), (WireResponse{0, 0, 1}));
    RawClient third(served.socket_path());
    EXPECT_EQ(third.reserve(1, 0), (WireResponse{0, 0, 0}));
}

TEST(DaemonRegions, HugeSizesAreRefusedWithoutWrappingAround) {
    ServedDaemon served("10000,8000");
    RawClient client(served.socket_path());
    EXPECT_EQ(client.reserve(~0ULL, 0), (WireResponse{0, 0, 0}));
    EXPECT_EQ(client.reserve(~0ULL - 0xF000, 0), (WireResponse{0, 0, 0}));
    EXPECT_EQ(client.reserve(0x8000, 0), (WireResponse{0x10000, 0x18000, 1}));
}

bool overlaps(const std::pair<uint64_t, uint64_t>& a, const std::pair<uint64_t, uint64_t>& b) {
    return a.first < b.first + b.second && b.first < a.first + a.second;
}

TEST(DaemonRegions, OutOfOrderLeavesNeverOverlapAndFreedRangesAreUsedAgain) {
    ServedDaemon served("10000,10000");
    const auto path = served.socket_path();
    auto a = std::make_unique<RawClient>(path);
    auto b = std::make_unique<RawClient>(path);
    auto c = std::make_unique<RawClient>(path);
    ASSERT_EQ(a->reserve(0x4000, 0)->runtime_address, 0x10000u);
    ASSERT_EQ(b->reserve(0x2000, 0)->runtime_address, 0x14000u);
    ASSERT_EQ(c->reserve(0x3000, 0)->runtime_address, 0x16000u);

    // A and B leave although C, reserved after them, stays: their ranges merge into one hole.
    a.reset();
    ASSERT_TRUE(served.daemon.wait_for("Reserved memory recalculated", 1));
    b.reset();
    ASSERT_TRUE(served.daemon.wait_for("Reserved memory recalculated", 2));

    std::vector<std::pair<uint64_t, uint64_t>> live{{0x16000, 0x3000}};
    const std::pair<uint64_t, uint64_t> wanted[] = {
        {0x5000, 0x10000},  // first fit from the bottom: the merged hole of A and B
        {0x2000, 0x19000},  // too big for the rest of the hole: above C
        {0x1000, 0x15000},  // the rest of the hole
    };
    std::vector<std::unique_ptr<RawClient>> later;
    for (const auto& [size, start] : wanted) {
        auto& client = later.emplace_back(std::make_unique<RawClient>(path));
        const auto answer = client->reserve(size, 0);
        ASSERT_TRUE(answer && answer->ok);
        EXPECT_EQ(answer->runtime_address, start);
        const std::pair<uint64_t, uint64_t> region{answer->runtime_address, size};
        for (const auto& other : live) EXPECT_FALSE(overlaps(region, other)) << std::hex << region.first;
        live.push_back(region);
    }

    // Once everyone has left, the whole area is free again.
    c.reset();
    later.clear();
    ASSERT_TRUE(served.daemon.wait_for("Reserved memory recalculated", 6));
    EXPECT_TRUE(served.daemon.wait_for("Reserved memory recalculated: address=0x00010000", 1));
    RawClient whole(path);
    EXPECT_EQ(whole.reserve(0x10000, 0), (WireResponse{0x10000, 0x20000, 1}));
}

TEST(DaemonRegions, ASecondReservationIsRefusedAndTheFirstIsKeptUntilTheClientLeaves) {
    ServedDaemon served("10000,4000");
    auto client = std::make_unique<RawClient>(served.socket_path());
    EXPECT_EQ(client->reserve(0x1000, 0)->runtime_address, 0x10000u);
    // One region per connection: the second is refused and reserves nothing.
    EXPECT_EQ(client->reserve(0x1000, 0), (WireResponse{0, 0, 0}));
    RawClient other(served.socket_path());
    EXPECT_EQ(other.reserve(0x2000, 0)->runtime_address, 0x11000u);
    client.reset();
    ASSERT_TRUE(served.daemon.wait_for("Reserved memory recalculated"));
    RawClient next(served.socket_path());
    EXPECT_EQ(next.reserve(0x1000, 0), (WireResponse{0x10000, 0x11000, 1}));
}

}  // namespace
}  // namespace arbiter_test
