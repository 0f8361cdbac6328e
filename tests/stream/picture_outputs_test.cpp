// The pictures the streaming server gives plain HTTP clients (/latest.jpg, /stream.mjpeg) and the
// prompt sending of WebSocket payloads, with real clients on the loopback interface.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream/still_picture.h"
#include "stream/ws_server.h"
#include "tests/stream/recording_observer.h"
#include "tests/stream/stream_test_support.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using stream_test::RecordingObserver;

// The server never looks into a picture: any bytes stand for one. Each `fill` gives another.
std::vector<unsigned char> picture(int fill, std::size_t size = 30'000) {
    return std::vector<unsigned char>(size, static_cast<unsigned char>(fill));
}

std::string as_text(const std::vector<unsigned char>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Whether `got` holds exactly `picture` (compared, not printed: pictures are large).
bool holds(const std::optional<std::string>& got, const std::vector<unsigned char>& picture) {
    return got && got->size() == picture.size() && std::equal(got->begin(), got->end(), picture.begin());
}

// ---- the query of /latest.jpg ----

struct QueryCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<int> height;  // when the query is good
    bool good;
};

class StillQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(StillQuery, GivesTheHeightOrOneLineWhy) {
    const StillRequest request = parse_still_query(GetParam().query);
    if (GetParam().good) {
        EXPECT_EQ(request.problem, "");
        EXPECT_EQ(request.height, GetParam().height);
    } else {
        EXPECT_FALSE(request.problem.empty());
        EXPECT_EQ(request.problem.find('\n'), std::string::npos) << request.problem;
    }
}

const QueryCase kQueryCases[] = {
    {"none", {}, std::nullopt, true},
    {"smallest", {{"height", "32"}}, 32, true},
    {"middle", {{"height", "540"}}, 540, true},
    {"largest", {{"height", "1080"}}, 1080, true},
    {"too_small", {{"height", "31"}}, std::nullopt, false},
    {"too_large", {{"height", "1081"}}, std::nullopt, false},
    {"zero", {{"height", "0"}}, std::nullopt, false},
    {"negative", {{"height", "-100"}}, std::nullopt, false},
    {"plus_sign", {{"height", "+100"}}, std::nullopt, false},
    {"not_a_number", {{"height", "abc"}}, std::nullopt, false},
    {"trailing_text", {{"height", "100px"}}, std::nullopt, false},
    {"fraction", {{"height", "100.5"}}, std::nullopt, false},
    {"empty", {{"height", ""}}, std::nullopt, false},
    {"huge", {{"height", "99999999999999999999"}}, std::nullopt, false},
    {"repeated", {{"height", "100"}, {"height", "100"}}, std::nullopt, false},
    {"unknown", {{"width", "100"}}, std::nullopt, false},
    {"other_case", {{"Height", "100"}}, std::nullopt, false},
    {"unknown_after_good", {{"height", "100"}, {"quality", "50"}}, std::nullopt, false},
};

INSTANTIATE_TEST_SUITE_P(Queries, StillQuery, ::testing::ValuesIn(kQueryCases),
                         [](const ::testing::TestParamInfo<QueryCase>& info) { return std::string(info.param.name); });

// ---- plain HTTP clients ----

using stream_test::http_get;
using stream_test::HttpAnswer;

