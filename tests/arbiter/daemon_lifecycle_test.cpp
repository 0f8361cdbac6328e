// Start-up, log form and shutdown of the real daemon.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "tests/arbiter/daemon_harness.h"

namespace arbiter_test {
namespace {

// Checks only the lines collected so far, and an empty log passes. Callers therefore run it after
// wait_exit, when the whole output is in, and test for particular lines separately.
bool every_line_has_the_log_form(const DaemonProcess& daemon) {
    for (const auto& line : daemon.lines())
        if (!is_log_line(line)) return false;
    return true;
}

TEST(DaemonStartup, WithoutTheDeviceItReportsErrnoAndExitsWithOne) {
    TempDir dir;
    // An empty value removes VISICAM_SIM from the environment, so the daemon tries the real
    // device; errno 2 in the expected line is ENOENT.
    DaemonProcess daemon({{"VISICAM_SIM", ""}, {"TESSEL_SOCKET", dir.path() + "/tessel.sock"}});
    // Waiting for the exit first makes the log complete, so exactly one line can be demanded
    // below.
    EXPECT_EQ(daemon.wait_exit(), 1);
    const auto lines = daemon.lines();
    ASSERT_EQ(lines.size(), 1u) << daemon.log();
    EXPECT_TRUE(is_log_line(lines[0])) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" - Failed to open Tarvo-AI Driver : errno=2")) << lines[0];
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/tessel.sock"));
}

TEST(DaemonStartup, AStaleSocketFileMakesTheBindFailWithStatusOne) {
    TempDir dir;
    const std::string path = dir.path() + "/tessel.sock";
    {
        // What a crashed run leaves behind: a bound socket file that nobody listens on.
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // Binding creates the file and closing the descriptor does not remove it, so the daemon's
        // own bind to this path fails with EADDRINUSE.
        ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(stale);
    }
    DaemonProcess daemon({{"VISICAM_SIM", "1"}, {"TESSEL_SOCKET", path}});
    EXPECT_EQ(daemon.wait_exit(), 1);
    EXPECT_TRUE(daemon.log().ends_with(" - Error binding socket: " + std::string(std::strerror(EADDRINUSE)) + "\n"))
        << daemon.log();
    EXPECT_TRUE(every_line_has_the_log_form(daemon));
    EXPECT_TRUE(std::filesystem::exists(path));  // not removed: it may belong to someone else
}

TEST(DaemonStartup, TheAreaIsLoggedWithAddressesPaddedToEightHexDigits) {
    struct Case {
        std::string area;
        std::string logged;
    };
    // Eight digits are a minimum width: 1000 becomes 0x00001000, while the twelve digits of
    // ABCDEF012345 are kept whole and printed in lower case. The empty area shows the board's
    // default.
    const Case cases[] = {
        {"", "Tarvo-AI Memory Area: address=0x180000000, size=0x20000000"},
        {"1000,2a0", "Tarvo-AI Memory Area: address=0x00001000, size=0x000002a0"},
        {"ABCDEF012345,10000000", "Tarvo-AI Memory Area: address=0xabcdef012345, size=0x10000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.area);
        ServedDaemon served(c.area);
        const auto lines = served.daemon.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_TRUE(lines[0].ends_with(" - " + c.logged)) << lines[0];
        EXPECT_TRUE(lines[1].ends_with(" - Tessel daemon started, listening on " + served.socket_path())) << lines[1];
    }
}

class DaemonShutdown : public ::testing::TestWithParam<int> {};

TEST_P(DaemonShutdown, EndsWithStatusZeroAndRemovesTheSocketWhileClientsAreConnected) {
    ServedDaemon served;
    const auto path = served.socket_path();
    // Idle clients, a holder and a queued one: none of them may hold the daemon up.
    RawClient idle(path, &served.daemon), holder(path, &served.daemon), queued(path, &served.daemon);
    // Tests only that an answer came, not its ok field.
    ASSERT_TRUE(idle.reserve(0x1000, 0));
    // 2 is REQUEST on the wire. The holder reads its grant but never sends DONE, so the turn stays
    // taken and the next client has to wait.
    ASSERT_TRUE(holder.send_message(2));
    ASSERT_TRUE(holder.read_response());
    ASSERT_TRUE(queued.send_message(2));
    // Without this wait the signal could arrive before the daemon has read the request, and
    // shutdown with a waiting client would go untested.
    ASSERT_TRUE(served.daemon.wait_for("Client FD " + std::to_string(queued.daemon_fd()) + " sent REQUEST"));

    ASSERT_EQ(::kill(served.daemon.pid(), GetParam()), 0);
    // The socket file and the log are examined only after the exit, when removal is over and the
    // last lines have been collected.
    EXPECT_EQ(served.daemon.wait_exit(), 0) << served.daemon.log();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(served.daemon.wait_for(" - Shutting down tessel daemon")) << served.daemon.log();
    EXPECT_TRUE(every_line_has_the_log_form(served.daemon));
    // Every connection was closed by the daemon.
    EXPECT_TRUE(idle.sees_end());
    EXPECT_TRUE(holder.sees_end());
    EXPECT_TRUE(queued.sees_end());
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonShutdown, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

TEST(DaemonShutdownRepeated, ASignalRightAfterStartIsNeverMissed) {
    // A signal that arrives between the loop's test and the wait for connections must still end
    // the daemon; repeated to give that window a chance.
    for (int round = 0; round < 5; ++round) {
        ServedDaemon served;
        ASSERT_EQ(::kill(served.daemon.pid(), SIGTERM), 0);
        // A missed signal shows up as an empty result once kPatience has run out, which does not
        // equal 0.
        EXPECT_EQ(served.daemon.wait_exit(), 0);
    }
}

}  // namespace
}  // namespace arbiter_test
