// TesselClient losing its daemon in each way it can: one line at the moment of loss, the
// descriptor closed, silence afterwards, and a rejoin once a daemon serves the path again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <ostream>

#include "arbiter/tessel_client.h"
#include "tests/arbiter/daemon_harness.h"

namespace arbiter_test {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

constexpr Message kDone{DONE, 0, 0};
const std::pair<uint64_t, uint64_t> kNoRegion{0, 0};

// Everything a call printed, both streams.
struct Printed {
    std::string out;
    std::string err;
};

Printed printed_by(const std::function<void()>& call) {
    CaptureStdout();
    CaptureStderr();
    call();
    std::string out = GetCapturedStdout();
    return {out, GetCapturedStderr()};
}

// A client of a daemon (real, or a fake that the test steers) on a private socket path.
class Connection {
public:
    Connection() {
        CaptureStdout();
        client = std::make_unique<TesselClient>(path);
        GetCapturedStdout();
    }

    void serve_with_daemon() { daemon = start_daemon(path, "10000,4000"); }
    void serve_with_fake() { fake = std::make_unique<FakeDaemon>(path); }
    // Connects; a real daemon's client then takes its region, as the application does.
    void connect() {
        ASSERT_TRUE(client->connectToDaemon());
        if (fake) {
            peer = fake->accept();
            ASSERT_GE(peer, 0);
            return;
        }
        CaptureStdout();
        const auto region = client->requestStartAndPreAddress(0x1000, 0);
        GetCapturedStdout();
        ASSERT_EQ(region.first, 0x10000u);
    }
    // Ends whatever still serves the path, so that nothing can be reached there any more.
    void stop_serving() {
        if (peer >= 0) ::close(peer);
        peer = -1;
        fake.reset();
        if (daemon && daemon->running()) {
            ::kill(daemon->pid(), SIGTERM);
            daemon->wait_exit();
        }
    }
    ~Connection() { stop_serving(); }

    TempDir dir;
    const std::string path = dir.path() + "/tessel.sock";
    std::unique_ptr<DaemonProcess> daemon;
    std::unique_ptr<FakeDaemon> fake;
    int peer = -1;  // the fake's end of the connection
    std::unique_ptr<TesselClient> client;
};

struct LossCase {
    const char* name;
    bool fake;  // served by a FakeDaemon rather than the real daemon
    // Breaks the connection and makes the call that finds out; what it returned, as text.
    std::function<std::string(Connection&)> lose;
    std::string returned;
    // What the call prints before the lost line.
    std::string printed;
};

void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

std::string outcome_text(TurnOutcome outcome) {
    switch (outcome) {
        case TurnOutcome::kGranted:
            return "granted";
        case TurnOutcome::kRefused:
            return "refused";
        case TurnOutcome::kLost:
            return "lost";
        case TurnOutcome::kNotConnected:
            return "not connected";
    }
    return "?";
}

std::string region_text(const std::pair<uint64_t, uint64_t>& region) {
    return std::to_string(region.first) + "," + std::to_string(region.second);
}

// The daemon shut down while the client was idle: its next request for a turn finds out.
std::string daemon_ends(Connection& c) {
    ::kill(c.daemon->pid(), SIGTERM);
    EXPECT_EQ(c.daemon->wait_exit(), 0);
    return outcome_text(c.client->sendRequest().outcome);
}

// The daemon crashed while the client was waiting for its turn behind another client.
std::string daemon_killed_while_waiting(Connection& c) {
    RawClient holder(c.path);
    EXPECT_TRUE(holder.send_message(REQUEST));
    EXPECT_TRUE(holder.read_response().has_value());
    auto waiting = std::async(std::launch::async, [&] { return c.client->sendRequest().outcome; });
    EXPECT_TRUE(c.daemon->wait_for("sent REQUEST", 2));
    ::kill(c.daemon->pid(), SIGKILL);
    return outcome_text(waiting.get());
}

// The peer went away before the region request was sent.
std::string region_request_send_fails(Connection& c) {
    ::close(c.peer);
    c.peer = -1;
    return region_text(c.client->requestStartAndPreAddress(0x1000, 0));
}

// The peer ended its stream while the client waited for a turn: the read returns 0.
std::string stream_ends_while_waiting(Connection& c) {
    ::shutdown(c.peer, SHUT_WR);
    return outcome_text(c.client->sendRequest().outcome);
}

// The client held its turn past the daemon's 5 s deadline; the daemon closed the connection and
// the late DONE finds out.
std::string turn_times_out(Connection& c) {
    EXPECT_TRUE(c.client->sendRequest());
    EXPECT_TRUE(c.daemon->wait_for("Timeout waiting for DONE from client FD"));
    EXPECT_TRUE(c.daemon->wait_for("Reserved memory recalculated"));  // logged once it has disconnected
    return c.client->sendMessage(kDone) ? "sent" : "not sent";
}

// What a turn request prints when the stream ends before the grant.
const std::string kEndedWhileWaiting = "[TesselClient] recv: " + system_text(ECONNRESET) +
                                       "\n[TesselClient] Failed to receive response for request access\n";

class ClientLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(ClientLoss, IsReportedOnceThenSilentAndARestartedDaemonTakesTheClientBack) {
    const LossCase& c = GetParam();
    Connection connection;
    if (c.fake)
        connection.serve_with_fake();
    else
        connection.serve_with_daemon();
    ASSERT_NO_FATAL_FAILURE(connection.connect());
    TesselClient& client = *connection.client;
    const int descriptor = client.sock;

