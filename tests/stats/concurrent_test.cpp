// Updates from the pipeline's threads and the server's thread while the HTTP paths render:
// no update is lost, every rendered text is whole, counters never go back (clean under
// ThreadSanitizer).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "stats/registry.h"
#include "stats/render.h"

namespace {

using stats::Counter;
using stats::Timing;

// Four feeder threads update one Registry for kFrames rounds each, while the test's own thread
// keeps taking snapshots and rendering them as JSON and Prometheus text. Each feeder raises `done`
// as its last step, and rendering ends once all four have. While they run, only relations that
// hold at any moment are checked; exact totals wait until the threads are joined.
constexpr int kFrames = 3000;

TEST(StatsConcurrency, UpdatesFromSeveralThreadsWhileRendering) {
    const auto registry = std::make_unique<stats::Registry>();
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    // Capture thread.
    threads.emplace_back([&] {
        for (int i = 0; i < kFrames; ++i) {
            // Multiples of 3 are withheld from inference and odd numbers from the image side, so
            // frames 3, 9, 15 and so on go to neither.
            registry->frame_delivered(i % 3 != 0, i % 2 == 0);
            // The state alternates: "streaming" at 0, "slow" at 500, "streaming" at 1000.
            if (i % 500 == 0) registry->set_camera_state(i % 1000 == 0 ? "streaming" : "slow");
        }
        ++done;
    });
    // Inference thread.
    threads.emplace_back([&] {
        for (int i = 0; i < kFrames; ++i) {
            const std::int64_t captured = stats::now_ns();
            registry->accelerator_wait(0.0001);
            registry->stage_time(Timing::pre, 0.003);
            registry->stage_time(Timing::inference, 0.02);
            registry->stage_time(Timing::post, 0.002);
            registry->detections_published(captured);
            if (i % 700 == 0) registry->set_daemon(stats::DaemonState::connected, 0, 0xF000000);
        }
        ++done;
    });
    // Image thread.
    threads.emplace_back([&] {
        for (int i = 0; i < kFrames; ++i) {
            const std::int64_t captured = stats::now_ns();
            registry->stage_time(Timing::encode, 0.005);
            registry->stage_time(Timing::image, 0.01);
            registry->picture_published(captured, 40'000);
            registry->json_published(300);
        }
        ++done;
    });
    // The server's thread: clients that come and go, more than the table holds at times.
    threads.emplace_back([&] {
        std::vector<std::uint64_t> open;
        for (int i = 0; i < kFrames; ++i) {
            // A client joins at every seventh step and the oldest leaves at every fifth: the one
            // from step 7 is sent to in steps 7 to 10, then closed.
            if (i % 7 == 0) open.push_back(registry->clientConnected(StreamProtocol::mjpeg));
            for (const auto client : open) registry->clientSent(client, StreamProtocol::mjpeg, 10, stats::now_ns());
            if (!open.empty()) registry->clientDropped(open.front(), StreamProtocol::mjpeg, 1);
            if (i % 5 == 0 && !open.empty()) {
                registry->clientClosed(open.front());
                open.erase(open.begin());
            }
        }
        // The client opened at step 2996 meets no further multiple of 5 before 3000. Without this
        // loop it would stay listed and the final check for an empty list would fail.
        for (const auto client : open) registry->clientClosed(client);
        ++done;
    });

    // The HTTP thread, here: render until every feeder is done.
    std::uint64_t last_delivered = 0, last_sent = 0;
    int renders = 0;
    // The second condition forces at least one render even if the feeders finish before this
    // thread first gets here.
    while (done.load() < 4 || renders == 0) {
        const stats::Snapshot s = registry->snapshot();
        // Equality is allowed, since no frame need arrive between two snapshots; a smaller total
        // would mean a counter went back.
        EXPECT_GE(s[Counter::frames_delivered].total, last_delivered);
        EXPECT_GE(s[Counter::pictures_sent].total, last_sent);
        last_delivered = s[Counter::frames_delivered].total;
        last_sent = s[Counter::pictures_sent].total;
        EXPECT_LE(s.clients.size(), static_cast<std::size_t>(stats::Registry::kMaxClients));
        for (const auto& client : s.clients) {
            // Only mjpeg clients exist; every send is 10 bytes (sent and bytes may be a send apart).
            EXPECT_EQ(client.protocol, StreamProtocol::mjpeg);
            EXPECT_GT(client.id, 0u);
            EXPECT_EQ(client.bytes % 10, 0u);
        }
        EXPECT_TRUE(nlohmann::json::accept(stats::render_json(s)));
        EXPECT_FALSE(stats::render_prometheus(s).empty());
        ++renders;
    }
    // A count of 4 says the updates are over, not that the threads have ended. They must be joined
    // before their objects are destroyed, as destroying a joinable std::thread terminates the
    // program.
    for (auto& t : threads) t.join();

    const stats::Snapshot s = registry->snapshot();
    EXPECT_EQ(s[Counter::frames_delivered].total, static_cast<std::uint64_t>(kFrames));
    // Of 0 to 2999, 1000 are multiples of 3, which leaves 2000. The division gives that count only
    // while kFrames is divisible by 3.
    EXPECT_EQ(s[Counter::frames_to_inference].total, static_cast<std::uint64_t>(kFrames - kFrames / 3));
    EXPECT_EQ(s[Counter::decodes].total, static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(s[Counter::pictures_published].total, static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(s[Counter::picture_bytes_published].total, static_cast<std::uint64_t>(kFrames) * 40'000);
    EXPECT_EQ(s[Timing::inference].totals.count, static_cast<std::uint64_t>(kFrames));
    // The number of sends is not spelled out here, so bytes and timings are tied to it instead: 10
    // bytes and one timing a send, because every send passes a capture stamp.
    EXPECT_EQ(s[Counter::picture_bytes_sent].total, s[Counter::pictures_sent].total * 10);
    EXPECT_EQ(s[Timing::capture_to_sent].totals.count, s[Counter::pictures_sent].total);
    EXPECT_TRUE(s.clients.empty());
    EXPECT_EQ(s.clients_connected[0], 0);
}

}  // namespace
