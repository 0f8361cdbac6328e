// A camera's configuration file in the streaming application on the simulated board: a bad file
// stops the start, filters and masks keep objects out of everything a viewer gets, and SIGHUP
// reloads the file between two frames without touching the viewers' connections.
#include <unistd.h>

#include <csignal>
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

using nlohmann::json;

constexpr int kPersonClass = 0, kDogClass = 16;

// Every label of the scene but dog; the left half of the frame masked.
const char* const kNoDogsLeftMasked =
    "objects:\n"
    "  track: [person, car, bottle, cup, tv]\n"
    "masks:\n"
    "  - [[0, 0], [320, 0], [320, 480], [0, 480]]\n";
// Every label of the scene but person; nothing masked.
const char* const kNoPeople = "objects:\n  track: [car, dog, bottle, cup, tv]\n";

struct Box {
    int cls, x;
};

std::vector<Box> boxes_in(const std::string& text) {
    std::vector<Box> boxes;
    const json parsed = json::parse(text);
    for (const auto& b : parsed["boxes"]) boxes.push_back({b["cls"].get<int>(), b["x"].get<int>()});
    return boxes;
}

// Scene boxes are centred on 16 k + 8, so none stands on the mask's edge at x 320.
bool fits_no_dogs_left_masked(const std::vector<Box>& boxes) {
    return std::all_of(boxes.begin(), boxes.end(), [](const Box& b) { return b.cls != kDogClass && b.x > 320; });
}

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

bool fits_no_people(const std::vector<Box>& boxes) {
    return std::none_of(boxes.begin(), boxes.end(), [](const Box& b) { return b.cls == kPersonClass; });
}

class ConfiguredApp : public testing::Test {
protected:
    void SetUp() override {
        dir.add_reference_model();
        port = stream_test::free_port();
        environment = {{"TESSEL_SOCKET", dir.file("no-daemon.sock")},
                       {"YOLOX_WS_PORT", std::to_string(port)},
                       {"VISICAM_CONFIG", config_path()}};
    }
    std::string config_path() const { return dir.file("cam0.yaml"); }
    // Replaces the file whole, as an editor that saves by renaming does, so a reload never reads
    // half a file.
    void write_config(const std::string& text) const {
        const std::string next = config_path() + ".new";
        std::ofstream(next) << text;
        ASSERT_EQ(std::rename(next.c_str(), config_path().c_str()), 0);
    }
    json watch(double seconds) const { return json::parse(stream_client_report(port, seconds, 1)); }
    // The log numbers the decodes 1, 2, 3 ... without gaps, at least `at_least` of them.
    void expect_no_frame_lost(int at_least) const {
        const std::regex frame_line(R"(Inference ----------- No\. (\d+)$)");
        int expected = 1;
        for (const auto& line : lines_of(read_file(app_log(dir)))) {
            std::smatch match;
            if (std::regex_search(line, match, frame_line)) {
                EXPECT_EQ(std::stoi(match[1]), expected++);
            }
        }
        EXPECT_GE(expected, at_least);
    }

    WorkDir dir;
    int port = 0;
    std::map<std::string, std::string> environment;
};

TEST_F(ConfiguredApp, ABadFileEndsTheStartWithStatusOneAndOneLine) {
    write_config(
        "detect:\n  min_score: 0.5\nzones:\n  yard:\n    coordinates: [[0, 0], [100, 100], [100, 0], [0, 100]]\n");
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_EQ(app.wait_exit(), 1) << app.err();
    EXPECT_EQ(app.err(), "[ERROR] " + config_path() + ":5:18: coordinates: edges 1 and 3 cross\n");
    EXPECT_EQ(lines_of(app.out()).back(), "Application End");
}

