// What the streaming server tells its observer about real clients (tests/stream/ws_probe.py).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "stream/ws_server.h"
#include "tests/stream/recording_observer.h"
#include "tests/stream/stream_test_support.h"

namespace {

using nlohmann::json;
using stream_test::ProbeOptions;

using stream_test::RecordingObserver;

const std::vector<unsigned char> kPicture(20'000, 0xAB);
const std::string kText = R"({"boxes":[]})";
constexpr std::int64_t kCaptureNs = 123'456'789;

class ObservedServer : public ::testing::Test {
protected:
    void SetUp() override {
        server.setObserver(&observer);
        server.setFrame(kPicture, kCaptureNs);
        server.setJSON(kText);
        ASSERT_TRUE(server.start(port));
    }
    RecordingObserver observer;
    const int port = stream_test::free_port();
    WSServer server;
};

TEST_F(ObservedServer, HearsEachClientsConnectionSendsAndClose) {
    ProbeOptions options;
    options.clients = 2;
    options.messages = 3;
    auto pictures = std::async(std::launch::async, [&] { return stream_test::probe_ws(port, "mjpeg", options); });
    ProbeOptions text_options = options;
    text_options.clients = 1;
    const json texts = stream_test::probe_ws(port, "json", text_options);
    const json picture_report = pictures.get();
    ASSERT_TRUE(observer.all_closed(std::chrono::seconds(10)));

    const auto clients = observer.copy();
    ASSERT_EQ(clients.size(), 3u);
    int mjpeg = 0;
    for (const auto& [token, c] : clients) {
        EXPECT_FALSE(c.wrong_protocol);
        EXPECT_GE(c.sent, 3) << token;  // what the probe received, and maybe a send it never read
        EXPECT_EQ(c.dropped, 0u);       // one payload all along: nothing to miss
        if (c.protocol == StreamProtocol::mjpeg) {
            ++mjpeg;
            EXPECT_EQ(c.bytes, c.sent * kPicture.size());
            EXPECT_EQ(c.capture_times, std::set<std::int64_t>{kCaptureNs});
        } else {
            EXPECT_EQ(c.bytes, c.sent * kText.size());
            EXPECT_EQ(c.capture_times, std::set<std::int64_t>{0});
        }
    }
    EXPECT_EQ(mjpeg, 2);
}

TEST_F(ObservedServer, PayloadsReplacedBetweenTwoSendsCountAsDroppedForThatClient) {
    ProbeOptions options;
    options.messages = 10'000;
    options.seconds = 30;
    options.until = 0;  // the last picture's bytes
    const stream_test::TempFile last(std::string(20'000, '\x01'));
    options.expect_files = {last.path()};
    const stream_test::TempFile ready("");
    options.ready_file = ready.path().string() + ".ready";
    auto probe = std::async(std::launch::async, [&] { return stream_test::probe_ws(port, "mjpeg", options); });
    ASSERT_TRUE(stream_test::wait_for_file(options.ready_file, std::chrono::seconds(10)));
    // 50 pictures within far less than one 33 ms cycle: the client can be sent only the last
    // ones of them.
    for (int i = 0; i < 49; ++i) server.setFrame(std::vector<unsigned char>(20'000, static_cast<unsigned char>(i + 2)));
    server.setFrame(std::vector<unsigned char>(20'000, 0x01), kCaptureNs + 1);
    const json report = probe.get();
    ASSERT_EQ(report["clients"][0]["messages"].back()["match"], 0) << report;
    ASSERT_TRUE(observer.all_closed(std::chrono::seconds(10)));

    const auto clients = observer.copy();
    ASSERT_EQ(clients.size(), 1u);
    const auto& c = clients.begin()->second;
    // Sent pictures: the first one (perhaps several times) and some of the 50 new ones; each of
    // the 50 it was not sent counts as dropped once.
    EXPECT_GE(c.dropped, 1u);
    EXPECT_LE(c.dropped, 49u);
    EXPECT_TRUE(c.capture_times.count(kCaptureNs + 1));
}

TEST_F(ObservedServer, StopClosesEveryClientItHeardOf) {
    ProbeOptions options;
    options.clients = 2;
    options.messages = 1'000'000;
    options.seconds = 20;
    const stream_test::TempFile ready("");
    options.ready_file = ready.path().string() + ".ready";
    auto probe = std::async(std::launch::async, [&] { return stream_test::probe_ws(port, "json", options); });
    ASSERT_TRUE(stream_test::wait_for_file(options.ready_file, std::chrono::seconds(10)));
    server.stop();
    const auto clients = observer.copy();
    EXPECT_EQ(clients.size(), 2u);
    for (const auto& [token, c] : clients) EXPECT_TRUE(c.closed) << token;
    probe.get();
}

}  // namespace
