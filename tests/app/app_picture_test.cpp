// app_visicam's output settings on the simulated board: the lighter 640 x 480 picture
// (VISICAM_PICTURE) with its boxes where the scene's truth puts the objects, the log level
// (VISICAM_LOG_LEVEL), and bad values of both.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image/box_color.h"
#include "platform/simcamera/scene.h"
#include "tests/app/program_run.h"
#include "tests/app/scene_truth.h"
#include "tests/stream/stream_test_support.h"

namespace app_test {
namespace {

using nlohmann::json;

using app_test::truth_frames;
using app_test::TruthObject;

// Whether the pixel (x, y) of a decoded picture (blue, green, red) is within `tolerance` of the
// colour word 0x00RRGGBB in every channel.
bool near_colour(const cv::Mat& picture, int x, int y, uint32_t word, int tolerance) {
    if (x < 0 || y < 0 || x >= picture.cols || y >= picture.rows) return false;
    const cv::Vec3b p = picture.at<cv::Vec3b>(y, x);
    const int rgb[3] = {int(word >> 16) & 0xFF, int(word >> 8) & 0xFF, int(word) & 0xFF};
    return std::abs(p[2] - rgb[0]) <= tolerance && std::abs(p[1] - rgb[1]) <= tolerance &&
           std::abs(p[0] - rgb[2]) <= tolerance;
}

// The frame number the scene stamped into the picture's bottom-left blocks.
uint64_t frame_stamp(const cv::Mat& picture) {
    using namespace sim::scene;
    uint64_t frame = 0;
    for (int bit = 0; bit < kStampBits; ++bit) {
        const cv::Vec3b block =
            picture.at<cv::Vec3b>(kFrameHeight - kStampBlock / 2, bit * kStampBlock + kStampBlock / 2);
        if (block[1] > 128) frame |= uint64_t{1} << bit;
    }
    return frame;
}

// Where the timing lines are: the top-right corner.
const cv::Rect timing_corner(440, 0, 200, 75);

// JPEG blurs a two-pixel line's colour (its chroma is kept at half resolution) into its
// neighbours, so the line is looked for in the few pixels around where it lies, with a tolerance
// below the differences between a box colour and the scene's squares of other colours.
// The timing lines cover whatever lies under them, so a point in their corner is not looked at.
bool line_shows(const cv::Mat& picture, int x, int y, bool vertical, uint32_t colour) {
    if (timing_corner.contains({x, y})) return true;
    for (int d = -2; d <= 2; ++d) {
        if (near_colour(picture, x + (vertical ? d : 0), y + (vertical ? 0 : d), colour, 64)) return true;
    }
    return false;
}

// All four sides of every object's box outline show its class colour. The middle half of each
// side is sampled: at the corners two lines and the square blur into each other.
bool outlines_in_place(const cv::Mat& picture, const std::vector<TruthObject>& objects, int dx = 0) {
    for (const TruthObject& o : objects) {
        const uint32_t colour = box_color.at(static_cast<size_t>(o.class_id));
        const int left = o.cx + dx - o.w / 2, right = o.cx + dx + o.w / 2 - 1;
        const int top = o.cy - o.h / 2, bottom = o.cy + o.h / 2 - 1;
        for (int y = top + o.h / 4; y <= bottom - o.h / 4; y += 8) {
            if (!line_shows(picture, left, y, true, colour) || !line_shows(picture, right, y, true, colour)) {
                return false;
            }
        }
        for (int x = left + o.w / 4; x <= right - o.w / 4; x += 8) {
            if (!line_shows(picture, x, top, false, colour) || !line_shows(picture, x, bottom, false, colour)) {
                return false;
            }
        }
    }
    return true;
}

// Pixels of the timing lines' light yellow (0xFFF000 with a black outline, one pixel thin, so
// JPEG lightens it): red and green high, blue clearly lower. No square, background or box of the
// scene's lower lane has that colour.
int timing_text_pixels(const cv::Mat& picture, const cv::Rect& area) {
    int count = 0;
    for (int y = area.y; y < area.br().y; ++y) {
        for (int x = area.x; x < area.br().x; ++x) {
            const cv::Vec3b p = picture.at<cv::Vec3b>(y, x);
            if (p[2] >= 0xC0 && p[1] >= 0xC0 && p[0] + 0x30 <= p[2]) ++count;
        }
    }
    return count;
}

class OutputSettings : public ::testing::Test {
protected:
    void SetUp() override {
        dir.add_reference_model();
        environment = {{"TESSEL_SOCKET", dir.file("no-daemon.sock")}, {"YOLOX_WS_PORT", std::to_string(port)}};
    }
    void stop(ProgramRun& app) {
        app.type("\n");
        ASSERT_EQ(app.wait_exit(), 0) << app.err();
        EXPECT_EQ(lines_of(app.out()).back(), "Application End");
    }
    WorkDir dir;
    int port = stream_test::free_port();
    std::map<std::string, std::string> environment;
};

TEST_F(OutputSettings, The640x480PictureIsTheAnnotatedCameraFrame) {
    environment["VISICAM_PICTURE"] = "640x480";
    environment["VISICAM_SIM_SCENE_TRUTH"] = dir.file("truth.jsonl");
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes")) << app.err();
    std::filesystem::create_directories(dir.file("pictures"));
    const json clients = json::parse(stream_client_report(port, 2.0, 1, "json,mjpeg", dir.file("pictures")));
    stop(app);
    EXPECT_EQ(app.err().find("VISICAM_PICTURE"), std::string::npos) << app.err();

    const json& pictures = clients[1]["pictures"];
    ASSERT_GE(pictures.size(), 5u) << clients[1];
    for (const json& size : pictures) EXPECT_EQ(size, json::array({640, 480}));

    // The last picture: the camera frame it shows, read from its stamp, and the boxes of the newest
    // finished inference, a frame at or before it, around every object the truth has in view there.
    const auto truth = truth_frames(dir.file("truth.jsonl"));
    const std::string last = dir.file("pictures/picture-" + std::to_string(pictures.size() - 1) + ".jpg");
    const cv::Mat picture = cv::imread(last, cv::IMREAD_COLOR);
    std::filesystem::copy_file(last, "/tmp/picture-debug.jpg", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(dir.file("truth.jsonl"), "/tmp/picture-truth.jsonl",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(picture.cols, 640);
    ASSERT_EQ(picture.rows, 480);
    const uint64_t frame = frame_stamp(picture);
    ASSERT_TRUE(truth.count(frame)) << "frame " << frame << " is not in the truth file";
    std::optional<uint64_t> boxed;
    for (auto it = truth.upper_bound(frame); it != truth.begin() && !boxed;) {
        --it;
        if (!it->second.empty() && outlines_in_place(picture, it->second)) boxed = it->first;
    }
    ASSERT_TRUE(boxed.has_value()) << "no box outlines of any frame up to " << frame << " in " << last;
    // One grid step to the side is not where the outlines are.
    EXPECT_FALSE(outlines_in_place(picture, truth.at(*boxed), sim::scene::grid_stride()));

    // The timing lines in the top-right corner; the same band at the bottom right has none.
    EXPECT_GT(timing_text_pixels(picture, timing_corner), 150);
    EXPECT_LT(timing_text_pixels(picture, timing_corner + cv::Point(0, 480 - timing_corner.height)), 20);
}

TEST_F(OutputSettings, LogLevelWarnKeepsTheFramesOutOfTheLogFile) {
    environment["VISICAM_LOG_LEVEL"] = "warn";
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes")) << app.err();
    const json clients = json::parse(stream_client_report(port, 1.0, 1));
    stop(app);
    EXPECT_GE(clients[0]["texts"].size(), 5u) << "frames went through";
    EXPECT_EQ(app.err().find("VISICAM_LOG_LEVEL"), std::string::npos) << app.err();
    ASSERT_FALSE(app_log(dir).empty()) << "the log file is still made";
    const std::string log = read_file(app_log(dir));
    EXPECT_EQ(log.find("[info]"), std::string::npos) << log.substr(0, 400);
    EXPECT_EQ(log.find("Inference -----------"), std::string::npos);
    EXPECT_NE(app.out().find("Halvar Tarvo-AI Sample Application"), std::string::npos) << "the console keeps its lines";
}

TEST_F(OutputSettings, BadValuesAreReportedOnceAndTheDefaultsUsed) {
    environment["VISICAM_PICTURE"] = "800x600";
    environment["VISICAM_LOG_LEVEL"] = "verbose";
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(app.wait_for_out("[INFO] Saved 4915200 bytes")) << app.err();
    const json clients = json::parse(stream_client_report(port, 1.0, 1));
    stop(app);
    const std::string err = app.err();
    for (const std::string line :
         {"[ERROR] VISICAM_PICTURE=\"800x600\" is neither 1920x1080 nor 640x480; using 1920x1080\n",
          "[ERROR] VISICAM_LOG_LEVEL=\"verbose\" is not one of info, warn, error, off; using info\n"}) {
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(err.find(line), err.rfind(line)) << "reported once: " << line;
    }
    ASSERT_GE(clients[1]["pictures"].size(), 3u) << clients[1];
    for (const json& size : clients[1]["pictures"]) EXPECT_EQ(size, json::array({1920, 1080}));
    const std::string log = read_file(app_log(dir));
    EXPECT_NE(log.find("[info] Inference ----------- No. 1\n"), std::string::npos) << log.substr(0, 400);
}

}  // namespace
}  // namespace app_test
