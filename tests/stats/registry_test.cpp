// The registry's figures against a clock the test moves: counters, rates and percentiles over
// the window, per-second series, clients that come and go, states.
#include "stats/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "tests/stats/fake_clock.h"

namespace {

using stats::Counter;
using stats::Timing;
using stats_test::FakeClock;
using stats_test::kMillisecond;
using stats_test::kSecond;

class RegistryTest : public ::testing::Test {
protected:
    FakeClock clock;
    std::unique_ptr<stats::Registry> registry = std::make_unique<stats::Registry>(clock.reader());
};

struct FrameCase {
    bool to_inference, to_image;
    std::uint64_t inference, image, skipped;
};

class FrameUse : public RegistryTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameUse, CountsDeliveredTakenAndSkipped) {
    const FrameCase& c = GetParam();
    for (int i = 0; i < 3; ++i) registry->frame_delivered(c.to_inference, c.to_image);
    const auto s = registry->snapshot();
    EXPECT_EQ(s[Counter::frames_delivered].total, 3u);
    EXPECT_EQ(s[Counter::frames_to_inference].total, c.inference);
    EXPECT_EQ(s[Counter::frames_to_image].total, c.image);
    EXPECT_EQ(s[Counter::frames_skipped].total, c.skipped);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameUse,
                         ::testing::Values(FrameCase{true, true, 3, 3, 0}, FrameCase{true, false, 3, 0, 0},
                                           FrameCase{false, true, 0, 3, 0}, FrameCase{false, false, 0, 0, 3}),
                         [](const ::testing::TestParamInfo<FrameCase>& info) {
                             return std::string(info.param.to_inference ? "inference" : "no_inference") +
                                    (info.param.to_image ? "_image" : "_no_image");
                         });

TEST_F(RegistryTest, RatesCountWholeSecondsOfTheLastMinuteOnly) {
    const std::int64_t start = clock.ns;
    // 30 frames a second for 10 s.
    for (int second = 0; second < 10; ++second) {
        for (int i = 0; i < 30; ++i) {
            clock.ns = start + second * kSecond + i * (kSecond / 30);
            registry->frame_delivered(true, false);
        }
    }
    clock.ns = start + 10 * kSecond + kSecond / 2;  // half-way into second 10: not counted yet
    registry->frame_delivered(true, false);
    auto s = registry->snapshot();
    EXPECT_DOUBLE_EQ(s.window_seconds, 10.0);
    EXPECT_NEAR(s[Counter::frames_delivered].rate, 30.0, 1e-9);
    EXPECT_EQ(s[Counter::frames_delivered].total, 301u);
    EXPECT_EQ(s[Counter::frames_skipped].rate, 0.0);
    // The series: the window's last ten seconds hold 30 each, the ones before nothing.
    const auto& series = s[Counter::frames_delivered].per_second;
    for (int i = 0; i < stats::kWindowSeconds; ++i) EXPECT_EQ(series[i], i >= 50 ? 30u : 0u) << i;

    // A minute after the first second, its ring slot is reused: it starts afresh rather than
    // adding to the old count, and the window has moved past that second.
    clock.ns = start + 60 * kSecond + kSecond / 2;
    registry->frame_delivered(false, false);
    clock.ns = start + 61 * kSecond;
    s = registry->snapshot();
    EXPECT_DOUBLE_EQ(s.window_seconds, 60.0);
    EXPECT_NEAR(s[Counter::frames_delivered].rate, (9 * 30 + 1 + 1) / 60.0, 1e-9);
    EXPECT_EQ(s[Counter::frames_delivered].per_second.back(), 1u);

    // Another minute and a half with nothing new: the window is empty, totals stay.
    clock.ns += 90 * kSecond;
    s = registry->snapshot();
    EXPECT_EQ(s[Counter::frames_delivered].rate, 0.0);
    EXPECT_EQ(s[Counter::frames_delivered].total, 302u);
}

TEST_F(RegistryTest, RateBeforeTheFirstWholeSecondSinceStartIsZeroAndThenCoversOnlyTheRunTime) {
    FakeClock late;
    late.ns = 1000 * kSecond + kSecond / 2;  // starts half-way into a second
    const auto r = std::make_unique<stats::Registry>(late.reader());
    r->frame_delivered(true, true);
    EXPECT_EQ(r->snapshot()[Counter::frames_delivered].rate, 0.0);
    late.ns = 1002 * kSecond;
    const auto s = r->snapshot();
    EXPECT_DOUBLE_EQ(s.window_seconds, 1.5);
    EXPECT_NEAR(s[Counter::frames_delivered].rate, 1 / 1.5, 1e-9);
    EXPECT_NEAR(s.uptime_seconds, 1.5, 1e-9);
}

