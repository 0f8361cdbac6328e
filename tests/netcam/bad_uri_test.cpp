// Addresses that do not lead to a usable stream, and streams at the edges of what makes sense:
// each gives a clear line and either a clean start-up failure or a camera that keeps trying (grey
// frames meanwhile) or works; nothing crashes, credentials never show, and close_camera is prompt.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "platform/mmngr/mmngr_registry.h"
#include "tests/netcam/frame_checks.h"
#include "tests/netcam/network_camera_fixture.h"
#include "tests/netcam/stream_server_process.h"

namespace netcam_test {
namespace {

// on_port puts this into the addresses it builds, and the end of the test searches the printed
// lines for it.
constexpr const char* kPassword = "hunter22";

// A TCP listener on 127.0.0.1 that takes connections (the kernel does) and never answers.
class SilentServer {
public:
    SilentServer() {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing the address leaves the port at 0, which makes bind pick a free one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // getsockname overwrites the address with the port the kernel chose. If a step fails,
        // port_ stays at -1.
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(socket_, 8) == 0 &&
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(socket_); }
    int port() const { return port_; }

private:
    int socket_ = -1;
    int port_ = -1;
};

// What a case runs against: the servers it needs, kept until the case ends.
struct Setting {
    std::string url;
    std::unique_ptr<StreamServer> server{};
    std::unique_ptr<SilentServer> silent{};
};

Setting at(std::string url) {
    Setting setting;
    setting.url = std::move(url);
    return setting;
}

// The expected outcome: start returns -1, or start succeeds and three frames in a row are grey, or
// start succeeds and three frames carry a scene picture.
enum class Then { fails, retries_with_grey, delivers_pictures };

struct BadUriCase {
    const char* name;
    // A function rather than a finished Setting, because the table is built before the tests run:
    // servers and ports must come into being only when the case itself starts.
    std::function<Setting()> set_up;
    Then then;
    const char* line;                         // part of the line that says what happened
    netcam::Placement place{0, 0, 640, 480};  // where the pictures sit, for delivers_pictures
};

std::string on_port(const char* scheme, int port, const char* path) {
    return std::string(scheme) + "://admin:" + kPassword + "@127.0.0.1:" + std::to_string(port) + path;
}

// A leading "text" option selects the text server, reached over http; otherwise the options go to
// an RTSP server. Without a path the server's own address is used, with one the address is built
// by on_port and carries credentials.
Setting with_server(std::vector<std::string> options, const char* path = nullptr) {
    Setting setting;
    // Decided before the options are moved from below.
    const bool text = !options.empty() && options.front() == "text";
    setting.server =
        std::make_unique<StreamServer>(text ? "text" : "rtsp", text ? std::vector<std::string>{} : std::move(options));
    setting.url = path ? on_port(text ? "http" : "rtsp", setting.server->port(), path) : setting.server->url();
    return setting;
}

const BadUriCase kCases[] = {
    {"unknown_scheme", [] { return at("ftp://127.0.0.1:21/clip.mp4"); }, Then::fails,
     "[ERROR] Network Camera: USE_CAM_URL \"ftp://127.0.0.1:21/clip.mp4\" is not a camera address"},
    {"no_scheme_at_all", [] { return at("front-door"); }, Then::fails, "is not a camera address"},
    {"closed_rtsp_port", [] { return at(on_port("rtsp", closed_port(), "/scene")); }, Then::retries_with_grey,
     "[WARN] Network Camera: cannot connect: "},
    {"closed_http_port", [] { return at(on_port("http", closed_port(), "/video.mjpg")); }, Then::retries_with_grey,
     "[WARN] Network Camera: cannot connect: "},
    {"server_that_never_answers",
     [] {
         // The TCP connection succeeds here, unlike with the closed ports, so the camera has to
         // give up waiting for a reply by itself.
         Setting setting;
         setting.silent = std::make_unique<SilentServer>();
         setting.url = on_port("rtsp", setting.silent->port(), "/scene");
         return setting;
     },
     Then::retries_with_grey, "[WARN] Network Camera: cannot connect: "},
    {"http_server_answering_text", [] { return with_server({"text"}, "/"); }, Then::fails,
     "[ERROR] Network Camera: not a video stream"},
    {"rtsp_path_that_does_not_exist", [] { return with_server({}, "/no-such-stream"); }, Then::fails,
     "[ERROR] Network Camera: not found"},
    {"missing_file", [] { return at("file:///nonexistent/visicam/clip.mp4"); }, Then::fails,
     "[ERROR] Network Camera: not found"},
    {"stream_4k",
     [] {
         // Fitting 3840 columns into 640 is a scale of 1/6, so 2160 rows become 360. The remaining
         // 120 of 480 rows are split evenly, which puts the picture at row 60.
         return with_server({"--size", "3840x2160", "--fps", "5"});
     },
     Then::delivers_pictures, "receiving 3840x2160 at 5 fps, shown as 640x360; the stream is larger than 1920x1080",
     netcam::Placement{0, 60, 640, 360}},
    {"stream_1_fps",
     [] {
         return with_server({"--fps", "1"});
     },
     Then::delivers_pictures,
     "receiving 640x480 at 1 fps, shown as 640x480; below 5 fps the picture and the detections update slowly"},
};

class BadUri : public NetworkCameraTest, public testing::WithParamInterface<BadUriCase> {};

TEST_P(BadUri, GivesAClearLineAndFailsCleanlyRetriesOrWorks) {
    const BadUriCase& c = GetParam();
    // Must stay in scope until the camera is closed, since destroying it stops the servers.
    Setting setting = c.set_up();
    const int started = start(setting.url);

    int pictures = 0, grey = 0;
    std::optional<uint64_t> last_stamp;
    if (started == 0) {
        for (int n = 0; n < 3; ++n) {
            // take_picture skips grey frames, up to 50 attempts, as the first picture may take a
            // while. The other cases take whatever frame comes, so that grey ones can be counted.
            const Taken taken =
                c.then == Then::delivers_pictures ? take_picture(camera, c.place, 50) : take_frame(camera);
            // Has to stop the test: the checks below read a whole frame through the pointer, and
            // an empty result has none.
            ASSERT_FALSE(taken.pixels.empty());
            if (is_grey(taken.pixels.data())) {
                ++grey;
                continue;
            }
            ++pictures;
            // For the 4K case this covers rows 0 to 59 and 420 to 479. With a placement that fills
            // the frame no pixel is left to check.
            EXPECT_TRUE(bars_are_grey(taken.pixels.data(), c.place));
            const auto stamp = read_stamp(taken.pixels.data(), c.place);
            ASSERT_TRUE(stamp);
            if (last_stamp) {
                // Strictly greater, so handing out the same picture twice fails, even at 1 fps.
                EXPECT_GT(*stamp, *last_stamp);
            }
            last_stamp = stamp;
        }
    }
    // Closing comes before the lines are collected, so output printed while closing is checked
    // too. It runs for failed starts as well, and the count of live buffers must then be back at
    // 0.
    EXPECT_EQ(close_promptly(), 0);
    EXPECT_EQ(mmngr_sim::live_count(), 0u);
    const auto printed = lines();

    switch (c.then) {
        case Then::fails:
            EXPECT_EQ(started, -1);
            break;
        case Then::retries_with_grey:
            EXPECT_EQ(started, 0);
            EXPECT_EQ(grey, 3);
            break;
        case Then::delivers_pictures:
            EXPECT_EQ(started, 0);
            EXPECT_EQ(pictures, 3);
            EXPECT_FALSE(any_line_has(printed, "stream lost")) << joined(printed);  // slow is not stalled
            break;
    }
    // Each outcome must print its expected text, and no line may show the password or the user
    // name followed by a colon.
    EXPECT_TRUE(any_line_has(printed, c.line)) << joined(printed);
    EXPECT_FALSE(any_line_has(printed, kPassword)) << joined(printed);
    EXPECT_FALSE(any_line_has(printed, "admin:")) << joined(printed);
    EXPECT_LE(camera_lines(printed).size(), 3u) << joined(printed);  // the address, what happened, nothing per attempt
}

INSTANTIATE_TEST_SUITE_P(NetworkCamera, BadUri, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<BadUriCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netcam_test
