// The hand-off of the capture buffers between the stream thread and the capture thread.
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "camera/frame_slots.h"

namespace {

using namespace std::chrono_literals;

TEST(FrameSlots, TheReaderGetsTheNewestFrameAndTheWriterNeverTouchesItsBuffer) {
    netcam::FrameSlots slots;
    const int first = slots.claim();
    slots.publish(first);
    const int second = slots.claim();
    EXPECT_NE(second, first);  // the unread frame is kept
    slots.publish(second);     // ...until a newer one overtakes it
    const netcam::FrameSlots::Frame taken = slots.take();
    EXPECT_EQ(taken.index, second);
    EXPECT_EQ(taken.sequence, 1u);

    // The reader holds `second`; a newer frame waits in a third buffer; the writer gets the rest.
    const int third = slots.claim();
    EXPECT_NE(third, second);
    slots.publish(third);
    const int fourth = slots.claim();
    EXPECT_NE(fourth, second);
    EXPECT_NE(fourth, third);
    EXPECT_EQ(slots.claim(), -1);  // nothing else free: the writer drops rather than overwrite
    slots.abandon(fourth);

    EXPECT_TRUE(slots.give_back(second));
    EXPECT_FALSE(slots.give_back(second));  // not the reader's any more
    EXPECT_FALSE(slots.give_back(7));
    EXPECT_EQ(slots.take().index, third);
}

TEST(FrameSlots, CloseWakesAWaitingReaderForGood) {
    netcam::FrameSlots slots;
    auto waiting = std::async(std::launch::async, [&] { return slots.take(); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);  // no frame yet: it waits
    slots.close();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get().index, -1);
    const int index = slots.claim();
    slots.publish(index);
    EXPECT_EQ(slots.take().index, -1);
}

TEST(FrameSlots, AWriterAndAReaderRunningFreeNeverShareABuffer) {
    netcam::FrameSlots slots;
    std::array<std::atomic<int>, netcam::FrameSlots::kCount> users{};
    std::array<uint32_t, netcam::FrameSlots::kCount> payload{};  // plain memory: a shared buffer is a data race
    std::atomic<bool> done{false};
    std::atomic<int> overlaps{0};
    std::atomic<int> taken{0};
    std::thread writer([&] {
        // Until the reader has had at least one frame: a reader that starts late must still meet
        // the writer rather than find the slots already closed.
        for (int n = 0; n < 20000 || taken.load() == 0; ++n) {
            const int index = slots.claim();
            if (index < 0) continue;
            if (users[index].fetch_add(1) != 0) ++overlaps;
            payload[index] = uint32_t(n);
            users[index].fetch_sub(1);
            slots.publish(index);
        }
        done = true;
        slots.close();
    });
    uint32_t last = 0;
    bool first = true;
    std::set<int> seen;
    while (true) {
        const netcam::FrameSlots::Frame frame = slots.take();
        if (frame.index < 0) break;
        if (users[frame.index].fetch_add(1) != 0) ++overlaps;
        if (!first) {
            EXPECT_GT(frame.sequence, last);
        }
        EXPECT_GE(payload[frame.index], frame.sequence);  // the frame's own content, complete
        first = false;
        last = frame.sequence;
        seen.insert(frame.index);
        ++taken;
        users[frame.index].fetch_sub(1);
        slots.give_back(frame.index);
    }
    writer.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(taken, 0);
}

}  // namespace
