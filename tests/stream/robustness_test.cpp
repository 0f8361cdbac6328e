// The streaming server against clients that misbehave or are too many, and route handlers that
// fail: the process stays up, everyone else is served, the log gets one line per change.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "stream/library_log.h"
#include "stream/stream_observer.h"
#include "stream/ws_server.h"
#include "tests/stream/stream_test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using stream_test::ProbeOptions;
using stream_test::RawConnection;

const std::string kHealthRequest = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// ---- route handlers that throw ----

struct ThrowingCase {
    const char* name;
    std::function<void()> fail;
    const char* logged;  // what the stderr line says about the error
};

class ThrowingRoute : public ::testing::TestWithParam<ThrowingCase> {};

TEST_P(ThrowingRoute, Answers500LogsOneLineAndKeepsServing) {
    const ThrowingCase& c = GetParam();
    WSServer server;
    std::atomic<bool> failing{true};
    server.setRoute("/api/stats", "application/json", [&] {
        if (failing) c.fail();
        return HttpReply{200, "{}"};
    });
    server.setRoute("/ok", "text/plain", [] { return HttpReply{200, "fine\n"}; });
    const int port = stream_test::free_port();
    ASSERT_TRUE(server.start(port));

    testing::internal::CaptureStderr();
    const json first = stream_test::probe_http(port, "GET", "/api/stats");
    const json second = stream_test::probe_http(port, "GET", "/api/stats");
    const json other = stream_test::probe_http(port, "GET", "/ok");
    failing = false;
    const json recovered = stream_test::probe_http(port, "GET", "/api/stats");
    const std::string log = testing::internal::GetCapturedStderr();

    for (const json* reply : {&first, &second}) {
        EXPECT_EQ((*reply)["status"], 500) << *reply;
        EXPECT_EQ((*reply)["content_type"], "text/plain; charset=utf-8");
        EXPECT_EQ((*reply)["body"], "Internal server error\n");
    }
    EXPECT_EQ(other["status"], 200);
    EXPECT_EQ(other["body"], "fine\n");
    EXPECT_EQ(recovered["status"], 200);
    EXPECT_EQ(recovered["body"], "{}");
    // One line for the two failures, naming the path and the error; one when it works again.
    EXPECT_EQ(stream_test::occurrences(log, "\n"), 2) << log;
    EXPECT_EQ(stream_test::occurrences(log, std::string("[ERROR] HTTP route /api/stats failed: ") + c.logged + "\n"), 1)
        << log;
    EXPECT_EQ(stream_test::occurrences(log, "[INFO] HTTP route /api/stats answers again\n"), 1) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, ThrowingRoute,
    ::testing::Values(ThrowingCase{"StandardException", [] { throw std::runtime_error("registry gone"); },
                                   "registry gone"},
                      ThrowingCase{"OtherThrownValue", [] { throw 42; }, "an exception that is not a std::exception"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the connection limit ----

TEST(ConnectionLimit, TheConnectionBeyondTheLimitIsClosedAtOnceAndTheOthersAreServed) {
    WSServer server;
    server.setRoute("/ok", "text/plain", [] { return HttpReply{200, "fine\n"}; });
    server.setFrame({1, 2, 3});
    WSServerOptions options;
    options.max_clients = 3;
    const int port = stream_test::free_port();
    ASSERT_TRUE(server.start(port, options));

    testing::internal::CaptureStderr();
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < options.max_clients; ++i) {
        held.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(held.back()->connected());
        // Answered, and kept open for the next request (keep-alive).
        EXPECT_NE(held.back()->exchange(kHealthRequest).find("fine\n"), std::string::npos) << i;
    }
    // Over the limit: the kernel accepts, the server closes before reading a byte. Several
    // times, to see that refusals do not each log a line.
    for (int i = 0; i < 3; ++i) {
        RawConnection refused(port);
        EXPECT_TRUE(refused.closedByPeer(10s)) << i;
    }
    // The connections within the limit are still served.
    for (auto& connection : held) EXPECT_NE(connection->exchange(kHealthRequest).find("fine\n"), std::string::npos);

    // One closes: a WebSocket client gets its place.
    held.pop_back();
    ProbeOptions probe;
    probe.messages = 1;
    json report;
    for (int attempt = 0; attempt < 50; ++attempt) {  // until the server has seen the close
        report = stream_test::probe_ws(port, "mjpeg", probe);
        if (report["clients"][0]["messages"].size() == 1u) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(report["clients"][0]["messages"].size(), 1u) << report;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stream_test::occurrences(log, "[WARN] 3 connections open: refusing new ones until some close\n"), 1)
        << log;
    EXPECT_EQ(stream_test::occurrences(log, "[INFO] Accepting new connections again\n"), 1) << log;
}

TEST(ConnectionLimit, ZeroClientsIsRefusedWithAReason) {
    WSServer server;
    WSServerOptions options;
    options.max_clients = 0;
    std::string problem;
    EXPECT_FALSE(server.start(stream_test::free_port(), options, &problem));
    EXPECT_NE(problem.find("0 clients"), std::string::npos) << problem;
}

// ---- clients that never read ----

// Counts WebSocket clients by protocol as the server reports them.
class CountingObserver : public StreamObserver {
public:
    std::uint64_t clientConnected(StreamProtocol protocol) override {
        const std::lock_guard lock(mutex);
        protocols[++last] = protocol;
        return last;
    }
    void clientSent(std::uint64_t client, StreamProtocol, std::size_t, std::int64_t) override {
        const std::lock_guard lock(mutex);
        ++sent[client];
    }
    void clientDropped(std::uint64_t, StreamProtocol, std::uint64_t) override {}
    void clientClosed(std::uint64_t client) override {
        const std::lock_guard lock(mutex);
        ++closed_by_protocol[protocols.at(client)];
    }
    int closed(StreamProtocol protocol) {
        const std::lock_guard lock(mutex);
        return closed_by_protocol[protocol];
    }

private:
    std::mutex mutex;
    std::uint64_t last = 0;
    std::map<std::uint64_t, StreamProtocol> protocols;
    std::map<std::uint64_t, int> sent;
    std::map<StreamProtocol, int> closed_by_protocol;
};

std::vector<unsigned char> random_picture(size_t size) {
    std::mt19937 generator(7);
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) b = static_cast<unsigned char>(generator());
    return bytes;
}

TEST(IdleClients, ClientsThatNeverReadAreClosedWhileAReadingViewerIsServedThroughout) {
    constexpr int kStalled = 200;
    WSServer server;
    CountingObserver observer;
    server.setObserver(&observer);
    server.setFrame(random_picture(150'000));
    server.setJSON("{}");
    WSServerOptions options;
    options.max_clients = kStalled + 10;
    const int port = stream_test::free_port();
    ASSERT_TRUE(server.start(port, options));

    const stream_test::TempFile scratch("");
    const std::string stalled_ready = scratch.path().string() + ".stalled";
    const std::string stalled_stop = scratch.path().string() + ".stop";
    auto stalled = std::async(std::launch::async, [&] {
        return stream_test::stall_ws(port, "mjpeg", kStalled, 90.0, stalled_ready, stalled_stop);
    });
    ASSERT_TRUE(stream_test::wait_for_file(stalled_ready, 60s));
    const auto opened = std::chrono::steady_clock::now();

    // A viewer that reads, for six seconds of the time the stalled clients hold their sockets.
    ProbeOptions viewer;
    viewer.messages = 1'000'000;
    viewer.seconds = 6;
    const json watched = stream_test::probe_ws(port, "mjpeg", viewer);

    // The stalled clients are closed by the server (each after its idle limit), while they
    // still hold their sockets; the patience is a guard against a hang, not a speed check.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (observer.closed(StreamProtocol::mjpeg) < kStalled + 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    const auto seconds_open =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - opened);
    // The 200 stalled clients and the viewer, which closed by itself.
    EXPECT_EQ(observer.closed(StreamProtocol::mjpeg), kStalled + 1);
    stream_test::TempFile stop("");
    std::filesystem::copy_file(stop.path(), stalled_stop);
    const json stall_report = stalled.get();
    EXPECT_EQ(stall_report["upgraded"], kStalled);
    std::printf(
        "[ INFO     ] stalled clients closed within %lld s of the last one opening; the viewer got %zu "
        "pictures in %g s\n",
        static_cast<long long>(seconds_open.count()), watched["clients"][0]["messages"].size(), viewer.seconds);

    const json& client = watched["clients"][0];
    EXPECT_TRUE(client["error"].is_null()) << client["error"];
    // About 30 pictures a second are sent; far fewer would mean the stalled clients held the
    // service thread up.
    EXPECT_GE(client["messages"].size(), 60u);
}

// ---- the library's own log lines ----

struct LogCase {
    const char* name;
    std::vector<std::string> lines;  // "+" stands for an accepted connection
    std::vector<std::string> shown;
};

class LibraryLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(LibraryLog, PrintsEachChangeOnce) {
    // A line of its own first, so that earlier cases' state does not count.
    ASSERT_TRUE(library_log_filter(std::string("start of ") + GetParam().name + "\n").has_value());
    std::vector<std::string> shown;
    testing::internal::CaptureStderr();
    for (const auto& line : GetParam().lines) {
        if (line == "+") {
            library_log_connection_accepted();
        } else if (const auto printed = library_log_filter(line)) {
            shown.push_back(*printed);
        }
    }
    const std::string accepted_again = testing::internal::GetCapturedStderr();
    if (!accepted_again.empty()) shown.push_back(accepted_again);
    EXPECT_EQ(shown, GetParam().shown);
}

const std::string kAccept = "lws_server_socket_service: accept: errno 24\n";
const std::string kAcceptShown =
    "[libwebsockets] lws_server_socket_service: accept: errno 24 (repeats are not shown)\n";
const std::string kAgain = "[libwebsockets] accepting connections again\n";

INSTANTIATE_TEST_SUITE_P(
    Lines, LibraryLog,
    ::testing::Values(LogCase{"AcceptFloodIsOneLine", {kAccept, kAccept, kAccept, kAccept}, {kAcceptShown}},
                      LogCase{"AcceptingAgainEndsIt", {kAccept, kAccept, "+", "+"}, {kAcceptShown, kAgain}},
                      LogCase{"DifferentLinesAllShow",
                              {"Missing URI in HTTP request\n", "ERROR on binding to port 1 (-1 13)\n"},
                              {"[libwebsockets] Missing URI in HTTP request\n",
                               "[libwebsockets] ERROR on binding to port 1 (-1 13)\n"}},
                      LogCase{"RepeatedWarningIsOneLine",
                              {"Missing URI in HTTP request\n", "Missing URI in HTTP request\n"},
                              {"[libwebsockets] Missing URI in HTTP request\n"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
