// Turns on the accelerator as the real daemon grants them over the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <set>

#include "tests/arbiter/daemon_harness.h"

namespace arbiter_test {
namespace {

const WireResponse GRANT{0, 0, 1};
// How long a client listens to make sure that nothing comes. Only a lower bound on silence.
constexpr auto kQuiet = 300ms;

std::string client_fd(const RawClient& client) {
    return "Client FD " + std::to_string(client.daemon_fd());
}

class DaemonTurns : public ::testing::Test {
protected:
    std::unique_ptr<RawClient> connect() {
        auto client = std::make_unique<RawClient>(served.socket_path(), &served.daemon);
        EXPECT_TRUE(client->connected());
        EXPECT_NE(client->daemon_fd(), -1);
        return client;
    }
    // Sends REQUEST and waits until the daemon has queued it, so that arrival order is known.
    void request(RawClient& client) {
        const std::string line = client_fd(client) + " sent REQUEST";
        const std::size_t before = served.daemon.count(line);
        ASSERT_TRUE(client.send_message(REQUEST));
        ASSERT_TRUE(served.daemon.wait_for(line, before + 1));
    }
    ServedDaemon served;
};

TEST_F(DaemonTurns, GrantsGoOutInArrivalOrderOneAtATime) {
    auto a = connect(), b = connect(), c = connect();
    request(*b);
    request(*a);
    request(*c);
    EXPECT_EQ(b->read_response(), GRANT);
    EXPECT_FALSE(a->read_response(kQuiet));
    ASSERT_TRUE(b->send_message(DONE));
    EXPECT_EQ(a->read_response(), GRANT);
    EXPECT_FALSE(c->read_response(kQuiet));
    ASSERT_TRUE(a->send_message(DONE));
    EXPECT_EQ(c->read_response(), GRANT);
    ASSERT_TRUE(c->send_message(DONE));
    // The same client may come again.
    request(*b);
    EXPECT_EQ(b->read_response(), GRANT);
}

TEST_F(DaemonTurns, ASilentHolderIsDisconnectedAfterFiveSecondsAndTheNextIsGranted) {
    auto a = connect(), b = connect();
    request(*a);
    ASSERT_EQ(a->read_response(), GRANT);
    request(*b);
    EXPECT_EQ(b->read_response(), GRANT);
    EXPECT_TRUE(served.daemon.wait_for("Timeout waiting for DONE from client FD " + std::to_string(a->daemon_fd())));
    EXPECT_TRUE(a->sees_end());
    // Cleaned up as any leaving client, and only once although its handler saw the end as well.
    const std::string clean_up = "Cleaning up client FD " + std::to_string(a->daemon_fd());
    EXPECT_TRUE(served.daemon.wait_for(clean_up));
    ASSERT_TRUE(b->send_message(DONE));
    request(*b);
    EXPECT_EQ(b->read_response(), GRANT);
    EXPECT_EQ(served.daemon.count(clean_up), 1u) << served.daemon.log();
}

TEST_F(DaemonTurns, AHolderThatLeavesPassesTheTurnAtOnce) {
    auto a = connect(), b = connect();
    request(*a);
    ASSERT_EQ(a->read_response(), GRANT);
    request(*b);
    a->close();
    // Well inside the 5 s a silent holder would be allowed.
    EXPECT_EQ(b->read_response(3s), GRANT);
    EXPECT_EQ(served.daemon.count("Timeout waiting for DONE"), 0u) << served.daemon.log();
}

TEST_F(DaemonTurns, AQueuedClientThatLeavesIsNeverGranted) {
    auto a = connect(), b = connect(), c = connect();
    request(*a);
    ASSERT_EQ(a->read_response(), GRANT);
    request(*b);
    request(*b);
    request(*c);
    const std::string gone = std::to_string(b->daemon_fd());
    b->close();
    ASSERT_TRUE(served.daemon.wait_for("Cleaning up client FD " + gone));
    ASSERT_TRUE(a->send_message(DONE));
    EXPECT_EQ(c->read_response(), GRANT);
    EXPECT_EQ(served.daemon.count("Granted device access to client FD " + gone), 0u) << served.daemon.log();
}

// How the turn becomes free at the moment several clients ask for it.
enum class TurnBecomesFree { kAlreadyFree, kHolderSendsDone, kHolderLeaves };

struct RaceCase {
    const char* name;
    TurnBecomesFree freed;
    bool one_leaves_after_asking;  // one more client sends REQUEST and closes at once
};

// The descriptors of `clients` in the order of the lines that end in "<prefix><fd><suffix>".
std::vector<int> fds_logged(const std::vector<std::string>& lines, const std::string& prefix, const std::string& suffix,
                            const std::set<int>& clients) {
    std::vector<int> fds;
    for (const auto& line : lines) {
        const auto at = line.find(prefix);
        if (at == std::string::npos || !line.ends_with(suffix)) continue;
        const std::string number = line.substr(at + prefix.size(), line.size() - suffix.size() - at - prefix.size());
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
        if (clients.count(std::stoi(number))) fds.push_back(std::stoi(number));
    }
    return fds;
}

// A grant made on the requester's own thread races the arrival of other requests, the holder's
// DONE or departure, and a requester that dies: whatever wins, one client holds the turn at a
// time, nobody is forgotten, and the turns follow the order in which the requests were queued.
TEST_F(DaemonTurns, RequestsRacingTheEndOfATurnAreGrantedOneAtATimeInQueueOrder) {
    const RaceCase cases[] = {
        {"free", TurnBecomesFree::kAlreadyFree, false},
        {"free, one asker dies", TurnBecomesFree::kAlreadyFree, true},
        {"holder sends DONE", TurnBecomesFree::kHolderSendsDone, false},
        {"holder sends DONE, one asker dies", TurnBecomesFree::kHolderSendsDone, true},
        {"holder leaves, one asker dies", TurnBecomesFree::kHolderLeaves, true},
    };
    constexpr int kRounds = 8, kAskers = 4;
    for (const auto& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            std::unique_ptr<RawClient> holder;
            if (c.freed != TurnBecomesFree::kAlreadyFree) {
                holder = connect();
                request(*holder);
                ASSERT_EQ(holder->read_response(), GRANT);
            }
            std::vector<std::unique_ptr<RawClient>> askers;
            std::set<int> asker_fds;
            std::map<std::string, std::size_t> releases;  // each asker's release line, and its count so far
            for (int i = 0; i < kAskers; ++i) {
                askers.push_back(connect());
                asker_fds.insert(askers.back()->daemon_fd());
                const std::string released = client_fd(*askers.back()) + " released device";
                releases[released] = served.daemon.count(released);
            }
            auto leaver = c.one_leaves_after_asking ? connect() : nullptr;
            const std::size_t first_line = served.daemon.lines().size();

            std::atomic<int> holding{0};
            std::latch start(kAskers + 2);
            std::vector<std::thread> threads;
            for (auto& asker : askers)
                threads.emplace_back([&, &client = *asker] {
                    start.arrive_and_wait();
                    ASSERT_TRUE(client.send_message(REQUEST));
                    ASSERT_EQ(client.read_response(), GRANT);
                    EXPECT_EQ(holding.fetch_add(1), 0) << "granted while another client holds";
                    std::this_thread::sleep_for(1ms);
                    holding.fetch_sub(1);
                    EXPECT_TRUE(client.send_message(DONE));
                });
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (!leaver) return;
                EXPECT_TRUE(leaver->send_message(REQUEST));
                leaver->close();
            });
            start.arrive_and_wait();
            if (c.freed == TurnBecomesFree::kHolderSendsDone) {
                EXPECT_TRUE(holder->send_message(DONE));
            } else if (c.freed == TurnBecomesFree::kHolderLeaves) {
                holder->close();
            }
            for (auto& thread : threads) thread.join();
            // The log follows the wire: each asker's turn is fully logged once its release is.
            for (const auto& [released, before] : releases) ASSERT_TRUE(served.daemon.wait_for(released, before + 1));