// A client of /stream.mjpeg that reads the parts as they come.
class PictureStreamReader {
public:
    explicit PictureStreamReader(int port, const std::string& extra_headers = "") : connection(port) {
        const std::string request = "GET /stream.mjpeg HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
        buffer = connection.exchange(request, 0ms);  // sends; the answer is read as it comes
    }
    // The response's status line and headers; "" when they did not come within `limit`.
    std::string head(std::chrono::seconds limit = 10s) {
        if (!fill_until([this] { return buffer.find("\r\n\r\n") != std::string::npos; }, limit)) return "";
        const std::size_t end = buffer.find("\r\n\r\n") + 4;
        std::string text = buffer.substr(0, end);
        buffer.erase(0, end);
        return text;
    }
    // The next part's picture; nothing when none came whole within `limit` (a guard against a
    // hang) or the part is not: image/jpeg headers with its length, the picture, and the
    // boundary that ends it (the stream's first part also starts with one).
    std::optional<std::string> next(std::chrono::seconds limit = 10s) {
        static const std::string kBoundary = "--visicamframe\r\n";
        if (!fill_until([this] { return buffer.find("\r\n\r\n") != std::string::npos; }, limit)) return std::nullopt;
        if (first_part && buffer.rfind(kBoundary, 0) != 0) return std::nullopt;
        const std::size_t start = first_part ? kBoundary.size() : 0;
        first_part = false;
        const std::size_t headers_end = buffer.find("\r\n\r\n") + 4;
        const std::string prefix = "Content-Type: image/jpeg\r\nContent-Length: ";
        if (buffer.compare(start, prefix.size(), prefix) != 0) return std::nullopt;
        const std::size_t size = std::stoul(buffer.substr(start + prefix.size()));
        // Another header may follow: the capture time, when the picture has one.
        const std::string capture = "X-Capture-Monotonic-Ns: ";
        const std::size_t capture_at = buffer.find(capture, start);
        last_capture_ns = capture_at < headers_end ? std::stoll(buffer.substr(capture_at + capture.size())) : 0;
        const std::string end = "\r\n" + kBoundary;
        if (!fill_until([&] { return buffer.size() >= headers_end + size + end.size(); }, limit)) return std::nullopt;
        if (buffer.compare(headers_end + size, end.size(), end) != 0) return std::nullopt;
        std::string body = buffer.substr(headers_end, size);
        buffer.erase(0, headers_end + size + end.size());
        return body;
    }

    // The capture time the last part read gave; 0: it had none.
    std::int64_t last_capture_ns = 0;

private:
    bool fill_until(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            const std::string more = connection.exchange("", 50ms);
            if (more.empty() && std::chrono::steady_clock::now() > deadline) return false;
            buffer += more;
        }
        return true;
    }

    stream_test::RawConnection connection;
    std::string buffer;
    bool first_part = true;
};

class PictureOutputs : public ::testing::Test {
protected:
    bool start(WSServerOptions options = {}) {
        server.setObserver(&observer);
        return server.start(port, options);
    }
    RecordingObserver observer;
    const int port = stream_test::free_port();
    WSServer server;
};

TEST_F(PictureOutputs, LatestPictureIsTheCurrentPayloadAndUncached) {
    ASSERT_TRUE(start());
    const HttpAnswer before = http_get(port, "/latest.jpg");
    EXPECT_EQ(before.status, 503);
    EXPECT_EQ(before.body.find('\n'), before.body.size() - 1) << "one line: " << before.body;

    for (const int fill : {7, 8}) {
        server.setFrame(picture(fill), 1000 + fill);
        const HttpAnswer answer = http_get(port, "/latest.jpg");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.headers.at("content-type"), "image/jpeg");
        EXPECT_EQ(answer.headers.at("cache-control"), "no-store");
        EXPECT_TRUE(holds(answer.body, picture(fill))) << "picture " << fill;
    }
    // Each request is one client of the still output that was sent one picture.
    const auto clients = observer.copy();
    ASSERT_EQ(clients.size(), 2u);
    for (const auto& [token, c] : clients) {
        EXPECT_EQ(c.protocol, StreamProtocol::still);
        EXPECT_EQ(c.sent, 1);
        EXPECT_TRUE(c.closed);
    }
}

class BadStillQuery : public PictureOutputs, public ::testing::WithParamInterface<const char*> {};

TEST_P(BadStillQuery, Is400WithOneLine) {
    ASSERT_TRUE(start());
    server.setFrame(picture(1));
    const HttpAnswer answer = http_get(port, std::string("/latest.jpg?") + GetParam());
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1) << "one line: " << answer.body;
    EXPECT_TRUE(observer.copy().empty()) << "a refused request sends no picture";
}

