// The streaming application end to end on the simulated board: daemon, camera, accelerator,
// model, decoding, drawing, JPEG and JSON over WebSocket.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/simcamera/scene.h"
#include "tests/app/program_run.h"
#include "tests/app/scene_truth.h"
#include "tests/stream/stream_test_support.h"

namespace app_test {
namespace {

using nlohmann::json;

// The report holds one entry for each protocol of each client, so one client gives two: the tests
// read clients[0] as the JSON viewer and clients[1] as the MJPEG viewer. Text entries are JSON
// strings inside the JSON report and need a second parse.
json watch_stream(int port, double seconds, int clients = 1) {
    return json::parse(stream_client_report(port, seconds, clients));
}

// Each test gets a fresh fixture, so a test may add faults or limits to environment without
// affecting the others. Such changes must come before the ProgramRun they are meant for is built.
class StreamingApp : public ::testing::Test {
protected:
    void SetUp() override {
        dir.add_reference_model();
        port = stream_test::free_port();
        // Daemon and application get the same map and so meet at one socket path. The path lies in
        // the test's own directory, where nothing listens until a test starts a daemon.
        environment = {{"TESSEL_SOCKET", dir.file("tessel.sock")}, {"YOLOX_WS_PORT", std::to_string(port)}};
    }
    WorkDir dir;
    int port = 0;
    std::map<std::string, std::string> environment;
};

TEST_F(StreamingApp, DetectsTheSceneAndStreamsItToViewers) {
    ProgramRun daemon("tessel_daemon", dir, {}, environment, "daemon");
    // The application must not start before the socket exists, or it would fall back to direct
    // initialisation and the test would no longer cover the path through the daemon.
    ASSERT_TRUE(wait_for_file(dir.file("tessel.sock"))) << daemon.err();
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(
        app.wait_for_out("WebSocket ready: ws://<board_ip>:" + std::to_string(port) + "  (protocols: mjpeg, json)\n"))
        << app.err();
    ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes of preprocess output to preprocess_output.bin\n"))
        << app.err();

    const json clients = watch_stream(port, 4.0);
    ASSERT_EQ(clients.size(), 2u);
    const json& json_client = clients[0];
    const json& mjpeg_client = clients[1];
    ASSERT_TRUE(json_client["error"].is_null()) << json_client["error"];
    ASSERT_TRUE(mjpeg_client["error"].is_null()) << mjpeg_client["error"];

    // Every text parses, and every text with boxes shows exactly the objects of one scene frame.
    ASSERT_GE(json_client["texts"].size(), 10u);
    size_t with_boxes = 0;
    for (const auto& text : json_client["texts"]) {
        const json result = json::parse(text.get<std::string>());
        EXPECT_EQ(result["model"], "yolox");
        EXPECT_EQ(result["w"], 1920);
        EXPECT_EQ(result["h"], 1080);
        ObjectSet seen;
        for (const auto& box : result["boxes"]) {
            EXPECT_GT(box["prob"].get<double>(), 0.5);
            seen.insert({box["cls"].get<int>(), box["x"].get<int>(), box["y"].get<int>(), box["w"].get<int>(),
                         box["h"].get<int>()});
        }
        // A text without boxes is not compared with the scene, only left out of the count. The
        // check after the loop then allows one such text at most: of 10 texts, 9 must show
        // objects.
        if (seen.empty()) continue;
        ++with_boxes;
        EXPECT_TRUE(is_scene_frame(seen)) << text;
    }
    EXPECT_GE(with_boxes, json_client["texts"].size() - 1) << "the scene always shows its objects";

    ASSERT_GE(mjpeg_client["pictures"].size(), 10u);
    for (const auto& picture : mjpeg_client["pictures"]) {
        ASSERT_FALSE(picture.is_null()) << "a broken JPEG image";
        EXPECT_EQ(picture[0], 1920);
        EXPECT_EQ(picture[1], 1080);
    }

    app.type("\n");
    ASSERT_EQ(app.wait_exit(), 0) << app.err();
    EXPECT_NE(app.out().find("key Detected."), std::string::npos);
    EXPECT_EQ(lines_of(app.out()).back(), "Application End");
    EXPECT_EQ(std::filesystem::file_size(dir.file("preprocess_output.bin")), 4915200u);
    // Equal first and last positions mean a single occurrence. Two misses would also compare
    // equal, but the wait for the "Saved" line has already shown that the name is there.
    EXPECT_EQ(app.out().find("preprocess_output.bin"), app.out().rfind("preprocess_output.bin")) << "dumped once";

    // The log numbers its frames 1, 2, 3 ... without gaps, and each decoded frame logs its times.
    const auto log = lines_of(read_file(app_log(dir)));
    const std::regex frame_line(R"(Inference ----------- No\. (\d+)$)");
    // The counter moves on with each matching line, so a log of 1, 2, 4 fails at the third line,
    // where 3 was expected. It ends one above the number of matches, so the final check for 10
    // needs at least nine decodes.
    int expected = 1;
    for (const auto& line : log) {
        std::smatch match;
        if (std::regex_search(line, match, frame_line)) {
            EXPECT_EQ(std::stoi(match[1]), expected++);
        }
    }
    EXPECT_GE(expected, 10);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("[info] PostProcess: ") != std::string::npos; }));

    // The daemon stops only after the application has ended, so the application never sees its
    // connection drop in this test.
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST_F(StreamingApp, RunsWithoutTheDaemonAndJoinsItWhenItAppears) {
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(
        app.wait_for_err("[ERROR] Failed to connect to tessel socket, falling back to direct initialisation\n"));
    // This wait comes before the daemon starts, so the application has already processed a frame
    // without it and the later join is a change made while running.
    ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes")) << app.err();

    // A daemon started later: the application takes a region of its own and reloads into it.
    ProgramRun daemon("tessel_daemon", dir, {}, environment, "daemon");
    // 6442450944 is 0x180000000, printed in decimal.
    ASSERT_TRUE(app.wait_for_out("[TesselClient] Received STARTADDRESS response: runtime=6442450944")) << app.err();
    const json clients = watch_stream(port, 2.0);
    EXPECT_FALSE(clients[0]["texts"].empty());

    // A lone character without a line end also stops the application, where the other tests send
    // Enter.
    app.type("x");
    ASSERT_EQ(app.wait_exit(), 0) << app.err();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
    // The daemon granted turns to the application after it joined.
    EXPECT_NE(daemon.err().find("Granted device access to client FD"), std::string::npos) << daemon.err();
}

