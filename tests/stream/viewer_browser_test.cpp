// The viewer page in a real browser (Debian's chromium, headless, driven by
// tests/stream/browser_probe.py) against a live server that serves the page from its own port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cmath>
#include <future>
#include <memory>
#include <regex>
#include <stop_token>
#include <thread>

#include "stats/http_routes.h"
#include "stream/ws_server.h"
#include "tests/stats/fake_clock.h"
#include "tests/stream/stream_test_support.h"
#include "viewer/viewer_page.h"

namespace {

using nlohmann::json;

constexpr const char* kChromium = "/usr/bin/chromium";
const std::string kProbe = std::string(VISICAM_SOURCE_DIR) + "/tests/stream/browser_probe.py";

const std::string kDetections = R"({"model":"yolox","w":1920,"h":1080,"boxes":[)"
                                R"({"cls":0,"label":"person","prob":0.912345,"x":320,"y":240,"w":100,"h":200},)"
                                R"({"cls":16,"label":"dog","prob":0.5,"x":100,"y":400,"w":80,"h":80}],)"
                                R"("time_ms":{"pre":5.3,"inf":20,"post":3.5}})";
const std::string kOtherDetections = R"({"model":"yolox","w":1920,"h":1080,"boxes":[)"
                                     R"({"cls":15,"label":"cat","prob":0.75,"x":1,"y":2,"w":3,"h":4}],)"
                                     R"("time_ms":{"pre":1,"inf":2,"post":3}})";

// A 640 x 360 JPEG at quality 80, or another picture of the fixtures (files, so the test needs
// no image library: encoders are not free of lock-order reports under ThreadSanitizer).
std::vector<unsigned char> test_picture(const std::string& name = "picture_640x360.jpg") {
    std::ifstream file(std::string(VISICAM_SOURCE_DIR) + "/tests/stream/fixtures/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs the browser on the page at `port` through `steps` (JavaScript conditions it waits for
// in turn); after step i it creates ready_prefix + "." + i. Then evaluates `values` (the
// result's "values") and, when `screenshot` is not empty, saves a PNG of the page there.
// `url` replaces http://127.0.0.1:PORT/ (for credentials in the address, a query, a file).
json browse(const stream_test::TempFile& scratch, int port, const std::vector<std::string>& steps,
            const std::vector<std::string>& values = {}, const std::string& screenshot = "",
            const std::string& url = "") {
    const auto directory = scratch.path().parent_path();
    const std::string page = url.empty() ? "http://127.0.0.1:" + std::to_string(port) + "/" : url;
    std::string command = "/usr/bin/python3 '" + kProbe + "' " + kChromium + " '" + (directory / "profile").string() +
                          "' '" + page + "' --ready '" + (directory / "ready").string() + "'";
    for (const auto& step : steps) command += " --step '" + step + "'";
    for (const auto& value : values) command += " --value '" + value + "'";
    if (!screenshot.empty()) command += " --screenshot '" + screenshot + "'";
    return json::parse(stream_test::run_capture(command));
}

// Conditions on the page's state (steps never contain a single quote: they go through the shell).
const std::string kShowsPicture =
    "document.body.dataset.pictures >= 1 && document.getElementById(\"size\").textContent != \"\"";
const std::string kShowsDetections = "document.body.dataset.detections == 2";

class ViewerInBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
    }
    bool start_server(const std::string& detections) {
        server = std::make_unique<WSServer>();
        server->setPage(std::string(viewer_page()));
        server->setFrame(test_picture());
        server->setJSON(detections);
        return server->start(port);
    }
    // The page, the test picture, kDetections and the statistics routes, as `options` say.
    bool start_server_with_stats(const WSServerOptions& options = {}) {
        server = std::make_unique<WSServer>();
        server->setPage(std::string(viewer_page()));
        server->setFrame(test_picture());
        server->setJSON(kDetections);
        stats::serve_stats(*server, *registry);
        return server->start(port, options);
    }

    const int port = stream_test::free_port();
    // The server reads the registry and its clock until it stops: declared after them, it is
    // destroyed (stopped) first.
    stats_test::FakeClock clock;
    const std::unique_ptr<stats::Registry> registry = std::make_unique<stats::Registry>(clock.reader());
    std::unique_ptr<WSServer> server;
    const stream_test::TempFile scratch{""};
};

TEST_F(ViewerInBrowser, ShowsThePushedPictureTimingsAndDetectionList) {
    ASSERT_FALSE(test_picture().empty());
    ASSERT_TRUE(start_server(kDetections));
    const json result = browse(scratch, port, {kShowsPicture, kShowsDetections});
    ASSERT_EQ(result["steps"], json::array({true, true})) << result;
    const std::string html = result["html"];
    EXPECT_NE(html.find("640 \xC3\x97 360"), std::string::npos) << html;
    EXPECT_NE(html.find(">person</td><td>91.2</td><td>320</td><td>240</td><td>100</td><td>200</td>"), std::string::npos)
        << html;
    EXPECT_NE(html.find(">dog</td><td>50.0</td><td>100</td><td>400</td><td>80</td><td>80</td>"), std::string::npos)
        << html;
    EXPECT_NE(html.find(R"(<td id="t-inf">20.0 ms</td>)"), std::string::npos) << html;
    EXPECT_NE(html.find(R"(<th id="t-total">28.8 ms</th>)"), std::string::npos) << html;
}

TEST_F(ViewerInBrowser, FindsTheProgramAgainAfterItRestarts) {
    ASSERT_TRUE(start_server(kDetections));
    auto result = std::async(std::launch::async, [&] {
        return browse(scratch, port,
                      {kShowsPicture + " && " + kShowsDetections,
                       "document.body.dataset.jsonOpens >= 2 && document.body.dataset.mjpegOpens >= 2"
                       " && document.getElementById(\"detections\").textContent.includes(\"cat\")"});
    });
    const auto ready = scratch.path().parent_path() / "ready.0";
    ASSERT_TRUE(stream_test::wait_for_file(ready, std::chrono::seconds(120)));
    server->stop();  // the program ends and comes back with other results
    ASSERT_TRUE(start_server(kOtherDetections));

    const json browsed = result.get();
    ASSERT_EQ(browsed["steps"], json::array({true, true})) << browsed;
    EXPECT_EQ(std::string(browsed["html"]).find(">person<"), std::string::npos);
}

TEST_F(ViewerInBrowser, ShowsTheLivePictureToAUserWhoLogsIn) {
    const stream_test::TempFile users(stream_test::run_capture("htpasswd -nbB viewer 'open sesame'"));
    WSServerOptions options;
    options.htpasswd_path = users.path();
    ASSERT_TRUE(start_server_with_stats(options));

    // The browser sends the address's credentials with the page request and, for the same
    // origin, with the WebSocket upgrades and statistics polls the page makes.
    const json result =
        browse(scratch, port, {kShowsPicture + " && " + kShowsDetections + " && document.body.dataset.statsPolls >= 1"},
               {}, "", "http://viewer:open%20sesame@127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_EQ(result["steps"], json::array({true})) << result;
    EXPECT_NE(std::string(result["html"]).find(">person</td><td>91.2</td>"), std::string::npos);

    // Without them the viewer never loads (a browser of its own: no remembered login).
    const stream_test::TempFile other_browser("");
    const json refused = browse(other_browser, port, {"document.readyState == \"complete\""},
                                {"document.getElementById(\"picture\") !== null"});
    ASSERT_EQ(refused["steps"], json::array({true})) << refused;
    EXPECT_EQ(refused["values"][0], false) << refused;
}

TEST_F(ViewerInBrowser, ALinkCannotPointTheServedPageAtAnotherServer) {
    ASSERT_TRUE(start_server(kDetections));
    // A link naming another port (nobody listens there; one server per process): were the page
    // to follow it, it would show nothing from this server.
    const int other_port = stream_test::free_port();

    const json result = browse(
        scratch, port, {kShowsPicture + " && " + kShowsDetections}, {"document.getElementById(\"server\").value"}, "",
        "http://127.0.0.1:" + std::to_string(port) + "/?server=127.0.0.1:" + std::to_string(other_port));
    ASSERT_EQ(result["steps"], json::array({true})) << result;
    EXPECT_EQ(result["values"][0], "127.0.0.1:" + std::to_string(port));
}

TEST_F(ViewerInBrowser, APageServedOverHttpsUsesWssAndHttps) {
    const auto directory = scratch.path().parent_path();
    const std::string certificate = (directory / "cert.pem").string(), key = (directory / "key.pem").string();
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=viewer-test -addext "
                           "subjectAltName=IP:127.0.0.1 -keyout " +
                           key + " -out " + certificate + " > /dev/null 2>&1")
                              .c_str()),
              0);
    WSServerOptions options;
    options.tls_certificate_path = certificate;
    options.tls_key_path = key;
    ASSERT_TRUE(start_server_with_stats(options));
    // The port speaks only TLS: pictures, detections and statistics arrive only over wss and https.
    const json result =
        browse(scratch, port, {kShowsPicture + " && " + kShowsDetections + " && document.body.dataset.statsPolls >= 1"},
               {}, "", "https://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_EQ(result["steps"], json::array({true})) << result;
}

