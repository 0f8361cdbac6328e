// app_visicam's outputs for other programs on the simulated board: /latest.jpg against the
// WebSocket picture, /stream.mjpeg read by ffmpeg beside a client that never reads, and prompt
// sending (VISICAM_SEND=prompt) to viewers of a scene camera and of a 10-fps video.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/app/program_run.h"
#include "tests/stream/stream_test_support.h"

namespace app_test {
namespace {

using nlohmann::json;

class Outputs : public ::testing::Test {
protected:
    void SetUp() override { dir.add_reference_model(); }
    // Starts app_visicam with `settings` on the test's port and waits until it has handed the
    // server a picture.
    std::unique_ptr<ProgramRun> start(std::map<std::string, std::string> settings) {
        settings["TESSEL_SOCKET"] = dir.file("no-daemon.sock");
        settings["YOLOX_WS_PORT"] = std::to_string(port);
        auto app = std::make_unique<ProgramRun>("app_visicam", dir, std::vector<std::string>{}, settings);
        EXPECT_TRUE(wait_until([&] {
            const json figures = stats();
            return figures.contains("counters") && figures["counters"]["pictures_published"].get<int>() > 0;
        })) << app->err();
        return app;
    }
    json stats() const {
        const stream_test::HttpAnswer answer = stream_test::http_get(port, "/api/stats");
        return answer.status == 200 ? json::parse(answer.body) : json::object();
    }
    // The pictures a WebSocket viewer of `protocols` saved while watching for `seconds`.
    std::vector<std::string> watched_pictures(double seconds) const {
        const std::string saved = dir.file("watched");
        std::filesystem::remove_all(saved);
        std::filesystem::create_directories(saved);
        const json report = json::parse(stream_client_report(port, seconds, 1, "mjpeg", saved));
        EXPECT_TRUE(report.at(0)["error"].is_null()) << report;
        std::vector<std::string> pictures;
        for (std::size_t n = 0; n < report.at(0)["pictures"].size(); ++n) {
            pictures.push_back(read_file(saved + "/picture-" + std::to_string(n) + ".jpg"));
        }
        return pictures;
    }

    WorkDir dir;
    const int port = stream_test::free_port();
};

cv::Mat decoded(const std::string& jpeg) {
    return cv::imdecode(cv::Mat(1, static_cast<int>(jpeg.size()), CV_8UC1, const_cast<char*>(jpeg.data())),
                        cv::IMREAD_COLOR);
}

// What /latest.jpg answers to a query once the picture stands still: the status and, for a
// picture, its height (the width follows the aspect).
struct StillCase {
    const char* query;
    int status;
    int height;  // 0: not a picture
};

const StillCase kStillCases[] = {
    {"", 200, 1080},           {"?height=1080", 200, 1080},
    {"?height=540", 200, 540}, {"?height=719", 200, 719},
    {"?height=32", 200, 32},   {"?height=31", 400, 0},
    {"?height=1081", 400, 0},  {"?height=abc", 400, 0},
    {"?height=", 400, 0},      {"?height=100&height=100", 400, 0},
    {"?width=640", 400, 0},    {"?height=540&quality=50", 400, 0},
};

// A camera that stops after 45 frames: the last picture stays the current one, so the still,
// the WebSocket payload and the scaled pictures can be compared exactly.
TEST_F(Outputs, LatestPictureIsTheStreamedPictureWholeOrScaled) {
    auto app = start({{"VISICAM_SIM_CAMERAS", "scene:stall=45"}, {"VISICAM_SEND", "prompt"}});
    ASSERT_TRUE(wait_until([&] {
        const stream_test::HttpAnswer health = stream_test::http_get(port, "/healthz");
        return health.status == 503 && health.body.find("no picture") != std::string::npos;
    })) << app->err();

    // Prompt: the viewer that connects now is sent the current picture at once, and only once
    // (nothing new comes), although no new picture was set since it connected.
    const std::vector<std::string> watched = watched_pictures(2.0);
    ASSERT_EQ(watched.size(), 1u);
    const std::string& payload = watched.front();

    const cv::Mat original = decoded(payload);
    ASSERT_EQ(original.cols, 1920);
    ASSERT_EQ(original.rows, 1080);
    for (const StillCase& c : kStillCases) {
        SCOPED_TRACE(std::string("query '") + c.query + "'");
        stream_test::HttpAnswer answer = stream_test::http_get(port, std::string("/latest.jpg") + c.query);
        ASSERT_EQ(answer.status, c.status) << answer.body.substr(0, 200);
        EXPECT_EQ(answer.headers["cache-control"], "no-store");
        if (c.height == 0) {
            EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1) << "one line: " << answer.body;
            continue;
        }
        EXPECT_EQ(answer.headers["content-type"], "image/jpeg");
        if (c.height == 1080) {
            EXPECT_TRUE(answer.body == payload) << "the mjpeg payload itself";
            continue;
        }
        const cv::Mat still = decoded(answer.body);
        const int width = static_cast<int>(std::lround(1920.0 * c.height / 1080.0));
        ASSERT_EQ(still.rows, c.height);
        ASSERT_EQ(still.cols, width);
        cv::Mat expected, difference;
        cv::resize(original, expected, cv::Size(width, c.height), 0, 0, cv::INTER_AREA);
        cv::absdiff(still, expected, difference);
        const cv::Scalar mean = cv::mean(difference);
        // JPEG at quality 80 costs a few levels, more in a picture of a few pixels.
        EXPECT_LT((mean[0] + mean[1] + mean[2]) / 3, 10.0) << "the same picture, scaled";
    }
    const json outputs = stats()["outputs"];
    EXPECT_EQ(outputs["still"]["sent"], 5) << outputs;  // the pictures answered
    EXPECT_EQ(outputs["mjpeg"]["sent"], 1) << outputs;
}

// ffmpeg's multipart reader on /stream.mjpeg: `frames` decoded pictures as "size md5" lines.
std::vector<std::pair<std::string, std::string>> read_with_ffmpeg(int port, int frames) {
    const std::string output =
        run_command("timeout 120 ffmpeg -nostdin -loglevel error -i http://127.0.0.1:" + std::to_string(port) +
                    "/stream.mjpeg -frames:v " + std::to_string(frames) + " -f framemd5 - 2>&1");
    std::vector<std::pair<std::string, std::string>> pictures;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // stream, dts, pts, duration, size, md5
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, ',');) {
            field.erase(0, field.find_first_not_of(' '));
            fields.push_back(field);
        }
        if (fields.size() == 6) pictures.emplace_back(fields[4], fields[5]);
    }
    return pictures;
}