INSTANTIATE_TEST_SUITE_P(Queries, BadStillQuery,
                         ::testing::Values("height=31", "height=1081", "height=abc", "height=", "height=100&height=200",
                                           "width=100", "height=100&x", "height=%0A100"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return "case" + std::to_string(info.index);
                         });

// Both picture paths are behind the same logins as every other path.
class PictureLogin : public PictureOutputs, public ::testing::WithParamInterface<const char*> {};

TEST_P(PictureLogin, NeedsCredentials) {
    const std::string line = stream_test::run_capture("htpasswd -nbB alice 'correct horse'");
    const stream_test::TempFile users(line.substr(0, line.find('\n')) + "\n");
    WSServerOptions options;
    options.htpasswd_path = users.path();
    ASSERT_TRUE(start(options));
    server.setFrame(picture(3));
    EXPECT_EQ(http_get(port, GetParam()).status, 401);
    // alice:correct horse
    const std::string credentials = "Authorization: Basic YWxpY2U6Y29ycmVjdCBob3JzZQ==\r\n";
    if (std::string(GetParam()) == "/latest.jpg") {
        EXPECT_EQ(http_get(port, GetParam(), credentials).status, 200);
    } else {
        PictureStreamReader reader(port, credentials);
        EXPECT_EQ(reader.head().substr(0, 12), "HTTP/1.1 200");
        EXPECT_TRUE(holds(reader.next(), picture(3)));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, PictureLogin, ::testing::Values("/latest.jpg", "/stream.mjpeg"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).find("stream") != std::string::npos ? "stream" : "still";
                         });

// The picture stream behaves the same whatever the WebSocket clients' send mode.
class PictureStream : public PictureOutputs, public ::testing::WithParamInterface<SendMode> {
protected:
    bool start_with(WSServerOptions options = {}) {
        options.send_mode = GetParam();
        return start(options);
    }
};

TEST_P(PictureStream, EachReaderGetsEachPictureOnceInOrder) {
    server.setFrame(picture(0));
    ASSERT_TRUE(start_with());
    PictureStreamReader first(port), second(port);
    for (PictureStreamReader* reader : {&first, &second}) {
        const std::string head = reader->head();
        EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200") << head;
        EXPECT_NE(head.find("multipart/x-mixed-replace; boundary=visicamframe"), std::string::npos) << head;
        EXPECT_TRUE(holds(reader->next(), picture(0))) << "the current picture first";
    }
    // In step with the readers, so that none is skipped: each new picture arrives, and it is
    // the next part (a repeat of the last one would come first).
    for (int fill = 1; fill <= 20; ++fill) {
        server.setFrame(picture(fill), 5000 + fill);
        for (PictureStreamReader* reader : {&first, &second}) {
            ASSERT_TRUE(holds(reader->next(), picture(fill)));
            EXPECT_EQ(reader->last_capture_ns, 5000 + fill) << "the capture time travels with its picture";
        }
    }
    const auto clients = observer.copy();
    ASSERT_EQ(clients.size(), 2u);
    for (const auto& [token, c] : clients) {
        EXPECT_EQ(c.protocol, StreamProtocol::http_mjpeg);
        EXPECT_EQ(c.sent, 21);
        EXPECT_EQ(c.dropped, 0u);
    }
}

