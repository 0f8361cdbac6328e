// app_visicam's RTSP re-stream on the simulated board, watched by real clients (ffprobe, ffmpeg):
// the stream's format, the pictures it carries against the scene's truth, clients that come and
// go, a stalled camera, shutdown with a client attached, logins, the client bound and bad settings.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "platform/simcamera/scene.h"
#include "tests/app/program_run.h"
#include "tests/app/scene_truth.h"
#include "tests/rtsp/player.h"
#include "tests/stream/stream_test_support.h"

namespace rtsp_test {
namespace {

using namespace std::chrono_literals;
using app_test::lines_of;
using app_test::ProgramRun;
using app_test::read_file;
using app_test::WorkDir;
using nlohmann::json;

int count_of(const std::string& text, const std::string& part) {
    return stream_test::occurrences(text, part);
}

class RtspStream : public ::testing::Test {
protected:
    void SetUp() override {
        dir.add_reference_model();
        environment = {{"TESSEL_SOCKET", dir.file("no-daemon.sock")},
                       {"YOLOX_WS_PORT", std::to_string(ws_port)},
                       {"VISICAM_RTSP_PORT", std::to_string(rtsp_port)}};
    }
    std::string url(const std::string& login = "", const std::string& name = "cam0") const {
        return "rtsp://" + (login.empty() ? "" : login + "@") + "127.0.0.1:" + std::to_string(rtsp_port) + "/" + name;
    }
    // The application, once it has said where its stream is.
    std::unique_ptr<ProgramRun> start(const std::string& name = "cam0") {
        auto app = std::make_unique<ProgramRun>("app_visicam", dir, std::vector<std::string>{}, environment);
        const std::string ready = "RTSP ready: rtsp://<board_ip>:" + std::to_string(rtsp_port) + "/" + name + "\n";
        EXPECT_TRUE(app->wait_for_out(ready)) << app->out() << app->err();
        return app;
    }
    // An htpasswd file with alice's bcrypt hash of "open sesame", as VISICAM_HTPASSWD.
    void add_user() {
        const std::string users = dir.file("users");
        app_test::run_command("htpasswd -cbB '" + users + "' alice 'open sesame' 2>/dev/null");
        ASSERT_NE(read_file(users).find("alice:$2y$"), std::string::npos);
        environment["VISICAM_HTPASSWD"] = users;
    }
    void stop(ProgramRun& app) {
        app.type("\n");
        ASSERT_EQ(app.wait_exit(), 0) << app.err();
        EXPECT_EQ(lines_of(app.out()).back(), "Application End");
    }