    std::string returned;
    const Printed loss = printed_by([&] { returned = c.lose(connection); });
    EXPECT_EQ(returned, c.returned);
    EXPECT_EQ(loss.err, c.printed + "[TesselClient] Lost the connection to the daemon at " + connection.path + "\n");
    EXPECT_EQ(loss.out, "");
    EXPECT_EQ(client.sock, -1);
    EXPECT_TRUE(client.daemon_lost());
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1) << "the connection's descriptor is still open";

    // With nothing serving the path, every later call fails at once and prints nothing.
    connection.stop_serving();
    const Printed later = printed_by([&] {
        for (int frame = 0; frame < 3; ++frame) {
            EXPECT_FALSE(client.try_reconnect());
            EXPECT_EQ(client.sendRequest().outcome, TurnOutcome::kNotConnected);
            EXPECT_FALSE(client.sendMessage(kDone));
            EXPECT_EQ(client.requestStartAndPreAddress(0x1000, 0), kNoRegion);
        }
    });
    EXPECT_EQ(later.out + later.err, "");
    EXPECT_TRUE(client.daemon_lost());

    // A crashed daemon leaves its socket file; whoever restarts it removes that first.
    std::filesystem::remove(connection.path);
    connection.serve_with_daemon();
    const Printed rejoin = printed_by([&] { EXPECT_TRUE(client.try_reconnect()); });
    EXPECT_EQ(rejoin.out, "[TesselClient] Connected to the daemon at " + connection.path + "\n");
    EXPECT_EQ(rejoin.err, "");
    EXPECT_FALSE(client.daemon_lost());
    EXPECT_TRUE(client.connected);
    // The new daemon hands out a fresh region from the bottom of its area, and turns.
    CaptureStdout();
    EXPECT_EQ(client.requestStartAndPreAddress(0x3000, 0x1000), std::make_pair(uint64_t{0x10000}, uint64_t{0x12000}));
    GetCapturedStdout();
    EXPECT_EQ(client.sendRequest().outcome, TurnOutcome::kGranted);
    EXPECT_TRUE(client.sendMessage(kDone));
    EXPECT_TRUE(connection.daemon->wait_for("released device"));
}

INSTANTIATE_TEST_SUITE_P(Ways, ClientLoss,
                         ::testing::Values(LossCase{"DaemonEnds", false, daemon_ends, "lost",
                                                    "[TesselClient] send: " + system_text(EPIPE) +
                                                        "\n[TesselClient] Failed to send request access\n"},
                                           LossCase{"DaemonKilledWhileWaitingForATurn", false,
                                                    daemon_killed_while_waiting, "lost", kEndedWhileWaiting},
                                           LossCase{"RegionRequestSendFails", true, region_request_send_fails, "0,0",
                                                    "[TesselClient] send Message: " + system_text(EPIPE) + "\n"},
                                           LossCase{"ReadReturnsEndOfStream", true, stream_ends_while_waiting, "lost",
                                                    kEndedWhileWaiting},
                                           // The one slow case: the daemon's deadline is 5 s.
                                           LossCase{"TurnTimedOut", false, turn_times_out, "not sent",
                                                    "[TesselClient] send: " + system_text(EPIPE) + "\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientRejoin, AttemptsWithoutADaemonAreQuietAndADaemonThatAppearsIsJoined) {
    Connection connection;
    TesselClient& client = *connection.client;
    // No socket file, then a file nobody listens on (what a crash leaves behind).
    const Printed absent = printed_by([&] { EXPECT_FALSE(client.try_reconnect()); });
    { FakeDaemon crashed(connection.path); }
    const Printed stale = printed_by([&] { EXPECT_FALSE(client.try_reconnect()); });
    EXPECT_EQ(absent.out + absent.err + stale.out + stale.err, "");
    EXPECT_EQ(client.sock, -1);
    EXPECT_FALSE(client.connected);
    EXPECT_FALSE(client.daemon_lost());  // it never had a daemon to lose

    std::filesystem::remove(connection.path);
    connection.serve_with_daemon();
    CaptureStdout();
    EXPECT_TRUE(client.try_reconnect());
    const int descriptor = client.sock;
    EXPECT_TRUE(client.try_reconnect());  // already connected: nothing changes
    GetCapturedStdout();
    EXPECT_EQ(client.sock, descriptor);
    EXPECT_TRUE(connection.daemon->wait_for("New client connected", 1));
    EXPECT_EQ(connection.daemon->count("New client connected"), 1u);
    // The connection speaks the protocol with blocking reads: a turn waits for its grant.
    CaptureStdout();
    EXPECT_NE(client.requestStartAndPreAddress(0x1000, 0), kNoRegion);
    GetCapturedStdout();
    EXPECT_TRUE(client.sendRequest());
    EXPECT_TRUE(client.sendMessage(kDone));
}

}  // namespace
}  // namespace arbiter_test