TEST_F(ViewerInBrowser, APageOpenedFromAFileShowsTheServerItNames) {
    // Such a page has the origin "null", which the server must list.
    WSServerOptions options;
    options.origins = *OriginPolicy::parse("null", nullptr);
    ASSERT_TRUE(start_server_with_stats(options));
    const std::string file =
        "file://" + std::string(VISICAM_SOURCE_DIR) + "/viewer/index.html?server=127.0.0.1:" + std::to_string(port);
    const json result =
        browse(scratch, port, {kShowsPicture + " && " + kShowsDetections + " && document.body.dataset.statsPolls >= 1"},
               {}, "", file);
    ASSERT_EQ(result["steps"], json::array({true})) << result;
    EXPECT_NE(std::string(result["html"]).find(">person</td><td>91.2</td>"), std::string::npos);
}

// Forty seconds of a running pipeline with one client, against a clock that then stands still
// (set before the server starts, so its thread only reads it).
void feed_forty_seconds(stats::Registry& registry, stats_test::FakeClock& clock) {
    using stats::Timing;
    using stats_test::kMillisecond;
    using stats_test::kSecond;
    registry.set_info("visicam", "/dev/video0");
    registry.set_camera_state("streaming");
    registry.set_daemon(stats::DaemonState::connected, 0x1000000, 240u << 20);
    const std::int64_t start = clock.ns;
    for (int second = 0; second < 40; ++second) {
        for (int frame = 0; frame < 30; ++frame) {
            clock.ns = start + second * kSecond + frame * (kSecond / 30);
            const std::int64_t captured = clock.ns - 10 * kMillisecond;
            const double wave = 1 + 0.3 * std::sin(second / 4.0);  // times that move over the minute
            registry.frame_delivered(frame % 2 == 0, true);
            registry.accelerator_wait(0.0005 * wave);
            registry.stage_time(Timing::pre, 0.004 * wave);
            registry.stage_time(Timing::inference, 0.021 * wave);
            registry.stage_time(Timing::post, 0.003 * wave);
            if (frame % 2 == 0) registry.detections_published(captured - static_cast<std::int64_t>(20e6 * wave));
            registry.stage_time(Timing::encode, 0.007 * wave);
            registry.stage_time(Timing::image, 0.015 * wave);
            registry.picture_published(captured - static_cast<std::int64_t>(25e6 * wave), 60'000);
            registry.json_published(250);
            registry.clientSent(0, StreamProtocol::mjpeg, 60'000, captured - static_cast<std::int64_t>(35e6 * wave));
        }
    }
    clock.ns = start + 40 * kSecond + kSecond / 2;
}

// Pixels of each plot canvas that are clearly coloured (the grey background, grid and
// labels are not): the plotted lines.
const std::string kColouredPixels =
    "[\"plot-stages\", \"plot-latency\", \"plot-fps\"].map((id) => {"
    " const c = document.getElementById(id);"
    " const d = c.getContext(\"2d\").getImageData(0, 0, c.width, c.height).data;"
    " let n = 0;"
    " for (let i = 0; i < d.length; i += 4) {"
    "   if (Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) n++; }"
    " return n; })";

TEST_F(ViewerInBrowser, StatsPanelPlotsTheLastMinuteAndShowsTheDaemonState) {
    feed_forty_seconds(*registry, clock);
    ASSERT_TRUE(start_server_with_stats());

    const std::string screenshot = std::string(VISICAM_BUILD_DIR) + "/viewer_stats.png";
    std::filesystem::remove(screenshot);
    const json result = browse(scratch, port, {kShowsPicture + " && document.body.dataset.statsPolls >= 2"},
                               {kColouredPixels}, screenshot);
    ASSERT_EQ(result["steps"], json::array({true})) << result;
    const json& coloured = result["values"][0];
    ASSERT_EQ(coloured.size(), 3u) << result["values"];
    for (const auto& pixels : coloured) EXPECT_GT(pixels.get<int>(), 200) << coloured;

    const std::string html = result["html"];
    EXPECT_NE(html.find(R"(<span id="health" class="">ok</span>)"), std::string::npos) << html;
    EXPECT_NE(html.find(R"(<span id="daemon">connected, region 240 MiB at 0x1000000</span>)"), std::string::npos);
    EXPECT_NE(html.find(R"(<span id="camera-state">/dev/video0: streaming</span>)"), std::string::npos);
    // Inference took 21 ms +- 30 % over the minute.
    EXPECT_TRUE(std::regex_search(html, std::regex("<td>Inference</td><td>(1[5-9]|2[0-7])\\.[0-9] ms</td>"))) << html;
    // The stream view beside it still works.
    EXPECT_NE(html.find(">person</td><td>91.2</td>"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(screenshot));
}

// /stream.mjpeg as a plain <img>, the way dashboards and other pages embed a camera.
TEST_F(ViewerInBrowser, ShowsThePictureStreamInAnImage) {
    server = std::make_unique<WSServer>();
    server->setPage(R"(<!DOCTYPE html><html><body style="margin:0;background:#000">)"
                    R"(<img id="stream" src="/stream.mjpeg"></body></html>)");
    server->setFrame(test_picture());
    ASSERT_TRUE(server->start(port));
    // A camera's pace: the browser shows a part once the next one begins.
    std::jthread camera([this](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            server->setFrame(test_picture());
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const std::string screenshot = std::string(VISICAM_BUILD_DIR) + "/picture_stream.png";
    std::filesystem::remove(screenshot);
    // The picture as the page has it: its size and how many of its pixels are not black.
    const std::string shown =
        "(() => { const i = document.getElementById(\"stream\"); const c = document.createElement(\"canvas\");"
        " c.width = i.naturalWidth; c.height = i.naturalHeight; const x = c.getContext(\"2d\");"
        " x.drawImage(i, 0, 0); const d = x.getImageData(0, 0, c.width, c.height).data; let n = 0;"
        " for (let k = 0; k < d.length; k += 4) { if (d[k] + d[k + 1] + d[k + 2] > 60) n++; }"
        " return [i.naturalWidth, i.naturalHeight, n]; })()";
    const json result =
        browse(scratch, port, {"document.getElementById(\"stream\").naturalWidth > 0"}, {shown}, screenshot);
    ASSERT_EQ(result["steps"], json::array({true})) << result;
    const json& picture = result["values"][0];
    ASSERT_EQ(picture.size(), 3u) << result["values"];
    EXPECT_EQ(picture[0], 640);
    EXPECT_EQ(picture[1], 360);
    EXPECT_GT(picture[2].get<int>(), 640 * 360 / 4) << "a picture, not a black box";
    EXPECT_TRUE(std::filesystem::exists(screenshot));
}

// The "Use in other programs" panel: this server's picture addresses, and the RTSP re-stream's
// when the program reports one, never with credentials.
struct OutputUrlCase {
    const char* name;
    const char* registered;  // the RTSP address the program reports; null: none
    const char* shown;       // in the panel; "": the row is hidden
};

class OutputUrls : public ViewerInBrowser, public ::testing::WithParamInterface<OutputUrlCase> {};

TEST_P(OutputUrls, PanelShowsTheAddressesOfThisServer) {
    if (GetParam().registered != nullptr) {
        registry->set_extra_output("rtsp", GetParam().registered, [] { return stats::ExtraOutputFigures{}; });
    }
    ASSERT_TRUE(start_server_with_stats());
    const auto field = [](const char* id) { return "document.getElementById(\"" + std::string(id) + "\").value"; };
    const json result = browse(
        scratch, port, {"document.body.dataset.statsPolls >= 1"},
        {field("url-latest"), field("url-stream"), field("url-rtsp"), "document.getElementById(\"row-rtsp\").hidden"});
    ASSERT_EQ(result["steps"], json::array({true})) << result;
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const json& values = result["values"];
    EXPECT_EQ(values[0], base + "/latest.jpg");
    EXPECT_EQ(values[1], base + "/stream.mjpeg");
    EXPECT_EQ(values[2], GetParam().shown);
    EXPECT_EQ(values[3], std::string(GetParam().shown).empty());
}

const OutputUrlCase kOutputUrlCases[] = {
    {"no_rtsp", nullptr, ""},
    {"rtsp_without_host", "rtsp://:8554/visicam", "rtsp://127.0.0.1:8554/visicam"},
    {"rtsp_with_host", "rtsp://board.example:8554/visicam", "rtsp://board.example:8554/visicam"},
    {"rtsp_with_credentials", "rtsp://viewer:secret@:8554/visicam", "rtsp://127.0.0.1:8554/visicam"},
};

INSTANTIATE_TEST_SUITE_P(Panel, OutputUrls, ::testing::ValuesIn(kOutputUrlCases),
                         [](const ::testing::TestParamInfo<OutputUrlCase>& info) { return info.param.name; });

// The pointer over the picture shows where it is in camera pixels: on the canvas the camera frame
// is the region 1280 x 960 from x 320, y 60; a 640 x 480 picture is the frame itself. Pointer
// places are given in the picture's own pixels (whatever size the page shows it at).
struct PointerCase {
    const char* name;
    const char* picture;
    int width, height;  // the picture's
    std::vector<std::array<double, 2>> places;
    std::vector<std::string> shown;  // the readout at each place, "" when hidden
};

class PointerInBrowser : public ViewerInBrowser, public testing::WithParamInterface<PointerCase> {};

TEST_P(PointerInBrowser, ShowsCameraCoordinates) {
    const PointerCase& c = GetParam();
    server = std::make_unique<WSServer>();
    server->setPage(std::string(viewer_page()));
    server->setFrame(test_picture(c.picture));
    server->setJSON(kDetections);
    ASSERT_TRUE(server->start(port));
    std::string places;
    for (const auto& [x, y] : c.places) places += "at(" + std::to_string(x) + ", " + std::to_string(y) + "),";
    // Real pointer events at those places, each readout taken as the page leaves it (an error
    // comes back as its text).
    const std::string readouts =
        "(() => { try { const p = document.getElementById(\"picture\"); const r = p.getBoundingClientRect();"
        " const o = document.getElementById(\"pointer\");"
        " const at = (x, y) => { p.dispatchEvent(new PointerEvent(\"pointermove\", {clientX: r.left + x * r.width / " +
        std::to_string(c.width) + ", clientY: r.top + y * r.height / " + std::to_string(c.height) +
        "})); return o.hidden ? \"\" : o.textContent; }; return [" + places +
        "]; } catch (error) { return String(error); } })()";
    const json result = browse(scratch, port, {kShowsPicture}, {readouts});
    ASSERT_EQ(result["steps"], json::array({true})) << result;
    EXPECT_EQ(result["values"][0], json(c.shown)) << result["values"];
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, PointerInBrowser,
    testing::Values(PointerCase{"Canvas",
                                "picture_1920x1080.jpg",
                                1920,
                                1080,
                                {{521, 161}, {321, 61}, {1599.5, 1019.5}, {100, 500}, {960, 1050}, {960, 30}},
                                {"x 100, y 50", "x 0, y 0", "x 639, y 479", "", "", ""}},
                    PointerCase{"CameraFrame",
                                "picture_640x480.jpg",
                                640,
                                480,
                                {{100.5, 50.5}, {0.5, 0.5}, {639.5, 479.5}, {320.5, 240.5}},
                                {"x 100, y 50", "x 0, y 0", "x 639, y 479", "x 320, y 240"}}),
    [](const testing::TestParamInfo<PointerCase>& info) { return std::string(info.param.name); });

}  // namespace
