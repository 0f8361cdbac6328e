// What the running application tells Prometheus, a health probe and a stats client, against what a
// viewer sees, on the simulated board.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/program_run.h"
#include "tests/stream/stream_test_support.h"

namespace app_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// "<status> <body>" of GET path.
std::string http_get(int port, const std::string& path) {
    return run_command(
        "/usr/bin/python3 -c 'import sys, urllib.request, urllib.error\n"
        "try:\n r = urllib.request.urlopen(sys.argv[1], timeout=10); print(r.status, r.read().decode(), end=\"\")\n"
        "except urllib.error.HTTPError as e: print(e.code, e.read().decode(), end=\"\")' "
        "http://127.0.0.1:" +
        std::to_string(port) + path);
}

json watch_stream(int port, double seconds) {
    return json::parse(stream_client_report(port, seconds, 1));
}

// Every "name value" sample line of the exposition whose name is a counter (ends in _total).
std::map<std::string, double> counter_samples(const std::string& exposition) {
    std::map<std::string, double> samples;
    static const std::regex line(R"(^(visicam_[a-z_]+_total(\{[^}]*\})?) ([0-9.e+-]+)$)");
    std::istringstream in(exposition);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line)) samples[m[1]] = std::stod(m[3]);
    }
    return samples;
}

class StatsEndpoints : public ::testing::Test {
protected:
    void SetUp() override {
        dir.add_reference_model();
        port = stream_test::free_port();
        environment = {{"TESSEL_SOCKET", dir.file("none.sock")}, {"YOLOX_WS_PORT", std::to_string(port)}};
    }
    WorkDir dir;
    int port = 0;
    std::map<std::string, std::string> environment;
};

TEST_F(StatsEndpoints, StatsAgreeWithAViewerMetricsPassPromtoolAndHealthIsOk) {
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes")) << app.err();
    std::this_thread::sleep_for(2s);

    const std::string metrics_before = http_get(port, "/metrics");
    ASSERT_EQ(metrics_before.rfind("200 ", 0), 0u) << metrics_before.substr(0, 200);
    const json stats_before = json::parse(http_get(port, "/api/stats").substr(4));
    const json clients = watch_stream(port, 10.0);
    const std::string stats_text = http_get(port, "/api/stats");
    ASSERT_EQ(stats_text.rfind("200 ", 0), 0u) << stats_text.substr(0, 200);
    const json stats = json::parse(stats_text.substr(4));

    // What the server says it sent while the viewer watched, against what the viewer counted.
    for (const auto& [counter, received] : {std::pair{"pictures_sent", clients[1]["pictures"].size()},
                                            std::pair{"json_sent", clients[0]["texts"].size()}}) {
        const double sent = stats["counters"][counter].get<double>() - stats_before["counters"][counter].get<double>();
        EXPECT_NEAR(sent, static_cast<double>(received), static_cast<double>(received) * 0.1) << counter;
        EXPECT_GT(received, 100u) << counter;
    }
    EXPECT_GT(stats["rates"]["pictures_published"].get<double>(), 0) << stats["rates"].dump();
    EXPECT_GT(stats["counters"]["decodes"].get<double>(), 0) << stats["counters"].dump();
    EXPECT_EQ(stats["daemon"]["state"], "none");
    EXPECT_EQ(stats["camera"], "USB Camera");  // what the banner names as the input
    EXPECT_TRUE(stats["times"]["capture_to_picture"]["p50"].is_number()) << stats["times"].dump();

    // Prometheus's own checker accepts the exposition, and counters only grow.
    const std::string metrics_after = http_get(port, "/metrics");
    const std::string exposition = dir.file("metrics.txt");
    std::ofstream(exposition) << metrics_after.substr(4);
    const std::string check = run_command("promtool check metrics < " + exposition + " 2>&1; echo status=$?");
    EXPECT_NE(check.find("status=0"), std::string::npos) << check;
    const auto before = counter_samples(metrics_before.substr(4)), after = counter_samples(metrics_after.substr(4));
    ASSERT_FALSE(before.empty());
    for (const auto& [name, value] : before) {
        ASSERT_TRUE(after.count(name)) << name;
        EXPECT_GE(after.at(name), value) << name;
    }
    EXPECT_NE(before, after) << "counters moved while the viewer watched";

    EXPECT_EQ(http_get(port, "/healthz").substr(0, 4), "200 ");
    EXPECT_EQ(http_get(port, "/no-such-path").substr(0, 4), "404 ");

    app.type("\n");
    EXPECT_EQ(app.wait_exit(), 0) << app.err();
}

TEST_F(StatsEndpoints, HealthIs503WithAReasonWhenTheCameraStalls) {
    environment["VISICAM_SIM_CAMERAS"] = "scene:stall=60";  // two seconds of frames
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes")) << app.err();
    // Detections can go stale a moment before the pictures do (the last decode is older than the
    // last picture): wait until the reason names the pictures.
    std::string health;
    for (int i = 0; i < 100 && (health.rfind("503 ", 0) != 0 || health.find("no picture") == std::string::npos); ++i) {
        std::this_thread::sleep_for(200ms);
        health = http_get(port, "/healthz");
    }
    ASSERT_EQ(health.rfind("503 ", 0), 0u) << health;
    EXPECT_NE(health.find("no picture"), std::string::npos) << health;
    const std::string reason = health.substr(4);
    EXPECT_LE(std::count(reason.begin(), reason.end(), '\n'), 1) << "one line: " << reason;
    app.type("\n");
    app.wait_exit(90s);  // the stalled capture thread misses its join deadline
}

}  // namespace
}  // namespace app_test
