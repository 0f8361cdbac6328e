// The streaming server against real clients (tests/stream/ws_probe.py in its own process).
#include "stream/ws_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "tests/stream/stream_test_support.h"

// libwebsockets 4.1 drops one small allocation (its system-message registration) when it fails
// to create a context, as it does here on a taken port; the library's, not the server's.
// Full stacks on allocation, so the suppression can name the function.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer and AddressSanitizer look these two hooks up by name when the process starts,
    // so both need C linkage and exactly these names.
    return "leak:lws_smd_register\n";
}
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

namespace {

using nlohmann::json;
using stream_test::ProbeOptions;
using stream_test::TempFile;

// Bytes that no other payload of a test repeats; about the size of one streamed picture.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    // The distribution draws int because the standard does not allow it over char types; each
    // value is narrowed to one byte below.
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(byte(generator));
    return bytes;
}

// The iterator pair copies byte by byte, and the conversion to unsigned char keeps the bits, so a
// 0xFF in the string is still 0xFF in the vector.
std::vector<unsigned char> as_vector(const std::string& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The payloads have one instance each for the whole program, since index_of identifies them by
// address. The two frames differ in seed and in size, so a message joined from parts of both
// cannot match either.
const std::string kFrameA = random_bytes(200'000, 1);
const std::string kFrameB = random_bytes(180'000, 2);
const std::string kJsonA =
    R"({"model":"yolox","w":1920,"h":1080,"boxes":[{"cls":0,"label":"person","prob":0.912345,"x":320,"y":240,"w":100,"h":200}],"time_ms":{"pre":5.2,"inf":20.1,"post":3.4}})";
const std::string kJsonB =
    R"({"model":"yolox","w":1920,"h":1080,"boxes":[],"time_ms":{"pre":5.3,"inf":20,"post":3.5}})";

// One protocol with its message type and two payloads for it.
struct ProtocolCase {
    // The subprotocol the probe asks for; set_payload also picks the server's setter by it.
    const char* protocol;
    const char* message_type;
    // These point at the globals above, not at copies, or index_of could not tell them apart.
    const std::string* first;
    const std::string* second;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// ProtocolCase; without it a failure would print the struct as raw bytes.
void PrintTo(const ProtocolCase& c, std::ostream* os) {
    *os << c.protocol;
}

void set_payload(WSServer& server, const ProtocolCase& c, const std::string& payload) {
    if (std::string(c.protocol) == "mjpeg") {
        server.setFrame(as_vector(payload));
    } else {
        server.setJSON(payload);
    }
}

class ServerWithPayloads : public ::testing::TestWithParam<ProtocolCase> {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can take a running
    // server for granted.
    void SetUp() override { ASSERT_TRUE(server.start(port)); }

    // The payloads of both protocols as files; their order gives the probe's "match" indexes.
    TempFile frame_a{kFrameA}, json_a{kJsonA}, frame_b{kFrameB}, json_b{kJsonB};
    // The order must agree with index_of: frame A 0, JSON A 1, frame B 2, JSON B 3.
    std::vector<std::string> expect_all() const {
        return {frame_a.path(), json_a.path(), frame_b.path(), json_b.path()};
    }
    // Compares addresses, not contents. Whatever is not one of the first three counts as kJsonB,
    // so a pointer to a copy of kFrameA would give 3.
    int index_of(const std::string* payload) const {
        if (payload == &kFrameA) return 0;
        if (payload == &kJsonA) return 1;
        if (payload == &kFrameB) return 2;
        return 3;
    }

    // GoogleTest builds a new fixture for each test, so every test asks for its own port and
    // starts its own server.
    const int port = stream_test::free_port();
    WSServer server;
};

TEST_P(ServerWithPayloads, EveryClientReceivesTheLatestPayloadWholeAndOnlyItsOwn) {
    const ProtocolCase& c = GetParam();
    // Both protocols get a payload, so a mix-up shows in the index: an mjpeg client has to see 0
    // throughout and a json client 1. Each is set once, so three messages per client mean that the
    // server repeats the current payload.
    server.setFrame(as_vector(kFrameA));
    server.setJSON(kJsonA);
    ProbeOptions options;
    options.clients = 3;
    options.messages = 3;
    options.expect_files = expect_all();
    const json report = stream_test::probe_ws(port, c.protocol, options);

    // The sizes are asserted before the loops, which would otherwise pass without checking
    // anything on an empty report.
    ASSERT_EQ(report["clients"].size(), 3u);
    for (const auto& client : report["clients"]) {
        EXPECT_TRUE(client["error"].is_null()) << client["error"];
        EXPECT_EQ(client["subprotocol"], c.protocol);
        ASSERT_EQ(client["messages"].size(), 3u) << client;
        for (const auto& message : client["messages"]) {
            EXPECT_EQ(message["type"], c.message_type);
            EXPECT_EQ(message["match"], index_of(c.first)) << "size " << message["size"];
        }
    }
}

TEST_P(ServerWithPayloads, ConnectedClientsMoveOnToAReplacedPayload) {
    const ProtocolCase& c = GetParam();
    set_payload(server, c, *c.first);
    ProbeOptions options;
    options.clients = 2;
    // Set high so that the count does not end the run before the second payload has arrived.
    options.messages = 10'000;
    options.expect_files = expect_all();
    options.until = index_of(c.second);
    // Lends its unique path. The file waited for has a suffix, so the temporary file itself cannot
    // be mistaken for the signal.
    const TempFile ready("");
    options.ready_file = ready.path().string() + ".ready";
    // The lambda holds references to options and c. If an ASSERT below returns early, the future
    // is destroyed before options, and its destructor waits for the probe to end.
    auto probe = std::async(std::launch::async, [&] { return stream_test::probe_ws(port, c.protocol, options); });
    // Replacing the payload before the clients are ready could make the second payload the first
    // one they see, and the check on front() would fail.
    ASSERT_TRUE(stream_test::wait_for_file(options.ready_file, std::chrono::seconds(10)));
    set_payload(server, c, *c.second);
    const json report = probe.get();

    for (const auto& client : report["clients"]) {
        EXPECT_TRUE(client["error"].is_null()) << client["error"];
        // front() and back() are undefined on an empty array, hence the ASSERT.
        ASSERT_FALSE(client["messages"].empty());
        EXPECT_EQ(client["messages"].front()["match"], index_of(c.first));
        for (const auto& message : client["messages"]) {
            // Clients may switch after different numbers of messages, so either index is fine in
            // between; a message mixing both payloads would have neither.
            EXPECT_TRUE(message["match"] == index_of(c.first) || message["match"] == index_of(c.second))
                << "a message that is neither payload whole: size " << message["size"];
        }
        EXPECT_EQ(client["messages"].back()["match"], index_of(c.second));
    }
}

TEST_P(ServerWithPayloads, NothingIsSentBeforeTheFirstPayloadOfTheProtocol) {
    const ProtocolCase& c = GetParam();
    // Only the other protocol has a payload.
    if (std::string(c.protocol) == "mjpeg") {
        server.setJSON(kJsonA);
    } else {
        server.setFrame(as_vector(kFrameA));
    }
    ProbeOptions options;
    options.seconds = 0.5;
    const json report = stream_test::probe_ws(port, c.protocol, options);
    const json& client = report["clients"][0];
    // A null error and the agreed subprotocol show that the connection stood, so the empty list
    // means silence and not a failed connect.
    EXPECT_TRUE(client["error"].is_null()) << client["error"];
    EXPECT_EQ(client["subprotocol"], c.protocol);
    EXPECT_TRUE(client["messages"].empty()) << client;
}

TEST_P(ServerWithPayloads, AMessageFromAClientChangesNothing) {
    const ProtocolCase& c = GetParam();
    set_payload(server, c, *c.first);
    ProbeOptions options;
    options.messages = 3;
    options.expect_files = expect_all();
    // The json client sends a valid detection text: still it must not become the payload.
    options.send = std::string(c.protocol) == "json" ? kJsonB : "not a picture";
    // The sender checks what comes back on its own connection; the second probe, which sends
    // nothing, checks what a client connecting afterwards gets.
    const json sender = stream_test::probe_ws(port, c.protocol, options);
    options.send.clear();
    const json later = stream_test::probe_ws(port, c.protocol, options);

    // For json the expected index is 1; had the server taken over the text sent by the client, it
    // would be 3.
    for (const json* report : {&sender, &later}) {
        const json& client = (*report)["clients"][0];
        EXPECT_TRUE(client["error"].is_null()) << client["error"];
        ASSERT_EQ(client["messages"].size(), 3u) << client;
        for (const auto& message : client["messages"]) EXPECT_EQ(message["match"], index_of(c.first));
    }
}

// The generator turns the protocol into the test name's suffix, so it must be unique and hold just
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Protocols, ServerWithPayloads,
                         ::testing::Values(ProtocolCase{"mjpeg", "binary", &kFrameA, &kFrameB},
                                           ProtocolCase{"json", "text", &kJsonA, &kJsonB}),
                         [](const auto& info) { return std::string(info.param.protocol); });

// ---- lifecycle ----

// Receives at least one picture from a server on `port`.
void expect_serving(int port) {
    // The server needs a frame set beforehand, because an mjpeg client is sent nothing until there
    // is one.
    ProbeOptions options;
    options.messages = 1;
    const json report = stream_test::probe_ws(port, "mjpeg", options);
    EXPECT_EQ(report["clients"][0]["messages"].size(), 1u) << report;
}

TEST(WSServerLifecycle, StartTwiceReturnsTrueBothTimesWithOneServiceThread) {
    WSServer server;
    const int port = stream_test::free_port();
    // Counted before the start, so that the difference is the service thread alone.
    const int before = stream_test::thread_count();
    ASSERT_TRUE(server.start(port));
    EXPECT_EQ(stream_test::thread_count(), before + 1);
    EXPECT_TRUE(server.start(port));
    // A different port on a running server also returns true but does not move it: the picture
    // below still comes from the first port.
    EXPECT_TRUE(server.start(stream_test::free_port()));
    EXPECT_EQ(stream_test::thread_count(), before + 1);
    server.setFrame(as_vector(kFrameA));
    expect_serving(port);
}

TEST(WSServerLifecycle, StopWithConnectedClientsJoinsClosesThemAndFreesThePort) {
    WSServer server;
    const int port = stream_test::free_port();
    const int before = stream_test::thread_count();
    ASSERT_TRUE(server.start(port));
    server.setFrame(as_vector(kFrameA));
    ProbeOptions options;
    options.clients = 2;
    // Count and time are both out of reach, so it is the server's stop that ends the probe.
    options.messages = 1'000'000;
    options.seconds = 20;
    const TempFile ready("");
    options.ready_file = ready.path().string() + ".ready";
    auto probe = std::async(std::launch::async, [&] { return stream_test::probe_ws(port, "mjpeg", options); });
    ASSERT_TRUE(stream_test::wait_for_file(options.ready_file, std::chrono::seconds(10)));
    server.stop();
    EXPECT_EQ(stream_test::thread_count(), before + 1);  // the probe's waiting thread is left
    EXPECT_TRUE(stream_test::port_is_free(port));

    const json report = probe.get();  // returns well before 20 s: the server closed the clients
    for (const auto& client : report["clients"]) {
        EXPECT_FALSE(client["error"].is_null()) << "the connection should have been closed";
        EXPECT_FALSE(client["messages"].empty());
    }

    // The same port serves again after a restart.
    ASSERT_TRUE(server.start(port));
    // No frame is set again: the one given before stop has to survive the restart.
    expect_serving(port);
    server.stop();
    EXPECT_TRUE(stream_test::port_is_free(port));
}

TEST(WSServerLifecycle, StopOnANeverStartedServerDoesNothing) {
    WSServer server;
    const int before = stream_test::thread_count();
    // Stopping twice without a start covers both the unstarted and the already stopped case.
    server.stop();
    server.stop();
    EXPECT_EQ(stream_test::thread_count(), before);
}

TEST(WSServerLifecycle, StopEndsAnIdleServerWithoutWaitingForTraffic) {
    WSServer server;
    const int port = stream_test::free_port();
    ASSERT_TRUE(server.start(port));
    // Let the service thread settle into its wait for network events.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // stop runs on a thread of its own so that this one can time it.
    auto stopped = std::async(std::launch::async, [&] { server.stop(); });
    // A guard against a hang, not a speed limit: an idle libwebsockets waits up to 30 s.
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "stop did not end the service thread";
    EXPECT_TRUE(stream_test::port_is_free(port));
}

TEST(WSServerLifecycle, DestroyingARunningServerStopsIt) {
    const int port = stream_test::free_port();
    const int before = stream_test::thread_count();
    {
        WSServer server;
        ASSERT_TRUE(server.start(port));
    }
    // The server's scope has ended, so its destructor must already have joined the thread and
    // released the port.
    EXPECT_EQ(stream_test::thread_count(), before);
    EXPECT_TRUE(stream_test::port_is_free(port));
}

TEST(WSServerLifecycle, UnusablePortsAreRefusedAndLeaveNothingBehind) {
    const int before = stream_test::thread_count();
    // Cut to 16 bits, some of these would look usable: 65536 becomes 0, which asks the system for
    // any free port, and -8081 becomes 57455. They have to be refused before such a conversion.
    for (const int port : {0, -1, 65536, -8081}) {
        WSServer server;
        EXPECT_FALSE(server.start(port)) << port;
        EXPECT_EQ(stream_test::thread_count(), before) << port;
    }
    // A port another program listens on: libwebsockets cannot create its listener.
    const int taken = stream_test::free_port();
    {
        // Holds the port until the end of the block, so it is taken for the whole attempt.
        const stream_test::PortHolder holder(taken);
        WSServer server;
        EXPECT_FALSE(server.start(taken));
        EXPECT_EQ(stream_test::thread_count(), before);
    }
    // None of the refusals keeps the process from running a server afterwards.
    WSServer server;
    const int port = stream_test::free_port();
    ASSERT_TRUE(server.start(port));
    server.setFrame(as_vector(kFrameA));
    expect_serving(port);
}

TEST(WSServerLifecycle, ASecondServerIsRefusedWhileTheFirstRuns) {
    WSServer first;
    WSServer second;
    const int first_port = stream_test::free_port();
    const int second_port = stream_test::free_port();
    ASSERT_TRUE(first.start(first_port));
    const int running = stream_test::thread_count();
    // The second port is free, so what refuses this start is the other running server and not the
    // port.
    EXPECT_FALSE(second.start(second_port));
    EXPECT_EQ(stream_test::thread_count(), running);
    EXPECT_TRUE(stream_test::port_is_free(second_port));

    // The first keeps serving its own payload.
    first.setFrame(as_vector(kFrameA));
    // A refused server still accepts a frame. It must not reach the first one's clients, whose
    // probe knows frame A alone, as index 0.
    second.setFrame(as_vector(kFrameB));
    TempFile frame_a(kFrameA);
    ProbeOptions options;
    options.messages = 2;
    options.expect_files = {frame_a.path()};
    const json report = stream_test::probe_ws(first_port, "mjpeg", options);
    for (const auto& message : report["clients"][0]["messages"]) EXPECT_EQ(message["match"], 0);

    first.stop();
    // The refusal lasts only as long as the first server runs; the frame set while refused is then
    // served.
    ASSERT_TRUE(second.start(second_port));
    expect_serving(second_port);
}

}  // namespace
