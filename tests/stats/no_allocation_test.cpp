// The updates of a frame allocate nothing: this program counts every operator new of the
// calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "stats/registry.h"

namespace {
thread_local std::size_t g_allocations = 0;
}  // namespace

// GCC pairs malloc with operator new only by name and warns about the free below, which is the
// matching release here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

TEST(StatsHotPath, EveryUpdateOfAFrameAllocatesNothing) {
    const auto registry = std::make_unique<stats::Registry>();
    const std::size_t before = g_allocations;
    const auto picture_client = registry->clientConnected(StreamProtocol::mjpeg);
    const auto text_client = registry->clientConnected(StreamProtocol::json);
    for (int frame = 0; frame < 1000; ++frame) {
        const std::int64_t captured = stats::now_ns();
        registry->frame_delivered(frame % 2 == 0, true);
        registry->accelerator_wait(0.0002);
        registry->stage_time(stats::Timing::pre, 0.004);
        registry->stage_time_ns(stats::Timing::inference, 21'000'000);
        registry->stage_time(stats::Timing::post, 0.003);
        registry->detections_published(captured);
        registry->stage_time(stats::Timing::encode, 0.007);
        registry->stage_time(stats::Timing::image, 0.015);
        registry->picture_published(captured, 60'000);
        registry->json_published(300);
        registry->clientSent(picture_client, StreamProtocol::mjpeg, 60'000, captured);
        registry->clientDropped(picture_client, StreamProtocol::mjpeg, 1);
        registry->clientSent(text_client, StreamProtocol::json, 300, 0);
    }
    registry->clientClosed(picture_client);
    registry->clientClosed(text_client);
    EXPECT_EQ(g_allocations - before, 0u);
    // The counting works: a snapshot does allocate.
    static_cast<void>(registry->snapshot());
    EXPECT_GT(g_allocations - before, 0u);
}

}  // namespace