            const auto lines = served.daemon.lines_since(first_line);
            const auto queued = fds_logged(lines, "Client FD ", " sent REQUEST", asker_fds);
            const auto granted = fds_logged(lines, "Granted device access to client FD ", "", asker_fds);
            EXPECT_EQ(granted.size(), static_cast<std::size_t>(kAskers));
            EXPECT_EQ(granted, queued) << served.daemon.log();
        }
    }
    EXPECT_EQ(served.daemon.count("Timeout waiting for DONE"), 0u) << served.daemon.log();
}

TEST_F(DaemonTurns, DoneFromANonHolderIsAWarningAndChangesNothing) {
    auto a = connect(), b = connect();
    request(*a);
    ASSERT_EQ(a->read_response(), GRANT);
    request(*b);
    ASSERT_TRUE(b->send_message(DONE));
    EXPECT_TRUE(served.daemon.wait_for("Warning: " + client_fd(*b) + " sent DONE but was not the current candidate"));
    EXPECT_FALSE(b->read_response(kQuiet));
    ASSERT_TRUE(a->send_message(DONE));
    EXPECT_EQ(b->read_response(), GRANT);
}

TEST_F(DaemonTurns, AnInvalidTypeIsLoggedWithTypeAndSizeAndAnsweredWithNothing) {
    auto a = connect();
    struct Invalid {
        uint64_t type, size;
        std::string logged;
    };
    const Invalid cases[] = {{0, 7, "07"}, {4, 12, "412"}, {0x8000000000000002ULL, 0, "92233720368547758100"}};
    for (const auto& c : cases) {
        ASSERT_TRUE(a->send_message(c.type, c.size));
        EXPECT_TRUE(served.daemon.wait_for(client_fd(*a) + " sent invalid message: " + c.logged))
            << served.daemon.log();
    }
    EXPECT_FALSE(a->read_response(kQuiet));
    // The connection stays open and usable.
    request(*a);
    EXPECT_EQ(a->read_response(), GRANT);
}

