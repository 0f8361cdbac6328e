// TesselClient against the real daemon and against sockets that misbehave.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "arbiter/tessel_client.h"
#include "tests/arbiter/daemon_harness.h"

namespace arbiter_test {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Drives a TesselClient through its public calls and checks return values, the exact lines
// printed, and the open state left in sock and connected. The plain tests build their own client;
// one fixture connects to a ServedDaemon that grants regions and turns, the other to a FakeDaemon
// whose accepted end the test writes by hand. Constructing a client prints a line, so output is
// captured around it. A capture has to be collected before the same stream is captured again,
// which fixes the order of those calls.
TEST(TesselClient, ConstructionAnnouncesThePathOnStandardOutput) {
    CaptureStdout();
    TesselClient client("/tmp/some.sock");
    EXPECT_EQ(GetCapturedStdout(), "[TesselClient] Initializing TesselClient with socket path: /tmp/some.sock\n");
    EXPECT_EQ(client.sock, -1);
    EXPECT_FALSE(client.connected);
}

TEST(TesselClient, TheSocketPathComesFromTesselSocketOrTheDefault) {
    struct Case {
        const char* value;
        std::string expected;
    };
    // A null value stands for an unset variable, which is why the loop branches between setenv and
    // unsetenv.
    const Case cases[] = {{nullptr, "/run/tessel.sock"}, {"", "/run/tessel.sock"}, {"/tmp/x/t.sock", "/tmp/x/t.sock"}};
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("TESSEL_SOCKET", c.value, 1);
        else
            ::unsetenv("TESSEL_SOCKET");
        CaptureStdout();
        // The path is settled during construction, so the environment must already be prepared
        // when this line runs.
        TesselClient client;
        GetCapturedStdout();
        EXPECT_EQ(client.socket_path, c.expected);
    }
    ::unsetenv("TESSEL_SOCKET");
}

TEST(TesselClient, WithoutASocketFileConnectReportsTheStatErrorAndThePath) {
    TempDir dir;
    // Nothing is ever created at this path, so the client fails at its stat step with ENOENT. It
    // prints two lines for that, the system error first and then the path.
    const std::string path = dir.path() + "/absent.sock";
    CaptureStdout();
    TesselClient client(path);
    GetCapturedStdout();
    CaptureStderr();
    EXPECT_FALSE(client.connectToDaemon());
    EXPECT_EQ(GetCapturedStderr(),
              "[TesselClient] stat: " + system_text(ENOENT) + "\n[TesselClient] Socket not found: " + path + "\n");
    EXPECT_EQ(client.sock, -1);
    EXPECT_FALSE(client.connected);
}

TEST(TesselClient, ASocketFileNobodyListensOnGivesTheConnectErrorAndNoDescriptor) {
    TempDir dir;
    const std::string path = dir.path() + "/stale.sock";
    { FakeDaemon gone(path); }  // bound, then closed: the file stays
    CaptureStdout();
    TesselClient client(path);
    GetCapturedStdout();
    CaptureStderr();
    EXPECT_FALSE(client.connectToDaemon());
    // The leftover file passes the stat step, so the failure comes from connect: a Unix socket
    // file without a listener gives ECONNREFUSED. By then a descriptor had been created, and sock
    // must be back at -1.
    EXPECT_EQ(GetCapturedStderr(), "[TesselClient] connect: " + system_text(ECONNREFUSED) + "\n");
    EXPECT_EQ(client.sock, -1);
    EXPECT_FALSE(client.connected);
}