    WorkDir dir;
    const int ws_port = stream_test::free_port();
    const int rtsp_port = stream_test::free_port();
    std::map<std::string, std::string> environment;
};

// The stream at each picture size, under the camera's name.
struct SizeCase {
    std::string picture, name;
    int width, height;
};

class RtspPictureSize : public RtspStream, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(RtspPictureSize, FfprobeSeesH264AtThePictureSize) {
    const SizeCase& c = GetParam();
    environment["VISICAM_PICTURE"] = c.picture;
    environment["VISICAM_NAME"] = c.name;
    const auto app = start(c.name);
    EXPECT_EQ(app->out().find("[RTSP] encoding"), std::string::npos) << "nothing is encoded before a client comes";
    const std::string found = probe(url("", c.name));
    EXPECT_EQ(found,
              "codec_name=h264\nwidth=" + std::to_string(c.width) + "\nheight=" + std::to_string(c.height) + "\n");
    // Another path is not a stream.
    EXPECT_EQ(probe(url("", c.name + "x")).find("codec_name"), std::string::npos);
    stop(*app);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RtspPictureSize,
                         ::testing::Values(SizeCase{"1920x1080", "cam0", 1920, 1080},
                                           SizeCase{"640x480", "porch-1", 640, 480}),
                         [](const auto& info) { return "Picture" + info.param.picture; });

using app_test::TruthObject;

// Camera 0's frames: frame number to the objects wholly in view.
std::map<uint64_t, std::vector<TruthObject>> wholly_visible_by_frame(const std::string& path) {
    auto frames = app_test::truth_frames(path);
    for (auto& [frame, objects] : frames) std::erase_if(objects, [](const TruthObject& o) { return o.visible < 1.0; });
    return frames;
}

// The canvas shows the camera frame at twice its size from (320, 60).
cv::Point on_canvas(int x, int y) {
    return {320 + 2 * x, 60 + 2 * y};
}

// The frame number stamped into the camera frame's bottom-left blocks, read off the canvas.
uint64_t frame_stamp(const cv::Mat& picture) {
    using namespace sim::scene;
    uint64_t frame = 0;
    for (int bit = 0; bit < kStampBits; ++bit) {
        const cv::Point p = on_canvas(bit * kStampBlock + kStampBlock / 2, kFrameHeight - kStampBlock / 2);
        if (picture.at<cv::Vec3b>(p)[1] > 128) frame |= uint64_t{1} << bit;
    }
    return frame;
}

// Whether the object's square shows its colour on the canvas, shifted by `dx` camera pixels: at
// least 7 of 9 points across its middle half (a box outline drawn from an earlier frame's
// detection may cross one or two).
bool square_shows(const cv::Mat& picture, const TruthObject& o, int dx) {
    const auto& rgb = sim::scene::kinds().at(o.id).rgb;
    int matching = 0;
    for (int i = -1; i <= 1; ++i) {
        for (int j = -1; j <= 1; ++j) {
            const cv::Point p = on_canvas(o.cx + dx + i * o.w / 4, o.cy + j * o.h / 4);
            if (p.x < 0 || p.y < 0 || p.x >= picture.cols || p.y >= picture.rows) continue;
            const cv::Vec3b bgr = picture.at<cv::Vec3b>(p);
            constexpr int kTolerance = 60;
            if (std::abs(bgr[2] - rgb[0]) <= kTolerance && std::abs(bgr[1] - rgb[1]) <= kTolerance &&
                std::abs(bgr[0] - rgb[2]) <= kTolerance)
                ++matching;
        }
    }
    return matching >= 7;
}

TEST_F(RtspStream, DecodedPicturesShowTheSceneWhereTheTruthPutsIt) {
    environment["VISICAM_SIM_SCENE_TRUTH"] = dir.file("truth.jsonl");
    const auto app = start();
    std::filesystem::create_directories(dir.file("pictures"));
    // Every 15th of 60 pictures as PNG (lossless: the stream's own pixels).
    Player player(url(), dir.path(), "decoder", 60,
                  {"-frames:v", "4", "-vf", "select=not(mod(n\\,15))", "-fps_mode", "passthrough",
                   dir.file("pictures/picture-%d.png")});
    ASSERT_TRUE(player.wait_exit(app_test::kPatience).has_value());
    stop(*app);

    const auto truth = wholly_visible_by_frame(dir.file("truth.jsonl"));
    int checked = 0;
    for (int n = 1; n <= 4; ++n) {
        const std::string path = dir.file("pictures/picture-" + std::to_string(n) + ".png");
        const cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
        ASSERT_FALSE(picture.empty()) << path << " " << player.messages();
        ASSERT_EQ(picture.cols, 1920);
        ASSERT_EQ(picture.rows, 1080);
        const uint64_t frame = frame_stamp(picture);
        const auto objects = truth.find(frame);
        ASSERT_NE(objects, truth.end()) << "frame " << frame << " of " << path << " is not in the truth file";
        ASSERT_FALSE(objects->second.empty());
        for (const TruthObject& o : objects->second) {
            EXPECT_TRUE(square_shows(picture, o, 0)) << path << ": frame " << frame << " kind " << o.id;
            // A square's width to the side is the background, not the object.
            EXPECT_FALSE(square_shows(picture, o, o.w)) << path << ": frame " << frame << " kind " << o.id;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 4);
}

TEST_F(RtspStream, ASecondClientJoinsAndLeavesWhileTheFirstKeepsPlaying) {
    const auto app = start();
    Player first(url(), dir.path(), "first");
    ASSERT_TRUE(first.wait_beyond(15, app_test::kPatience)) << first.messages();
    {
        Player second(url(), dir.path(), "second");
        ASSERT_TRUE(second.wait_beyond(15, app_test::kPatience)) << second.messages();
        EXPECT_TRUE(first.running());
        // The statistics count both and give the viewer the address without a host.
        const auto stats =
            nlohmann::json::parse(stream_test::probe_http(ws_port, "GET", "/api/stats")["body"].get<std::string>());
        EXPECT_EQ(stats["outputs"]["rtsp"]["clients"], 2) << stats["outputs"].dump();
        EXPECT_GT(stats["outputs"]["rtsp"]["encoded_frames"].get<long>(), 0) << stats["outputs"].dump();
        EXPECT_EQ(stats["output_urls"]["rtsp"], "rtsp://:" + std::to_string(rtsp_port) + "/cam0");
    }  // the second goes away without a word (killed)
    const long before = first.frames();
    EXPECT_TRUE(first.wait_beyond(before + 30, app_test::kPatience)) << first.messages();
    // One encoder served both.
    EXPECT_EQ(count_of(app->out(), "[RTSP] encoding for clients"), 1) << app->out();
    EXPECT_EQ(count_of(app->out(), "[RTSP] no client"), 0) << app->out();

    // The application ends with the first client attached, the encoder torn down on the way; the
    // client sees the stream end.
    stop(*app);
    EXPECT_EQ(count_of(app->out(), "[RTSP] no client: encoder stopped\n"), 1) << app->out();
    EXPECT_TRUE(first.wait_exit(app_test::kPatience).has_value());
}

TEST_F(RtspStream, TheEncoderStopsWithTheLastClientAndStartsAgainForTheNext) {
    const auto app = start();
    {
        Player only(url(), dir.path(), "only");
        ASSERT_TRUE(only.wait_beyond(15, app_test::kPatience)) << only.messages();
    }  // killed: its connection just closes
    EXPECT_TRUE(app->wait_for_out("[RTSP] no client: encoder stopped\n")) << app->out();
    Player next(url(), dir.path(), "next");
    EXPECT_TRUE(next.wait_beyond(15, app_test::kPatience)) << next.messages();
    EXPECT_EQ(count_of(app->out(), "[RTSP] encoding for clients"), 2) << app->out();
    stop(*app);
}

TEST_F(RtspStream, AStalledCameraKeepsTheStreamAndItsClients) {
    environment["VISICAM_SIM_CAMERAS"] = "scene:stall=90";  // three seconds of frames
    const auto app = start();
    {
        Player watching(url(), dir.path(), "watching");
        ASSERT_TRUE(watching.wait_beyond(5, app_test::kPatience)) << watching.messages();
        // The camera has delivered its last frame once /healthz misses the pictures.
        ASSERT_TRUE(app_test::wait_until([&] {
            return stream_test::probe_http(ws_port, "GET", "/healthz")["body"].get<std::string>().find("no picture") !=
                   std::string::npos;
        }));
        // The last picture keeps coming.
        const long stalled = watching.frames();
        EXPECT_TRUE(watching.wait_beyond(stalled + 5, app_test::kPatience)) << watching.messages();
    }
    // A client that comes while the camera still stalls starts a new encoder on the last picture.
    EXPECT_TRUE(app->wait_for_out("[RTSP] no client: encoder stopped\n")) << app->out();
    Player joining(url(), dir.path(), "joining");
    EXPECT_TRUE(joining.wait_beyond(5, app_test::kPatience)) << joining.messages();
    EXPECT_EQ(count_of(app->out(), "[RTSP] encoding for clients"), 2) << app->out();
    EXPECT_FALSE(app->wait_exit(0ms).has_value()) << "the application still runs";
}

TEST_F(RtspStream, LoginsOfTheHtpasswdFile) {
    add_user();
    const auto app = start();
    struct Case {
        const char* what;
        std::string login;
        bool plays;
    };
    for (const Case& c :
         {Case{"right", "alice:open%20sesame", true}, Case{"none", "", false},
          Case{"wrong password", "alice:sesame", false}, Case{"unknown user", "bob:open%20sesame", false}}) {
        SCOPED_TRACE(c.what);
        const std::string found = probe(url(c.login));
        if (c.plays) {
            EXPECT_EQ(found, "codec_name=h264\nwidth=1920\nheight=1080\n");
        } else {
            EXPECT_NE(found.find("401 Unauthorized"), std::string::npos) << found;
        }
    }
    EXPECT_EQ(app->out().find("sesame"), std::string::npos);
    EXPECT_EQ(app->err().find("sesame"), std::string::npos);
    stop(*app);
}

TEST_F(RtspStream, SighupRereadsTheLogins) {
    add_user();
    const auto app = start();
    const std::string playing = "codec_name=h264\nwidth=1920\nheight=1080\n";
    EXPECT_EQ(probe(url("alice:open%20sesame")), playing);
    app_test::run_command("htpasswd -cbB '" + dir.file("users") + "' carol 'new key' 2>/dev/null");
    app->signal(SIGHUP);
    EXPECT_TRUE(app->wait_for_err("[INFO] RTSP logins reloaded: 1 users\n")) << app->err();
    EXPECT_NE(probe(url("alice:open%20sesame")).find("401 Unauthorized"), std::string::npos);
    EXPECT_EQ(probe(url("carol:new%20key")), playing);
    // A file that cannot be used leaves carol in.
    std::filesystem::remove(dir.file("users"));
    app->signal(SIGHUP);
    EXPECT_TRUE(app->wait_for_err("[ERROR] RTSP logins not reloaded, the previous users stay: ")) << app->err();
    EXPECT_EQ(probe(url("carol:new%20key")), playing);
    stop(*app);
}

TEST_F(RtspStream, ClientsBeyondTheBoundAreClosed) {
    environment["VISICAM_MAX_CLIENTS"] = "1";
    const auto app = start();
    {
        Player first(url(), dir.path(), "first");
        ASSERT_TRUE(first.wait_beyond(5, app_test::kPatience)) << first.messages();
        EXPECT_EQ(probe(url()).find("codec_name"), std::string::npos);
        EXPECT_EQ(probe(url()).find("codec_name"), std::string::npos);
        EXPECT_TRUE(first.wait_beyond(first.frames() + 5, app_test::kPatience)) << "the first keeps playing";
    }
    EXPECT_TRUE(app->wait_for_out("[RTSP] no client: encoder stopped\n"));
    EXPECT_EQ(probe(url()), "codec_name=h264\nwidth=1920\nheight=1080\n");
    EXPECT_EQ(count_of(app->err(), "[RTSP] 1 clients connected: refusing further ones\n"), 1) << app->err();
    EXPECT_EQ(count_of(app->err(), "[RTSP] accepting clients again\n"), 1) << app->err();
    stop(*app);
}

TEST_F(RtspStream, WithACertificateTheStreamIsRtspsOnly) {
    app_test::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                          dir.file("key.pem") + "' -out '" + dir.file("cert.pem") + "' 2>/dev/null");
    environment["VISICAM_TLS_CERT"] = dir.file("cert.pem");
    environment["VISICAM_TLS_KEY"] = dir.file("key.pem");
    add_user();
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_TRUE(app.wait_for_out("RTSP ready: rtsps://<board_ip>:" + std::to_string(rtsp_port) + "/cam0\n"))
        << app.out() << app.err();
    const std::string secure = "rtsps://alice:open%20sesame@127.0.0.1:" + std::to_string(rtsp_port) + "/cam0";
    EXPECT_EQ(probe(secure), "codec_name=h264\nwidth=1920\nheight=1080\n");
    EXPECT_NE(probe("rtsps://127.0.0.1:" + std::to_string(rtsp_port) + "/cam0").find("401 Unauthorized"),
              std::string::npos);
    EXPECT_EQ(probe(url("alice:open%20sesame")).find("codec_name"), std::string::npos) << "no plain RTSP";
    stop(app);
}

// Settings that stop the start with one line and status 1.
struct BadCase {
    std::string name;
    std::string port;  // "ws": the WebSocket port; "taken": a port another listener holds
    std::string line;
};

class RtspBadSetting : public RtspStream, public ::testing::WithParamInterface<BadCase> {};

TEST_P(RtspBadSetting, StopsTheStartWithOneLine) {
    const BadCase& c = GetParam();
    std::unique_ptr<stream_test::PortHolder> holder;
    std::string port = c.port, line = c.line;
    if (port == "ws") port = std::to_string(ws_port);
    if (port == "taken") {
        holder = std::make_unique<stream_test::PortHolder>(rtsp_port);
        port = std::to_string(rtsp_port);
    }
    line = std::regex_replace(line, std::regex("\\{port\\}"), port);
    environment["VISICAM_RTSP_PORT"] = port;
    ProgramRun app("app_visicam", dir, {}, environment);
    ASSERT_EQ(app.wait_exit(), 1) << app.err();
    EXPECT_EQ(count_of(app.err(), line), 1) << app.err();
    EXPECT_EQ(app.out().find("RTSP ready"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RtspBadSetting,
    ::testing::Values(
        BadCase{"NotANumber", "85x4", "[ERROR] VISICAM_RTSP_PORT: '85x4' is not a whole number from 1 to 65535\n"},
        BadCase{"Zero", "0", "[ERROR] VISICAM_RTSP_PORT: '0' is not a whole number from 1 to 65535\n"},
        BadCase{"TheWebSocketPort", "ws", "[ERROR] VISICAM_RTSP_PORT: {port} is the WebSocket port (YOLOX_WS_PORT)\n"},
        BadCase{"Taken", "taken", "[ERROR] Failed to start the RTSP server on port {port}: "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rtsp_test