TEST_F(DaemonTurns, AHalfRecordFollowedByACloseEndsOnlyThatClient) {
    auto a = connect(), b = connect();
    request(*b);
    ASSERT_EQ(b->read_response(), GRANT);
    const auto half = encode_message(REQUEST, 0, 0);
    ASSERT_TRUE(a->send_bytes({half.begin(), half.begin() + 10}));
    const std::string gone = std::to_string(a->daemon_fd());
    a->close();
    ASSERT_TRUE(served.daemon.wait_for("Cleaning up client FD " + gone));
    EXPECT_EQ(served.daemon.count(client_fd(*a) + " sent REQUEST"), 0u);
    ASSERT_TRUE(b->send_message(DONE));
    request(*b);
    EXPECT_EQ(b->read_response(), GRANT);
}

TEST_F(DaemonTurns, AGrantToAClientThatStoppedReadingFailsWithoutEndingTheDaemon) {
    auto a = connect(), b = connect(), c = connect();
    request(*a);
    ASSERT_EQ(a->read_response(), GRANT);
    b->shutdown_reading();  // sends to b now fail with EPIPE (SIGPIPE unless suppressed)
    request(*b);
    request(*c);
    ASSERT_TRUE(a->send_message(DONE));
    EXPECT_EQ(c->read_response(), GRANT);
    EXPECT_TRUE(
        served.daemon.wait_for("Error sending OK to client FD " + std::to_string(b->daemon_fd()) + ": Broken pipe"))
        << served.daemon.log();
    EXPECT_TRUE(served.daemon.running());
}

TEST_F(DaemonTurns, ARegionAnswerToAClientThatStoppedReadingFailsWithoutEndingTheDaemon) {
    auto a = connect();
    a->shutdown_reading();
    ASSERT_TRUE(a->send_message(1, 0x1000, 0));
    EXPECT_TRUE(served.daemon.wait_for("Error sending response to client FD " + std::to_string(a->daemon_fd()) +
                                       ": Broken pipe"))
        << served.daemon.log();
    EXPECT_TRUE(served.daemon.wait_for("Reserved memory recalculated: address=0x180000000"));
    EXPECT_TRUE(served.daemon.running());
    auto b = connect();
    EXPECT_EQ(b->reserve(0x1000, 0), (WireResponse{0x180000000ULL, 0x180001000ULL, 1}));
}

}  // namespace
}  // namespace arbiter_test
