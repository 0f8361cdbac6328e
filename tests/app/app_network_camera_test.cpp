// The streaming application reading a network camera (USE_CAM_URL): visicam_stream_server serves
// the simulated scene over RTSP on a private port, and tessel_daemon and app_visicam run on the
// simulated board. Detections follow the served frames, viewers keep getting pictures, a lost
// server is reconnected without leaking, and ENTER ends the program while the stream is down.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/simcamera/scene.h"
#include "tests/app/program_run.h"
#include "tests/netcam/stream_server_process.h"

namespace app_test {
namespace {

using nlohmann::json;

// Frames the served scene can have reached during a test (the server counts 30 a second from
// its start): ten minutes' worth.
constexpr uint64_t kSceneFrames = 18000;
// H.264 moves a square's edges by a pixel or two; the detector's grid is 16 pixels.
constexpr int kCentreTolerance = 8;
constexpr double kMatchingShare = 0.9;
// Two viewers, counted over kWatchSeconds. On an idle machine each gets the camera's 30 pictures
// a second (recorded as pictures_per_second_N); the check is a floor that a machine shared with
// other builds still clears: pictures keep arriving to every viewer.
constexpr int kViewers = 2;
constexpr double kWatchSeconds = 4.0;
constexpr double kPicturesPerSecondFloor = 2.0;
constexpr size_t kTextsFloor = 3;
constexpr auto kDownTime = 5s;
// About 2 s on an idle machine (recorded as reconnect_ms); generous for a loaded one.
constexpr auto kReconnectPatience = 30s;
constexpr auto kEnterDeadline = 2s;
// Resident memory may move by what the allocator keeps from a torn-down stream.
constexpr long kRssSlackKiB = 16 * 1024;
constexpr const char* kPassword = "rtsp-secret-7";

const std::vector<std::vector<sim::scene::SceneObject>>& scene_truth() {
    static const std::vector<std::vector<sim::scene::SceneObject>> truth = [] {
        std::vector<std::vector<sim::scene::SceneObject>> frames;
        frames.reserve(kSceneFrames);
        for (uint64_t n = 0; n < kSceneFrames; ++n) frames.push_back(sim::scene::objects(n));
        return frames;
    }();
    return truth;
}

struct Box {
    int cls, x, y, w, h;
};

std::vector<Box> boxes_of(const std::string& text) {
    const json result = json::parse(text);
    std::vector<Box> boxes;
    for (const auto& box : result["boxes"])
        boxes.push_back({box["cls"].get<int>(), box["x"].get<int>(), box["y"].get<int>(), box["w"].get<int>(),
                         box["h"].get<int>()});
    return boxes;
}

// Whether `boxes` are exactly the objects of `frame`: one box per object, class and size exact,
// centre within kCentreTolerance.
bool shows_frame(std::vector<Box> boxes, const std::vector<sim::scene::SceneObject>& frame) {
    if (boxes.size() != frame.size()) return false;
    for (const auto& object : frame) {
        const auto match = std::find_if(boxes.begin(), boxes.end(), [&](const Box& b) {
            return b.cls == object.class_id && b.w == object.width && b.h == object.height &&
                   std::abs(b.x - object.cx) <= kCentreTolerance && std::abs(b.y - object.cy) <= kCentreTolerance;
        });
        if (match == boxes.end()) return false;
        boxes.erase(match);
    }
    return true;
}

bool shows_a_scene_frame(const std::string& text) {
    const std::vector<Box> boxes = boxes_of(text);
    if (boxes.empty()) return false;
    const auto& truth = scene_truth();
    return std::any_of(truth.begin(), truth.end(), [&](const auto& frame) { return shows_frame(boxes, frame); });
}

// The share of `texts` whose boxes are the objects of one served frame.
double matching_share(const json& texts) {
    if (texts.empty()) return 0;
    const auto matching = std::count_if(texts.begin(), texts.end(),
                                        [](const json& text) { return shows_a_scene_frame(text.get<std::string>()); });
    return static_cast<double>(matching) / static_cast<double>(texts.size());
}

// VmRSS of process `pid` in KiB, or -1.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int open_descriptors(pid_t pid) {
    int count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return count;
}

// Lines of `text` other than the per-frame "[TIME]" lines.
std::vector<std::string> event_lines(const std::string& text) {
    std::vector<std::string> lines = lines_of(text);
    std::erase_if(lines, [](const std::string& line) { return line.find("[TIME]") != std::string::npos; });
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

class NetworkCameraApp : public ::testing::Test {
protected:
    void SetUp() override {
        dir.add_reference_model();
        port = netcam_test::closed_port();
        ASSERT_GT(port, 0);
        environment = {{"TESSEL_SOCKET", dir.file("tessel.sock")},
                       {"YOLOX_WS_PORT", std::to_string(port)},
                       {"USE_CAM_URL", server.url_with_credentials("viewer", kPassword)}};
        daemon = std::make_unique<ProgramRun>("tessel_daemon", dir, std::vector<std::string>{}, environment, "daemon");
        ASSERT_TRUE(wait_for_file(dir.file("tessel.sock"))) << daemon->err();
        app = std::make_unique<ProgramRun>("app_visicam", dir, std::vector<std::string>{}, environment);
        ASSERT_TRUE(app->wait_for_out("[INFO] Saved 4915200 bytes")) << app->out() << app->err();
        ASSERT_TRUE(app->wait_for_out("] Network Camera: receiving ")) << app->out() << app->err();
    }

    void TearDown() override {
        if (app && !app->wait_exit(0ms)) {
            app->type("\n");
            EXPECT_EQ(app->wait_exit(), 0) << app->err();
        }
        if (daemon) {
            daemon->signal(SIGTERM);
            EXPECT_EQ(daemon->wait_exit(), 0) << daemon->err();
        }
    }

    json watch(double seconds, int clients) const { return json::parse(stream_client_report(port, seconds, clients)); }

    // Waits until a viewer's text shows a served frame (on a loaded machine the detections trail
    // the camera by a few frames), so that a count that follows is of the stream alone.
    bool wait_for_detections(std::chrono::milliseconds patience) const {
        return wait_until(
            [&] {
                const json texts = watch(0.5, 1)[0]["texts"];
                return std::any_of(texts.begin(), texts.end(),
                                   [](const json& text) { return shows_a_scene_frame(text.get<std::string>()); });
            },
            patience);
    }

    // Everything the program printed after `out_mark` / `err_mark` bytes.
    std::string printed_since(size_t out_mark, size_t err_mark) const {
        return app->out().substr(out_mark) + app->err().substr(err_mark);
    }

    WorkDir dir;
    netcam_test::StreamServer server{"rtsp"};
    int port = 0;
    std::map<std::string, std::string> environment;
    std::unique_ptr<ProgramRun> daemon;
    std::unique_ptr<ProgramRun> app;
};

TEST_F(NetworkCameraApp, DetectsTheServedSceneAndStreamsItToTwoViewers) {
    // The banner names the stream with its credentials hidden (and the log, checked at the end).
    const std::string shown = "rtsp://***@127.0.0.1:" + std::to_string(server.port()) + "/scene";
    EXPECT_NE(app->out().find("Input : Network Camera " + shown + "\n"), std::string::npos) << app->out();

    ASSERT_TRUE(wait_for_detections(kPatience));
    const json clients = watch(kWatchSeconds, kViewers);
    ASSERT_EQ(clients.size(), 2u * kViewers);
    for (const json& client : clients) ASSERT_TRUE(client["error"].is_null()) << client["error"];
    for (int i = 0; i < kViewers; ++i) {
        const json& texts = clients[i]["texts"];
        ASSERT_GE(texts.size(), kTextsFloor) << "viewer " << i;
        RecordProperty("matching_share_" + std::to_string(i), std::to_string(matching_share(texts)));
        EXPECT_GE(matching_share(texts), kMatchingShare) << "viewer " << i << ": " << texts.dump().substr(0, 2000);

        const json& pictures = clients[kViewers + i]["pictures"];
        RecordProperty("pictures_per_second_" + std::to_string(i),
                       std::to_string(static_cast<double>(pictures.size()) / kWatchSeconds));
        EXPECT_GE(pictures.size(), static_cast<size_t>(kPicturesPerSecondFloor * kWatchSeconds)) << "viewer " << i;
        for (const json& picture : pictures) ASSERT_EQ(picture, json::array({1920, 1080})) << "a broken JPEG";
    }

    app->type("\n");
    ASSERT_EQ(app->wait_exit(), 0) << app->err();
    const std::string log = read_file(app_log(dir));
    EXPECT_NE(log.find("  Input : Network Camera " + shown + "\n"), std::string::npos) << log.substr(0, 2000);
    for (const std::string& text : {app->out(), app->err(), log})
        EXPECT_EQ(text.find(kPassword), std::string::npos) << "the password was printed";
}

TEST_F(NetworkCameraApp, ARestartedServerIsReconnectedWithFewLinesAndNothingLeaked) {
    // The steady state, after viewers have come and gone once.
    ASSERT_FALSE(watch(1.0, 1)[0]["texts"].empty());
    std::this_thread::sleep_for(500ms);
    const int descriptors_before = open_descriptors(app->pid());
    const long resident_before = resident_kib(app->pid());
    const size_t out_mark = app->out().size(), err_mark = app->err().size();

    server.kill();
    std::this_thread::sleep_for(kDownTime);
    const std::string while_down = printed_since(out_mark, err_mark);
    const size_t back_mark = app->out().size();
    server.restart();
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        wait_until([&] { return app->out().find("] Network Camera: receiving ", back_mark) != std::string::npos; },
                   kReconnectPatience))
        << printed_since(out_mark, err_mark);
    RecordProperty("reconnect_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - restarted)
                                                      .count()));
    EXPECT_NE(while_down.find("] Network Camera: stream lost: "), std::string::npos) << while_down;