TEST_F(StreamingApp, ARegionRefusedByTheDaemonEndsTheStartWithStatusOne) {
    // Room for exactly one application, already taken by another client.
    environment["VISICAM_SIM_AREA"] = "180000000,F000000";
    ProgramRun daemon("tessel_daemon", dir, {}, environment, "daemon");
    ASSERT_TRUE(wait_for_file(dir.file("tessel.sock"))) << daemon.err();
    ProgramRun first("app_visicam", dir, {}, environment, "first");
    // The first application must hold its region before the second starts, or either of them could
    // be the one refused.
    ASSERT_TRUE(first.wait_for_out("[TesselClient] Received STARTADDRESS response")) << first.err();
    // With a port of its own, the second application cannot fail over a port the first already
    // uses, which leaves the refused region as the cause.
    environment["YOLOX_WS_PORT"] = std::to_string(port + 1);
    ProgramRun second("app_visicam", dir, {}, environment, "second");
    ASSERT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.err().find("[TesselClient] Failed to receive OK response for STARTADDRESS"), std::string::npos);
    EXPECT_EQ(lines_of(second.out()).back(), "Application End");
    // The refusal must not disturb the application that holds the region: it still runs and ends
    // normally.
    first.type("\n");
    EXPECT_EQ(first.wait_exit(), 0) << first.err();
}

TEST_F(StreamingApp, TheViewerPageShowsTheLivePictureAndDetections) {
    const std::string chromium = "/usr/bin/chromium";
    if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes")) << app.err();

    const std::string probe = std::string(VISICAM_SOURCE_DIR) + "/tests/stream/browser_probe.py";
    // Each step is passed to the shell in single quotes, so these expressions may use double
    // quotes but no apostrophe.
    const std::string shows_picture =
        "document.body.dataset.pictures >= 3 && document.getElementById(\"size\").textContent != \"\"";
    const std::string shows_scene =
        "document.body.dataset.detections == " + std::to_string(sim::scene::objects(0).size());
    const json result =
        json::parse(run_command("/usr/bin/python3 '" + probe + "' " + chromium + " '" + dir.file("profile") +
                                "' http://127.0.0.1:" + std::to_string(port) + "/ --ready '" + dir.file("ready") +
                                "' --step '" + shows_picture + "' --step '" + shows_scene + "'"));
    ASSERT_EQ(result["steps"], json::array({true, true})) << result;
    const std::string html = result["html"];
    // The two escapes are the UTF-8 bytes of the multiplication sign. The space after them also
    // ends the escape, which would otherwise take in the digits of 1080.
    EXPECT_NE(html.find("1920 \xC3\x97 1080"), std::string::npos);
    EXPECT_NE(html.find("person"), std::string::npos);

    app.type("\n");
    EXPECT_EQ(app.wait_exit(), 0) << app.err();
}

// No key is typed here: the failed run alone must bring down every thread and end the program.
TEST_F(StreamingApp, AModelRuntimeErrorEndsThePipelineWithStatus255) {
    environment["VISICAM_SIM_FAULT"] = "run";
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_EQ(app.wait_exit(), 255) << app.err();
    const std::string err = app.err();
    const std::string message = "[ERROR] Model runtime failed: run: the accelerator reported a failure\n";
    EXPECT_NE(err.find(message), std::string::npos) << err;
    EXPECT_EQ(err.find(message), err.rfind(message)) << "reported once";
    const std::string out = app.out();
    // Each line may stand anywhere in the output, since the threads need not end in a fixed order.
    // Only "Application End" has a fixed place, as the last line.
    for (const char* line : {"AI Inference Thread Terminated", "Capture Thread Terminated", "Img Thread Terminated",
                             "Key Hit Thread Terminated", "Main Process Terminated"})
        EXPECT_NE(out.find(line), std::string::npos) << line;
    EXPECT_EQ(lines_of(out).back(), "Application End");
}

TEST_F(StreamingApp, AStalledCameraMissesTheCaptureJoinDeadline) {
    // The camera stops delivering after 40 frames, about 1.3 seconds' worth, so the two-second
    // sleep leaves the capture thread waiting for a frame when the key arrives.
    environment["VISICAM_SIM_CAMERAS"] = "scene:stall=40";
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(app.wait_for_out("Main Loop Starts")) << app.err();
    std::this_thread::sleep_for(2s);  // 40 frames at 30 a second have come and gone
    app.type("\n");
    // The limit is set explicitly to leave room for the application's own join deadline to run out
    // before the test gives up.
    ASSERT_EQ(app.wait_exit(90s), 255) << app.err();
    EXPECT_NE(app.err().find("[ERROR] Failed to exit Capture Thread on time.\n"), std::string::npos) << app.err();
    EXPECT_EQ(lines_of(app.out()).back(), "Application End");
}

}  // namespace
}  // namespace app_test
