// The doorbell that wakes a pipeline thread when a frame is handed to it: no ring is lost, the
// handed-over data is seen whole, and stop wakes a waiter whose frame never comes.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "app/doorbell.h"

namespace {

// Far longer than any test runs: a lost ring leaves its waiter asleep, and the test never ends.
constexpr std::chrono::hours kNoSafetyNet{1};

// A capture-like producer and a consumer handing frames over through one flag, as the capture
// thread and the image thread do: the producer fills the slot only while the flag is clear, the
// consumer waits on the doorbell and clears the flag when done. Every frame must arrive, in order
// and whole, with each wait ended by a ring alone.
TEST(Doorbell, EveryHandOverWakesTheWaiterWithTheWholeFrame) {
    constexpr int kFrames = 2000;
    Doorbell doorbell;
    std::atomic<bool> ready{false};
    std::array<int, 64> slot{};  // plain data, guarded by the flag's protocol
    int received = 0;
    bool whole = true;

    std::thread consumer([&] {
        const auto frame_in = [&] { return ready.load(std::memory_order_acquire); };
        while (received < kFrames) {
            doorbell.wait(frame_in, kNoSafetyNet);
            if (!frame_in()) continue;
            for (const int value : slot) whole = whole && value == received;
            ++received;
            ready.store(false, std::memory_order_release);
            doorbell.ring();  // the producer waits for the flag to clear on the same doorbell
        }
    });
    const auto slot_free = [&] { return !ready.load(std::memory_order_acquire); };
    for (int frame = 0; frame < kFrames; ++frame) {
        while (!slot_free()) doorbell.wait(slot_free, kNoSafetyNet);
        slot.fill(frame);
        ready.store(true, std::memory_order_release);
        doorbell.ring();
    }
    consumer.join();
    EXPECT_EQ(received, kFrames);
    EXPECT_TRUE(whole);
}

// The shutdown: a waiter whose frame never comes returns once the doorbell is stopped, and every
// later wait returns at once, so a stopping thread never sleeps again.
TEST(Doorbell, StopWakesAWaiterForGood) {
    Doorbell doorbell;
    std::atomic<int> waits_done{0};
    std::thread waiter([&] {
        doorbell.wait([] { return false; }, kNoSafetyNet);
        waits_done.fetch_add(1);
        for (int i = 0; i < 100; ++i) doorbell.wait([] { return false; }, kNoSafetyNet);
        waits_done.fetch_add(1);
    });
    doorbell.stop();
    waiter.join();
    EXPECT_EQ(waits_done.load(), 2);
}

}  // namespace