// The application retries every frame while a stale socket file is there: each change of state
// is one line, a repeated failure nothing.
TEST(TesselClient, RepeatedConnectAttemptsPrintOneLinePerChangeOfState) {
    TempDir dir;
    const std::string path = dir.path() + "/stale.sock";
    { FakeDaemon gone(path); }
    CaptureStdout();
    TesselClient client(path);
    GetCapturedStdout();
    // Makes count connection attempts under one capture and returns everything printed as a pair,
    // standard output first and standard error second. Comparing the whole text is what shows that
    // 30 failures gave one line and not 30.
    const auto attempts = [&client](int count, bool expected) {
        CaptureStdout();
        CaptureStderr();
        for (int i = 0; i < count; ++i) EXPECT_EQ(client.connectToDaemon(), expected);
        const std::string err = GetCapturedStderr();
        return std::make_pair(GetCapturedStdout(), err);
    };
    const std::string refused = "[TesselClient] connect: " + system_text(ECONNREFUSED) + "\n";
    EXPECT_EQ(attempts(30, false), std::make_pair(std::string(), refused));
    EXPECT_EQ(attempts(30, false), std::make_pair(std::string(), std::string())) << "the same reason again";

    ::unlink(path.c_str());
    // Removing the file changes the reason from ECONNREFUSED to ENOENT, so the new reason is
    // reported once even though the client was failing already.
    EXPECT_EQ(attempts(30, false),
              std::make_pair(std::string(), "[TesselClient] stat: " + system_text(ENOENT) +
                                                "\n[TesselClient] Socket not found: " + path + "\n"));

    FakeDaemon live(path);
    // Success is announced here because failures were reported before it; a client whose first
    // attempt works stays quiet. Nobody calls accept: connecting to a listening Unix socket
    // finishes once the connection is queued.
    EXPECT_EQ(attempts(1, true),
              std::make_pair("[TesselClient] Connected to the daemon at " + path + "\n", std::string()));
    EXPECT_TRUE(client.connected);
}

TEST(TesselClient, AFirstConnectionThatWorksPrintsNothing) {
    TempDir dir;
    const std::string path = dir.path() + "/live.sock";
    FakeDaemon live(path);
    CaptureStdout();
    TesselClient client(path);
    GetCapturedStdout();
    CaptureStdout();
    CaptureStderr();
    EXPECT_TRUE(client.connectToDaemon());
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(TesselClient, WithoutAConnectionRequestsFailAtOnceAndMessagesSilently) {
    CaptureStdout();
    TesselClient client("/tmp/unused.sock");
    GetCapturedStdout();
    CaptureStderr();
    // The three calls fail alike but report differently: the region request returns two zeroes
    // without a line, sendRequest prints one line, and sendMessage only returns false.
    EXPECT_EQ(client.requestStartAndPreAddress(0x1000, 0), std::make_pair(uint64_t{0}, uint64_t{0}));
    EXPECT_EQ(GetCapturedStderr(), "");
    CaptureStderr();
    EXPECT_FALSE(client.sendRequest());
    EXPECT_EQ(GetCapturedStderr(), "[TesselClient] Failed to send request access\n");
    CaptureStderr();
    EXPECT_FALSE(client.sendMessage(Message{DONE, 0, 0}));
    EXPECT_EQ(GetCapturedStderr(), "");
}

class TesselClientWithDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        CaptureStdout();
        client = std::make_unique<TesselClient>(served.socket_path());
        ASSERT_TRUE(client->connectToDaemon());
        GetCapturedStdout();
    }
    // Declared before client, so the daemon is up before the client is built and is destroyed
    // after it.
    ServedDaemon served{"10000,4000"};
    std::unique_ptr<TesselClient> client;
};

TEST_F(TesselClientWithDaemon, ObtainsItsRegionAndTakesTurns) {
    EXPECT_TRUE(client->connected);
    CaptureStdout();
    const auto region = client->requestStartAndPreAddress(0x3000, 0x1000);
    // The line prints addresses in decimal: 65536 is 0x10000 and 73728 is 0x12000, which equals
    // 0x10000 + 0x3000 - 0x1000.
    EXPECT_EQ(GetCapturedStdout(), "[TesselClient] Received STARTADDRESS response: runtime=65536 preruntime=73728\n");
    EXPECT_EQ(region, std::make_pair(uint64_t{0x10000}, uint64_t{0x12000}));
    for (int turn = 0; turn < 3; ++turn) {
        EXPECT_TRUE(client->sendRequest());
        EXPECT_TRUE(client->sendMessage(Message{DONE, 0, 0}));
    }
    // DONE has no reply to wait for, so the daemon may still be handling the last one here.
    // Waiting for three release lines, one per turn, avoids that race.
    EXPECT_TRUE(served.daemon.wait_for("released device", 3));
}

