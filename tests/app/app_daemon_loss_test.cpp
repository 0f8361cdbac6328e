// Two streaming applications sharing the accelerator through tessel_daemon, and the daemon crashing
// under them: nobody uses the accelerator while it is away, both rejoin a restarted daemon in
// regions of their own, and viewers keep getting pictures meanwhile.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/program_run.h"
#include "tests/app/scene_truth.h"
#include "tests/stream/stream_test_support.h"

namespace app_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
}

json watch_stream(int port, double seconds) {
    return json::parse(stream_client_report(port, seconds, 1));
}

// The runtime address of the last region the program was given.
uint64_t last_region(const ProgramRun& app) {
    static const std::regex response(R"(Received STARTADDRESS response: runtime=(\d+))");
    uint64_t address = 0;
    const std::string out = app.out();
    for (auto it = std::sregex_iterator(out.begin(), out.end(), response); it != std::sregex_iterator(); ++it)
        address = std::stoull((*it)[1]);
    return address;
}

// (process id, start time) of every accelerator run, from the simulated accelerator's own record.
std::vector<std::pair<int, uint64_t>> runs(const std::string& record) {
    std::vector<std::pair<int, uint64_t>> all;
    std::ifstream in(record);
    int pid = 0;
    uint64_t time = 0;
    while (in >> pid >> time) all.emplace_back(pid, time);
    return all;
}

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class DaemonLoss : public ::testing::Test {
protected:
    void SetUp() override {
        dir.add_reference_model();
        ports = {stream_test::free_port(), stream_test::free_port()};
        while (ports[1] == ports[0]) ports[1] = stream_test::free_port();
        environment = {{"TESSEL_SOCKET", dir.file("tessel.sock")}, {"VISICAM_SIM_RUN_LOG", dir.file("runs.log")}};
    }
    std::map<std::string, std::string> with_port(int port) const {
        auto e = environment;
        e["YOLOX_WS_PORT"] = std::to_string(port);
        return e;
    }
    WorkDir dir;
    std::vector<int> ports;
    std::map<std::string, std::string> environment;
};

TEST_F(DaemonLoss, BothApplicationsStopUsingTheAcceleratorAndRejoinARestartedDaemon) {
    auto daemon = std::make_unique<ProgramRun>("tessel_daemon", dir, std::vector<std::string>{}, environment, "daemon");
    ASSERT_TRUE(wait_for_file(dir.file("tessel.sock"))) << daemon->err();
    ProgramRun first("app_visicam", dir, {}, with_port(ports[0]), "first");
    ProgramRun second("app_visicam", dir, {}, with_port(ports[1]), "second");
    for (ProgramRun* app : {&first, &second})
        ASSERT_TRUE(app->wait_for_out("[INFO] Saved 4915200 bytes")) << app->err();
    const size_t first_err_before = first.err().size(), second_err_before = second.err().size();
    const size_t first_out_before = first.out().size(), second_out_before = second.out().size();

    // A crash: no goodbye to the clients, the socket file left behind (as systemd's unit removes it).
    const uint64_t killed = monotonic_ns();
    daemon->signal(SIGKILL);
    daemon->wait_exit();
    for (ProgramRun* app : {&first, &second})
        ASSERT_TRUE(app->wait_for_err("[TesselClient] Lost the connection to the daemon")) << app->err();
    std::this_thread::sleep_for(1s);
    std::filesystem::remove(dir.file("tessel.sock"));
    const uint64_t restarted = monotonic_ns();
    daemon = std::make_unique<ProgramRun>("tessel_daemon", dir, std::vector<std::string>{}, environment, "daemon2");
    for (ProgramRun* app : {&first, &second})
        ASSERT_TRUE(app->wait_for_out("[INFO] Rejoined the tessel daemon")) << app->out() << app->err();

    // Fresh regions that do not overlap (each is 0xF000000 bytes).
    const uint64_t a = last_region(first), b = last_region(second);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_GE(a > b ? a - b : b - a, 0xF000000u) << a << " " << b;

    // Detections again, exactly the scene's objects.
    for (int port : ports) {
        const json clients = watch_stream(port, 2.0);
        size_t with_boxes = 0;
        for (const auto& text : clients[0]["texts"]) {
            const ObjectSet seen = boxes_of(text.get<std::string>());
            if (seen.empty()) continue;
            ++with_boxes;
            EXPECT_TRUE(is_scene_frame(seen)) << text;
        }
        EXPECT_GE(with_boxes, 5u) << port;
    }

    // The accelerator's own record: no run started while the daemon was away, apart from one that
    // a turn granted before the crash may still have begun in the moment it happened.
    int during_absence = 0;
    for (const auto& [pid, time] : runs(dir.file("runs.log")))
        if (time > killed + 100'000'000u && time < restarted) ++during_absence;
    EXPECT_EQ(during_absence, 0);

    // A few lines for the whole episode, not one per frame: the failing call's message and the loss;
    // the model runtime's three loading lines and the region's line when it reloads.
    for (const auto& [app, err_before, out_before] : {std::tuple{&first, first_err_before, first_out_before},
                                                      std::tuple{&second, second_err_before, second_out_before}}) {
        const std::string err = app->err().substr(err_before);
        const std::string out = app->out().substr(out_before);
        // One loss; a rejoin attempt that a just-started daemon cuts short is one more, then retried.
        EXPECT_LE(count_of(err, "Lost the connection"), 2) << err;
        EXPECT_LE(count_of(err, "\n"), 9) << err;
        EXPECT_LE(count_of(out, "\n") - count_of(out, "[TIME]"), 4) << out.substr(0, 2000);  // all but per-frame times
        EXPECT_EQ(count_of(out, "[INFO] Rejoined the tessel daemon"), 1) << out;
    }

    first.type("\n");
    second.type("\n");
    EXPECT_EQ(first.wait_exit(), 0) << first.err();
    EXPECT_EQ(second.wait_exit(), 0) << second.err();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0);
}

TEST_F(DaemonLoss, WithoutADaemonPicturesFlowWithoutDetectionsUntilEnter) {
    auto daemon = std::make_unique<ProgramRun>("tessel_daemon", dir, std::vector<std::string>{}, environment, "daemon");
    ASSERT_TRUE(wait_for_file(dir.file("tessel.sock"))) << daemon->err();
    ProgramRun app("app_visicam", dir, {}, with_port(ports[0]));
    ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes")) << app.err();
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0);
    ASSERT_TRUE(app.wait_for_err("[TesselClient] Lost the connection to the daemon")) << app.err();
    std::this_thread::sleep_for(500ms);
    const uint64_t since = monotonic_ns();

    const json clients = watch_stream(ports[0], 3.0);
    ASSERT_TRUE(clients[0]["error"].is_null()) << clients[0]["error"];
    ASSERT_TRUE(clients[1]["error"].is_null()) << clients[1]["error"];
    EXPECT_GE(clients[1]["pictures"].size(), 30u) << "pictures keep flowing";
    ASSERT_FALSE(clients[0]["texts"].empty());
    for (const auto& text : clients[0]["texts"]) EXPECT_TRUE(boxes_of(text.get<std::string>()).empty()) << text;
    for (const auto& [pid, time] : runs(dir.file("runs.log"))) EXPECT_LT(time, since) << "a run without a daemon";

    app.type("\n");
    EXPECT_EQ(app.wait_exit(), 0) << app.err();
    EXPECT_EQ(lines_of(app.out()).back(), "Application End");
}

}  // namespace
}  // namespace app_test