TEST_F(Outputs, PictureStreamGivesTwoReadersEveryPictureOnceBesideOneThatNeverReads) {
    auto app = start({});
    stream_test::RawConnection stalled(port);
    stalled.exchange("GET /stream.mjpeg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", std::chrono::milliseconds(0));

    constexpr int kFrames = 60;
    const json before = stats();
    auto first = std::async(std::launch::async, [&] { return read_with_ffmpeg(port, kFrames); });
    auto second = std::async(std::launch::async, [&] { return read_with_ffmpeg(port, kFrames); });
    const auto first_pictures = first.get(), second_pictures = second.get();
    const json after = stats();

    for (const auto* pictures : {&first_pictures, &second_pictures}) {
        ASSERT_EQ(pictures->size(), static_cast<std::size_t>(kFrames));
        std::set<std::string> distinct;
        for (const auto& [size, md5] : *pictures) {
            EXPECT_EQ(size, "3110400") << "a whole 1920 x 1080 picture";
            distinct.insert(md5);
        }
        EXPECT_EQ(distinct.size(), pictures->size()) << "no picture twice";
    }
    // At the camera's pace: the readers took most of what the program made meanwhile (the
    // stalled client holds nothing up), not one picture in every few.
    const int made =
        after["counters"]["pictures_published"].get<int>() - before["counters"]["pictures_published"].get<int>();
    EXPECT_GE(2 * kFrames, made) << "pictures made while the readers took " << kFrames;
    EXPECT_GE(after["outputs"]["http_mjpeg"]["sent"].get<int>(), 2 * kFrames) << after["outputs"];
}

// A clip of a moving ball at 10 frames a second, 640 x 480 (every frame different).
std::string make_clip(const WorkDir& dir) {
    const std::string clip = dir.file("ball.avi");
    run_command(
        "gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=60 ! "
        "video/x-raw,width=640,height=480,framerate=10/1 ! jpegenc ! avimux ! filesink location=" +
        clip);
    return clip;
}

struct SendCase {
    const char* name;
    const char* camera;  // "scene", or "video" for the 10-fps clip
    const char* mode;
    bool repeats;  // whether a viewer sees pictures more than once
};

class PictureSending : public Outputs, public ::testing::WithParamInterface<SendCase> {};

TEST_P(PictureSending, EachPictureOnceWhenPrompt) {
    std::map<std::string, std::string> settings{{"VISICAM_SEND", GetParam().mode}};
    if (std::string(GetParam().camera) == "video") {
        // A network camera plays the file at its own rate (the simulated cameras run at 30).
        const std::string clip = make_clip(dir);
        ASSERT_TRUE(std::filesystem::exists(clip)) << "gst-launch-1.0 could not write a video";
        settings["USE_CAM_URL"] = "file://" + clip;
    }
    auto app = start(settings);
    const std::vector<std::string> pictures = watched_pictures(3.0);
    ASSERT_GE(pictures.size(), 5u);
    const std::set<std::string> distinct(pictures.begin(), pictures.end());
    if (GetParam().repeats) {
        EXPECT_LT(distinct.size(), pictures.size()) << "paced sends a 10-fps picture again each 33 ms";
    } else {
        EXPECT_EQ(distinct.size(), pictures.size()) << "a picture sent twice";
    }
}

const SendCase kSendCases[] = {
    {"prompt_scene", "scene", "prompt", false},
    {"prompt_video_10fps", "video", "prompt", false},
    {"paced_video_10fps", "video", "paced", true},
};

INSTANTIATE_TEST_SUITE_P(Modes, PictureSending, ::testing::ValuesIn(kSendCases),
                         [](const ::testing::TestParamInfo<SendCase>& info) { return info.param.name; });

}  // namespace
}  // namespace app_test
