// The viewer page in a real browser (Debian's chromium, headless, driven by
// tests/stream/browser_probe.py) against a live server that serves the page from its own port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>

#include "stream/ws_server.h"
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

// A 640 x 360 JPEG at quality 80 (a file, so the test needs no image library: encoders
// are not free of lock-order reports under ThreadSanitizer).
std::vector<unsigned char> test_picture() {
    std::ifstream file(std::string(VISICAM_SOURCE_DIR) + "/tests/stream/fixtures/picture_640x360.jpg",
                       std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs the browser on the page at `port` through `steps` (JavaScript conditions it waits for
// in turn); after step i it creates ready_prefix + "." + i.
json browse(const stream_test::TempFile& scratch, int port, const std::vector<std::string>& steps) {
    const auto directory = scratch.path().parent_path();
    std::string command = "/usr/bin/python3 '" + kProbe + "' " + kChromium + " '" + (directory / "profile").string() +
                          "' http://127.0.0.1:" + std::to_string(port) + "/ --ready '" +
                          (directory / "ready").string() + "'";
    for (const auto& step : steps) command += " --step '" + step + "'";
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

    const int port = stream_test::free_port();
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

}  // namespace