TEST_F(RegistryTest, PercentilesOfTheLastMinute) {
    // One second of 1 ms .. 100 ms, then a minute later one of 5 ms.
    for (int ms = 1; ms <= 100; ++ms) registry->stage_time(Timing::inference, ms / 1000.0);
    clock.ns += kSecond;
    auto s = registry->snapshot();
    const auto& first = s[Timing::inference];
    EXPECT_EQ(first.window_count, 100u);
    // Buckets are at most 12.5 % wide; interpolation within one keeps the error below that.
    EXPECT_NEAR(first.p50, 0.050, 0.050 * 0.125);
    EXPECT_NEAR(first.p95, 0.095, 0.095 * 0.125);
    EXPECT_TRUE(std::isnan(s[Timing::pre].p50));  // no samples
    EXPECT_NEAR(first.p50_per_second.back(), 0.050, 0.050 * 0.125);

    clock.ns += 60 * kSecond;
    for (int i = 0; i < 10; ++i) registry->stage_time_ns(Timing::inference, 5 * kMillisecond);
    clock.ns += kSecond;
    s = registry->snapshot();
    const auto& later = s[Timing::inference];
    EXPECT_EQ(later.window_count, 10u);
    EXPECT_NEAR(later.p50, 0.005, 0.005 * 0.125);
    EXPECT_NEAR(later.p95, 0.005, 0.005 * 0.125);
    // The histogram since start keeps everything: 110 samples, sum 5.05 s + 0.05 s.
    EXPECT_EQ(later.totals.count, 110u);
    EXPECT_NEAR(later.totals.sum_seconds, 5.1, 1e-9);
}

TEST_F(RegistryTest, HistogramBucketsFollowTheirUpperBoundsInclusive) {
    registry->stage_time(Timing::post, 0.001);   // exactly a bound: that bucket
    registry->stage_time(Timing::post, 0.0011);  // next bucket (0.0025)
    registry->stage_time(Timing::post, 30.0);    // beyond the last bound: +Inf only
    registry->stage_time(Timing::post, -1.0);    // a clock that went back counts as 0
    const auto totals = registry->snapshot()[Timing::post].totals;
    EXPECT_EQ(totals.buckets[0], 1u);  // le 0.0005: the 0
    EXPECT_EQ(totals.buckets[1], 1u);  // le 0.001
    EXPECT_EQ(totals.buckets[2], 1u);  // le 0.0025
    EXPECT_EQ(totals.buckets.back(), 1u);
    EXPECT_EQ(totals.count, 4u);
}

TEST_F(RegistryTest, LatenciesRunFromTheCaptureStamp) {
    const std::int64_t captured = clock.ns;
    clock.ns += 40 * kMillisecond;
    registry->detections_published(captured);
    clock.ns += 20 * kMillisecond;
    registry->picture_published(captured, 1234);
    registry->picture_published(0, 100);  // no capture time: counted, no latency
    registry->json_published(77);
    clock.ns += kSecond;
    const auto s = registry->snapshot();
    EXPECT_EQ(s[Timing::capture_to_detections].window_count, 1u);
    EXPECT_NEAR(s[Timing::capture_to_detections].p50, 0.040, 0.005);
    EXPECT_EQ(s[Timing::capture_to_picture].window_count, 1u);
    EXPECT_NEAR(s[Timing::capture_to_picture].p50, 0.060, 0.008);
    EXPECT_EQ(s[Counter::decodes].total, 1u);
    EXPECT_EQ(s[Counter::pictures_published].total, 2u);
    EXPECT_EQ(s[Counter::picture_bytes_published].total, 1334u);
    EXPECT_EQ(s[Counter::json_published].total, 1u);
    EXPECT_EQ(s[Counter::json_bytes_published].total, 77u);
    EXPECT_TRUE(s.any_picture && s.any_detections);
    EXPECT_NEAR(s.picture_age_seconds, 1.0, 1e-9);
    EXPECT_NEAR(s.detections_age_seconds, 1.02, 1e-9);
}