    ASSERT_TRUE(wait_for_detections(kReconnectPatience)) << "no detections after the reconnection";
    const json clients = watch(2.0, 1);
    ASSERT_TRUE(clients[0]["error"].is_null()) << clients[0]["error"];
    ASSERT_GE(clients[0]["texts"].size(), kTextsFloor);
    EXPECT_GE(matching_share(clients[0]["texts"]), kMatchingShare) << clients[0]["texts"].dump().substr(0, 2000);

    const std::vector<std::string> lines = event_lines(printed_since(out_mark, err_mark));
    RecordProperty("event_lines", joined(lines));
    EXPECT_LE(lines.size(), 3u) << joined(lines);

    // The viewers' connections close a moment after they leave.
    EXPECT_TRUE(wait_until([&] { return open_descriptors(app->pid()) == descriptors_before; }, 5s))
        << open_descriptors(app->pid()) << " descriptors, " << descriptors_before << " before";
    RecordProperty("descriptors_before", descriptors_before);
    RecordProperty("descriptors_after", open_descriptors(app->pid()));
    RecordProperty("resident_kib_before", resident_before);
    RecordProperty("resident_kib_after", resident_kib(app->pid()));
    EXPECT_LE(resident_kib(app->pid()), resident_before + kRssSlackKiB) << resident_before << " KiB before";
}

TEST_F(NetworkCameraApp, EnterEndsTheProgramWhileTheStreamIsDown) {
    server.kill();
    ASSERT_TRUE(app->wait_for_out("] Network Camera: stream lost: ")) << app->out() << app->err();
    const auto pressed = std::chrono::steady_clock::now();
    app->type("\n");
    ASSERT_EQ(app->wait_exit(kEnterDeadline), 0) << app->err();
    RecordProperty(
        "exit_ms",
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed).count()));
    EXPECT_EQ(lines_of(app->out()).back(), "Application End");
}

}  // namespace
}  // namespace app_test
