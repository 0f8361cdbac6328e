// The registry's paths on a running streaming server, next to the page, the 404s and the
// WebSocket protocols, with real clients (tests/stream/ws_probe.py).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "stats/http_routes.h"
#include "stats/render.h"
#include "tests/stats/fake_clock.h"
#include "tests/stream/stream_test_support.h"

namespace {

using nlohmann::json;

// Runs a WSServer on a free port with the registry's paths added, and reads it from outside
// through the probe, whose HTTP replies come back as JSON with status, content type and body. Page
// and paths are set before the server starts. Figures reach the registry in two ways: the first
// test reports frames and pictures itself, while in the second the server reports its clients and
// their sends.
class StatsOnTheStreamPort : public ::testing::Test {
protected:
    void SetUp() override {
        registry->set_info("visicam", "/dev/video0");
        server.setPage("<!DOCTYPE html><title>viewer</title>");
        stats::serve_stats(server, *registry);
        ASSERT_TRUE(server.start(port));
    }
    json get(const std::string& path) { return stream_test::probe_http(port, "GET", path); }

    // The clock stands still unless the test moves it: however slow the requests, freshness
    // is what the test makes it.
    stats_test::FakeClock clock;
    // The clock must be declared above the registry, whose reader keeps a pointer to it, and the
    // server below both. Members are destroyed in reverse order, so the server goes first and the
    // clock last.
    const std::unique_ptr<stats::Registry> registry = std::make_unique<stats::Registry>(clock.reader());
    const int port = stream_test::free_port();
    WSServer server;
};

TEST_F(StatsOnTheStreamPort, ServesStatsMetricsHealthPageAndNotFound) {
    // Nothing yet: not healthy.
    json health = get("/healthz");
    EXPECT_EQ(health["status"], 503);
    EXPECT_EQ(health["content_type"], "text/plain; charset=utf-8");
    EXPECT_EQ(health["body"], "no picture yet; no detections yet\n");

    clock.ns += 3 * stats_test::kSecond;
    // Time alone does not change the answer: until something has been published there is no age to
    // report, so the text stays "yet" and not "for 3.0 s".
    EXPECT_EQ(get("/healthz")["body"], "no picture yet; no detections yet\n");
    const std::int64_t captured = clock.ns;
    clock.ns += 40 * stats_test::kMillisecond;
    registry->frame_delivered(true, true);
    registry->detections_published(captured);
    const std::vector<unsigned char> picture(1000, 0x55);
    server.setFrame(picture, captured);
    registry->picture_published(captured, picture.size());
    health = get("/healthz");
    EXPECT_EQ(health["status"], 200);
    EXPECT_EQ(health["body"], "ok\n");
    // Both were last published at this clock reading, so moving it by 3 s and a fifth gives the
    // age of 3.2 s expected below.
    clock.ns += 3 * stats_test::kSecond + stats_test::kSecond / 5;
    health = get("/healthz");
    EXPECT_EQ(health["status"], 503);
    EXPECT_EQ(health["body"], "no picture for 3.2 s; no detections for 3.2 s\n");
    // Without these two reports the health entry in the stats document below would still be stale
    // and not ok.
    registry->detections_published(clock.ns);  // fresh again
    registry->picture_published(clock.ns, picture.size());

    const json stats_reply = get("/api/stats");
    EXPECT_EQ(stats_reply["status"], 200);
    EXPECT_EQ(stats_reply["content_type"], "application/json");
    const json doc = json::parse(stats_reply["body"].get<std::string>());
    EXPECT_EQ(doc["counters"]["frames_delivered"], 1);
    EXPECT_EQ(doc["model_dir"], "visicam");
    EXPECT_EQ(doc["health"]["ok"], true);

    const json metrics = get("/metrics");
    EXPECT_EQ(metrics["status"], 200);
    EXPECT_EQ(metrics["content_type"], stats::kPrometheusContentType);
    const std::string text = metrics["body"];
    // The newlines pin a whole line: the first keeps the name from matching inside a comment line
    // or a longer name, the last keeps 1 from matching 10.
    EXPECT_NE(text.find("\nvisicam_camera_frames_total 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE visicam_stage_seconds histogram\n"), std::string::npos);

    const json page = get("/");
    EXPECT_EQ(page["status"], 200);
    EXPECT_EQ(page["body"], "<!DOCTYPE html><title>viewer</title>");
    // Near misses of real paths, such as a trailing slash or an added suffix, show that paths
    // match exactly and not by prefix.
    for (const char* path : {"/api", "/api/stats/", "/metrics.txt", "/nothing"}) {
        const json missing = get(path);
        EXPECT_EQ(missing["status"], 404) << path;
        EXPECT_EQ(missing["body"], "Not found\n") << path;
    }
}

TEST_F(StatsOnTheStreamPort, ListsClientsWhileConnectedAndKeepsTheirSendsInTheTotals) {
    const std::int64_t captured = clock.ns;
    // The picture is set once, before any client connects, so the send expected of each client
    // below is of this stored picture.
    server.setFrame(std::vector<unsigned char>(5000, 0x11), captured);
    server.setJSON("{}");
    stream_test::ProbeOptions options;
    options.clients = 2;
    options.messages = 1'000'000;
    options.seconds = 20;
    const stream_test::TempFile ready("");
    // The suffix gives the probe a path apart from the temporary file's own, so the wait below
    // ends on the file the probe makes.
    options.ready_file = ready.path().string() + ".ready";
    // The probe runs on its own thread because the list must be read while its clients are
    // connected. It uses `options` by reference, so those must outlive it.
    auto probe = std::async(std::launch::async, [&] { return stream_test::probe_ws(port, "mjpeg", options); });
    ASSERT_TRUE(stream_test::wait_for_file(options.ready_file, std::chrono::seconds(10)));

    json doc = json::parse(get("/api/stats")["body"].get<std::string>());
    EXPECT_EQ(doc["clients"]["connected"]["mjpeg"], 2);
    ASSERT_EQ(doc["clients"]["list"].size(), 2u) << doc["clients"];
    for (const auto& client : doc["clients"]["list"]) {
        EXPECT_EQ(client["protocol"], "mjpeg");
        EXPECT_GE(client["sent"], 1);
        // Read while the server sends: sent and bytes may be one send apart.
        EXPECT_EQ(client["bytes"].get<int>() % 5000, 0);
        EXPECT_GE(client["bytes"], 5000);
    }

    // Stopping comes before get(), which would otherwise wait for the probe to run its course. The
    // figures are also final after it, so bytes and sends can be compared exactly.
    server.stop();  // closes both clients
    probe.get();
    const auto s = registry->snapshot();
    EXPECT_TRUE(s.clients.empty());
    EXPECT_EQ(s.clients_connected[0], 0);
    // One send for each of the two clients at the least; their rows are gone, but the totals keep
    // them.
    EXPECT_GE(s[stats::Counter::pictures_sent].total, 2u);
    EXPECT_EQ(s[stats::Counter::picture_bytes_sent].total, s[stats::Counter::pictures_sent].total * 5000);
    // Each send timed from the capture stamp.
    EXPECT_EQ(s[stats::Timing::capture_to_sent].totals.count, s[stats::Counter::pictures_sent].total);
}

}  // namespace