TEST_F(RegistryTest, ClientsAreListedWhileConnectedAndStayInTheTotals) {
    const auto a = registry->clientConnected(StreamProtocol::mjpeg);
    clock.ns += 2 * kSecond;
    const auto b = registry->clientConnected(StreamProtocol::json);
    registry->clientSent(a, StreamProtocol::mjpeg, 1000, clock.ns - 50 * kMillisecond);
    registry->clientSent(a, StreamProtocol::mjpeg, 1000, clock.ns - 50 * kMillisecond);
    registry->clientDropped(a, StreamProtocol::mjpeg, 3);
    registry->clientSent(b, StreamProtocol::json, 10, 0);

    auto s = registry->snapshot();
    ASSERT_EQ(s.clients.size(), 2u);
    EXPECT_EQ(s.clients_connected[0], 1);
    EXPECT_EQ(s.clients_connected[1], 1);
    // A copy: the next snapshot replaces the vector this row lives in.
    const auto first = s.clients[0].id < s.clients[1].id ? s.clients[0] : s.clients[1];
    EXPECT_EQ(first.protocol, StreamProtocol::mjpeg);
    EXPECT_EQ(first.sent, 2u);
    EXPECT_EQ(first.dropped, 3u);
    EXPECT_EQ(first.bytes, 2000u);
    EXPECT_NEAR(first.connected_seconds, 2.0, 1e-9);

    registry->clientClosed(a);
    // A late report for a closed client still counts into the totals, not into a row.
    registry->clientSent(a, StreamProtocol::mjpeg, 1000, 0);
    const auto c = registry->clientConnected(StreamProtocol::mjpeg);  // may reuse a's slot
    registry->clientSent(c, StreamProtocol::mjpeg, 5, 0);
    clock.ns += kSecond;
    s = registry->snapshot();
    ASSERT_EQ(s.clients.size(), 2u);
    for (const auto& client : s.clients) {
        EXPECT_NE(client.id, first.id);
        if (client.protocol == StreamProtocol::mjpeg) {
            EXPECT_EQ(client.sent, 1u) << "a's figures leaked into c";
        }
    }
    EXPECT_EQ(s[Counter::pictures_sent].total, 4u);
    EXPECT_EQ(s[Counter::picture_bytes_sent].total, 3005u);
    EXPECT_EQ(s[Counter::pictures_dropped].total, 3u);
    EXPECT_EQ(s[Counter::json_sent].total, 1u);
    EXPECT_EQ(s[Timing::capture_to_sent].totals.count, 2u);
    registry->clientClosed(b);
    registry->clientClosed(c);
    s = registry->snapshot();
    EXPECT_TRUE(s.clients.empty());
    EXPECT_EQ(s.clients_connected[0] + s.clients_connected[1], 0);
}

TEST_F(RegistryTest, ClientsBeyondTheTableCountIntoTotalsOnly) {
    std::vector<std::uint64_t> tokens;
    for (int i = 0; i < stats::Registry::kMaxClients + 3; ++i) {
        tokens.push_back(registry->clientConnected(StreamProtocol::json));
    }
    for (const auto token : tokens) registry->clientSent(token, StreamProtocol::json, 1, 0);
    auto s = registry->snapshot();
    EXPECT_EQ(s.clients.size(), static_cast<std::size_t>(stats::Registry::kMaxClients));
    EXPECT_EQ(s.clients_connected[1], stats::Registry::kMaxClients + 3);
    EXPECT_EQ(s[Counter::json_sent].total, tokens.size());
    for (const auto token : tokens) registry->clientClosed(token);
    s = registry->snapshot();
    EXPECT_TRUE(s.clients.empty());
    EXPECT_EQ(s.clients_connected[1], 0);
}

TEST_F(RegistryTest, StatesAndInfo) {
    registry->set_info("visicam", "/dev/video0");
    registry->set_camera_state("streaming");
    registry->set_daemon(stats::DaemonState::connected, 0x1000, 0xF000000);
    auto s = registry->snapshot();
    EXPECT_EQ(s.model_dir, "visicam");
    EXPECT_EQ(s.camera, "/dev/video0");
    EXPECT_EQ(s.camera_state, "streaming");
    EXPECT_EQ(s.daemon, stats::DaemonState::connected);
    EXPECT_EQ(s.region_offset, 0x1000u);
    EXPECT_EQ(s.region_size, 0xF000000u);
    EXPECT_FALSE(s.version.empty());
    registry->set_daemon(stats::DaemonState::lost, 0x1000, 0xF000000);
    s = registry->snapshot();
    EXPECT_EQ(s.daemon, stats::DaemonState::lost);
    EXPECT_EQ(s.region_size, 0u);  // a region belongs to a connection
}

}  // namespace