TEST_F(TesselClientWithDaemon, ARefusedRegionIsReportedAsZeroes) {
    CaptureStderr();
    // One byte more than the 0x4000 that the same connection is granted below. The refusal must
    // neither use up memory nor end the connection.
    EXPECT_EQ(client->requestStartAndPreAddress(0x4001, 0), std::make_pair(uint64_t{0}, uint64_t{0}));
    EXPECT_EQ(GetCapturedStderr(), "[TesselClient] Failed to receive OK response for STARTADDRESS\n");
    CaptureStdout();
    EXPECT_EQ(client->requestStartAndPreAddress(0x4000, 0).first, 0x10000u);
    GetCapturedStdout();
}

// A client connected to a FakeDaemon; `peer` is the fake's end of the connection.
class TesselClientAgainstAFakeDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        CaptureStdout();
        client = std::make_unique<TesselClient>(path);
        GetCapturedStdout();
        ASSERT_TRUE(client->connectToDaemon());
        // connectToDaemon has already returned by now because the connection waits in the listen
        // queue, so one thread can play both ends.
        peer = fake.accept();
        ASSERT_GE(peer, 0);
    }
    // Runs even when SetUp stopped early; peer is then still -1 and close merely fails with EBADF.
    void TearDown() override { ::close(peer); }
    // The order of these members matters: path is built from dir, and fake binds to path.
    TempDir dir;
    const std::string path = dir.path() + "/fake.sock";
    FakeDaemon fake{path};
    std::unique_ptr<TesselClient> client;
    int peer = -1;
};

TEST_F(TesselClientAgainstAFakeDaemon, AConnectionEndingInsideAResponseIsAFailedRead) {
    const char partial[9] = {};
    // Sent before the client asks, so the bytes wait in its receive buffer. Nine of the 17 bytes
    // of a response arrive, then the shutdown ends the stream. Only the sending direction is shut,
    // which lets peer still read the request below.
    ASSERT_EQ(::send(peer, partial, sizeof partial, 0), 9);
    ::shutdown(peer, SHUT_WR);
    CaptureStderr();
    EXPECT_EQ(client->requestStartAndPreAddress(0x1000, 0), std::make_pair(uint64_t{0}, uint64_t{0}));
    // End of stream sets no errno of its own; the client reports it as ECONNRESET and then gives
    // up the connection.
    EXPECT_EQ(GetCapturedStderr(), "[TesselClient] recv Response: " + system_text(ECONNRESET) +
                                       "\n[TesselClient] Lost the connection to the daemon at " + path + "\n");
    EXPECT_EQ(client->sock, -1);
    // The record it sent arrived whole, in the wire layout.
    uint8_t sent[24];
    ASSERT_EQ(::recv(peer, sent, sizeof sent, MSG_WAITALL), 24);
    EXPECT_EQ(std::vector<uint8_t>(sent, sent + 24), encode_message(1, 0x1000, 0));
}

TEST_F(TesselClientAgainstAFakeDaemon, ARefusedTurnIsAFailureThatKeepsTheConnection) {
    // A complete 17-byte response whose last byte is 0; the grant further down differs only in
    // having 1 there. Since the whole record was read, the stream stays in step and the connection
    // can be used again.
    const uint8_t refusal[17] = {};
    ASSERT_EQ(::send(peer, refusal, sizeof refusal, 0), 17);
    CaptureStderr();
    const TurnResult turn = client->sendRequest();
    EXPECT_EQ(GetCapturedStderr(), "[TesselClient] Failed to receive response for request access\n");
    EXPECT_FALSE(turn);
    EXPECT_EQ(turn.outcome, TurnOutcome::kRefused);
    EXPECT_NE(client->sock, -1);
    EXPECT_FALSE(client->daemon_lost());
    const uint8_t grant[17] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_EQ(::send(peer, grant, sizeof grant, 0), 17);
    EXPECT_EQ(client->sendRequest().outcome, TurnOutcome::kGranted);
}

}  // namespace
}  // namespace arbiter_test