TEST_P(PictureStream, AReaderThatStopsReadingSlowsNobodyAndIsClosed) {
    WSServerOptions options;
    options.idle_limit = 1s;
    const std::vector<unsigned char> big(4'000'000, 0x55);
    server.setFrame(big);
    ASSERT_TRUE(start_with(options));
    stream_test::RawConnection stalled(port);
    stalled.exchange("GET /stream.mjpeg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0ms);  // and never reads
    ASSERT_TRUE(observer.wait_until([](const auto& clients) { return clients.size() == 1; }, 10s));

    PictureStreamReader reader(port);
    ASSERT_NE(reader.head(), "");
    ASSERT_TRUE(holds(reader.next(30s), big));
    for (int fill = 1; fill <= 5; ++fill) {
        std::vector<unsigned char> next = big;
        next.front() = static_cast<unsigned char>(fill);
        server.setFrame(next);
        ASSERT_TRUE(holds(reader.next(30s), next)) << "picture " << fill;
    }
    // The stalled reader took no part whole after the first ones its socket buffers held, and
    // the idle limit ended it; the reader it did not slow is still there.
    ASSERT_TRUE(observer.wait_until(
        [](const auto& clients) {
            int closed = 0;
            for (const auto& [token, c] : clients) closed += c.closed ? 1 : 0;
            return closed == 1;
        },
        30s));
    const auto clients = observer.copy();
    EXPECT_TRUE(clients.begin()->second.closed) << "the stalled reader, first to connect";
    EXPECT_LT(clients.begin()->second.sent, 6);
    EXPECT_FALSE(std::next(clients.begin())->second.closed);
}

TEST_P(PictureStream, CountsAgainstTheClientLimit) {
    WSServerOptions options;
    options.max_clients = 1;
    server.setFrame(picture(9));
    ASSERT_TRUE(start_with(options));
    PictureStreamReader reader(port);
    ASSERT_NE(reader.head(), "");
    ASSERT_TRUE(holds(reader.next(), picture(9)));
    stream_test::RawConnection refused(port);
    EXPECT_TRUE(refused.closedByPeer(10s));
    server.setFrame(picture(10));
    EXPECT_TRUE(holds(reader.next(), picture(10))) << "the stream goes on";
}

INSTANTIATE_TEST_SUITE_P(Modes, PictureStream, ::testing::Values(SendMode::paced, SendMode::prompt),
                         [](const ::testing::TestParamInfo<SendMode>& info) {
                             return info.param == SendMode::paced ? "paced" : "prompt";
                         });

// ---- prompt sending to WebSocket clients ----

struct PromptCase {
    const char* protocol;
    StreamProtocol kind;
    std::function<void(WSServer&, const std::string&)> set;
};

class PromptSending : public PictureOutputs, public ::testing::WithParamInterface<PromptCase> {
protected:
    void SetUp() override {
        WSServerOptions options;
        options.send_mode = SendMode::prompt;
        ASSERT_TRUE(start(options));
    }
    // Payload `n` of this protocol (pictures are bytes, texts are text).
    static std::string payload(int n) { return "payload " + std::to_string(n) + std::string(2'000, 'x'); }
    // How many sends the observer has seen to the clients of this protocol, all together.
    bool sends_reach(int count) {
        return observer.wait_until(
            [&](const auto& clients) {
                int sent = 0;
                for (const auto& [token, c] : clients) sent += c.protocol == GetParam().kind ? c.sent : 0;
                return sent >= count;
            },
            20s);
    }
};

TEST_P(PromptSending, EachPayloadOnceToEachClient) {
    constexpr int kPayloads = 8;
    std::vector<std::unique_ptr<stream_test::TempFile>> files;
    stream_test::ProbeOptions options;
    options.messages = kPayloads;
    options.seconds = 30;
    for (int n = 0; n < kPayloads; ++n) {
        files.push_back(std::make_unique<stream_test::TempFile>(payload(n)));
        options.expect_files.push_back(files.back()->path());
    }
    GetParam().set(server, payload(0));
    auto probe =
        std::async(std::launch::async, [&] { return stream_test::probe_ws(port, GetParam().protocol, options); });
    ASSERT_TRUE(sends_reach(1));
    for (int n = 1; n < kPayloads; ++n) {
        GetParam().set(server, payload(n));
        ASSERT_TRUE(sends_reach(n + 1)) << "payload " << n;
    }
    const json report = probe.get();
    // A repeat would take a message's place and leave the last payload out.
    json matches = json::array();
    for (const auto& message : report["clients"][0]["messages"]) matches.push_back(message["match"]);
    EXPECT_EQ(matches, json({0, 1, 2, 3, 4, 5, 6, 7})) << report;
}

TEST_P(PromptSending, AClientThatConnectsGetsTheCurrentPayloadOnce) {
    GetParam().set(server, payload(5));
    const stream_test::TempFile expected(payload(5));
    stream_test::ProbeOptions options;
    options.messages = 2;
    options.seconds = 3;
    options.expect_files = {expected.path()};
    // Nothing new is set: the one message is the current payload, sent because the client came.
    const json report = stream_test::probe_ws(port, GetParam().protocol, options);
    const json& messages = report["clients"][0]["messages"];
    ASSERT_EQ(messages.size(), 1u) << report;
    EXPECT_EQ(messages[0]["match"], 0);
}

const PromptCase kPromptCases[] = {
    {"mjpeg", StreamProtocol::mjpeg,
     [](WSServer& server, const std::string& text) {
         server.setFrame({text.begin(), text.end()});
     }},
    {"json", StreamProtocol::json, [](WSServer& server, const std::string& text) { server.setJSON(text); }},
    {"tracks", StreamProtocol::tracks, [](WSServer& server, const std::string& text) { server.setTracks(text); }},
};

INSTANTIATE_TEST_SUITE_P(Protocols, PromptSending, ::testing::ValuesIn(kPromptCases),
                         [](const ::testing::TestParamInfo<PromptCase>& info) { return info.param.protocol; });

TEST_F(PictureOutputs, APromptViewerThatNeverReadsDelaysNobody) {
    WSServerOptions options;
    options.send_mode = SendMode::prompt;
    ASSERT_TRUE(start(options));
    std::vector<unsigned char> big(3'000'000, 0);
    server.setFrame(big);
    const stream_test::TempFile ready("");
    const std::string ready_file = ready.path().string() + ".ready", stop_file = ready.path().string() + ".stop";
    auto stalled = std::async(std::launch::async,
                              [&] { return stream_test::stall_ws(port, "mjpeg", 2, 60, ready_file, stop_file); });
    ASSERT_TRUE(stream_test::wait_for_file(ready_file, 10s));

    constexpr int kPictures = 6;
    std::vector<std::unique_ptr<stream_test::TempFile>> files;
    stream_test::ProbeOptions probe_options;
    probe_options.messages = kPictures + 1;
    probe_options.seconds = 60;
    for (int n = 0; n < kPictures; ++n) {
        big[0] = static_cast<unsigned char>(n + 1);
        files.push_back(std::make_unique<stream_test::TempFile>(as_text(big)));
        probe_options.expect_files.push_back(files.back()->path());
    }
    auto reader = std::async(std::launch::async, [&] { return stream_test::probe_ws(port, "mjpeg", probe_options); });
    // The reader is the third client; in step with it, each picture once.
    const auto reader_sent = [this](int count) {
        return observer.wait_until(
            [count](const auto& clients) {
                return clients.size() == 3 && std::prev(clients.end())->second.sent >= count;
            },
            30s);
    };
    ASSERT_TRUE(reader_sent(1)) << "the picture at connect";
    for (int n = 0; n < kPictures; ++n) {
        big[0] = static_cast<unsigned char>(n + 1);
        server.setFrame(big);
        ASSERT_TRUE(reader_sent(n + 2)) << "picture " << n;
    }
    const json report = reader.get();
    std::ofstream(stop_file).put('\n');
    stalled.get();
    json matches = json::array();
    for (const auto& message : report["clients"][0]["messages"]) matches.push_back(message["match"]);
    // The picture at connect was none of the expected ones (-1); then all of them in order.
    EXPECT_EQ(matches, json({-1, 0, 1, 2, 3, 4, 5})) << report;
    const auto clients = observer.copy();
    for (auto it = clients.begin(); it != std::prev(clients.end()); ++it) {
        EXPECT_LT(it->second.sent, kPictures + 1) << "a client that never reads cannot have taken every picture";
    }
}

}  // namespace