TEST_F(ConfiguredApp, FiltersAndMasksAndTheirReloadOnSighup) {
    write_config(kNoDogsLeftMasked);
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes")) << app.err();

    // The filtered label and the masked half never reach a viewer.
    const json first = watch(2.0);
    ASSERT_TRUE(first[0]["error"].is_null()) << first[0]["error"];
    ASSERT_GE(first[0]["texts"].size(), 5u);
    std::size_t with_boxes = 0;
    for (const auto& text : first[0]["texts"]) {
        const std::vector<Box> boxes = boxes_in(text.get<std::string>());
        EXPECT_TRUE(fits_no_dogs_left_masked(boxes)) << text;
        with_boxes += boxes.empty() ? 0 : 1;
    }
    EXPECT_GT(with_boxes, 0u) << "the right half's objects stay";

    // One viewer watches through a good reload and a bad one.
    json during;
    std::thread viewer([&] { during = watch(6.0); });
    std::this_thread::sleep_for(1500ms);
    write_config(kNoPeople);
    app.signal(SIGHUP);
    EXPECT_TRUE(app.wait_for_out("[CONFIG] reloaded " + config_path() + ": 0 zones, 0 masks\n")) << app.out();
    std::this_thread::sleep_for(1s);
    write_config("masks:\n  - [[0, 0], [10, 10]]\n");
    app.signal(SIGHUP);
    EXPECT_TRUE(app.wait_for_out("[CONFIG] " + config_path() +
                                 ":2:5: mask: a polygon needs at least 3 points; keeping the running configuration\n"))
        << app.out();
    viewer.join();

    ASSERT_EQ(during.size(), 2u);
    ASSERT_TRUE(during[0]["error"].is_null()) << during[0]["error"];
    ASSERT_TRUE(during[1]["error"].is_null()) << during[1]["error"];
    EXPECT_FALSE(during[1]["pictures"].empty());
    // The texts switch once from the first configuration to the second and stay there, through the
    // bad file too.
    const auto& texts = during[0]["texts"];
    std::size_t switched = texts.size();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::vector<Box> boxes = boxes_in(texts[i].get<std::string>());
        if (switched == texts.size() && !fits_no_dogs_left_masked(boxes)) switched = i;
        if (i >= switched) {
            EXPECT_TRUE(fits_no_people(boxes)) << i << ": " << texts[i];
        }
    }
    EXPECT_LT(switched, texts.size()) << "the reloaded configuration shows dogs and the left half";

    app.type("\n");
    ASSERT_EQ(app.wait_exit(), 0) << app.err();
    const std::string out = app.out();
    EXPECT_EQ(occurrences(out, "SIGHUP received.\n"), 2);
    EXPECT_EQ(occurrences(out, "[CONFIG] "), 2) << "one line per reload";

    expect_no_frame_lost(30);
}

// Zones named "everywhere", then "whole" (the whole frame, entered at the first decode).
std::string whole_frame_zone(const std::string& name) {
    return "zones:\n  " + name + ":\n    coordinates: [[0, 0], [640, 0], [640, 480], [0, 480]]\n    inertia: 1\n";
}

// Reloads while three viewers of each protocol read as fast as they can: no connection is
// dropped, no frame is lost, and the tracks switch from the first file's zone to the second's
// once, through a bad file too.
TEST_F(ConfiguredApp, ReloadsUnderHeavyViewerTrafficLoseNothing) {
    write_config(whole_frame_zone("everywhere"));
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes")) << app.err();

    json viewers;
    std::thread watching([&] { viewers = json::parse(stream_client_report(port, 7.0, 3, "json,mjpeg,tracks")); });
    std::this_thread::sleep_for(2s);
    write_config(whole_frame_zone("whole"));
    app.signal(SIGHUP);
    EXPECT_TRUE(app.wait_for_out("[CONFIG] reloaded " + config_path() + ": 1 zone, 0 masks\n")) << app.out();
    std::this_thread::sleep_for(1s);
    write_config("zones:\n  whole:\n    inertia: 2\n");
    app.signal(SIGHUP);
    EXPECT_TRUE(app.wait_for_out("; keeping the running configuration\n")) << app.out();
    watching.join();

    ASSERT_EQ(viewers.size(), 9u);
    for (const json& viewer : viewers) {
        const std::string protocol = viewer["protocol"];
        ASSERT_TRUE(viewer["error"].is_null()) << protocol << ": " << viewer["error"];
        EXPECT_GE((protocol == "mjpeg" ? viewer["pictures"] : viewer["texts"]).size(), 20u) << protocol;
        if (protocol != "tracks") continue;
        // Frames only go forward (the server sends its current text again when no newer one
        // came within its cycle), and the zone switches once.
        long last_frame = -1;
        std::string last_text;
        std::vector<std::string> zones_seen;
        for (const json& text : viewer["texts"]) {
            const json tracks = json::parse(text.get<std::string>());
            const long frame = tracks["frame"].get<long>();
            EXPECT_TRUE(frame > last_frame || (frame == last_frame && text == last_text)) << frame;
            last_frame = frame;
            last_text = text;
            for (const json& track : tracks["tracks"]) {
                for (const json& zone : track["zones"])
                    if (zones_seen.empty() || zones_seen.back() != zone) zones_seen.push_back(zone);
            }
        }
        EXPECT_EQ(zones_seen, (std::vector<std::string>{"everywhere", "whole"}));
    }

    app.type("\n");
    ASSERT_EQ(app.wait_exit(), 0) << app.err();
    EXPECT_EQ(occurrences(app.out(), "[CONFIG] "), 2) << "one line per reload";
    expect_no_frame_lost(60);
}

}  // namespace
}  // namespace app_test
