// Hostile and broken local clients against the real daemon: whatever they send, each holds at
// most one place in the queue and one region, none can exhaust the daemon's threads, descriptors
// or log, and well-behaved clients are served as before.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tessel_daemon/tessel.h"
#include "tests/arbiter/daemon_harness.h"

namespace arbiter_test {
namespace {

const WireResponse GRANT{0, 0, 1}, REFUSAL{0, 0, 0};
// How long a client listens to make sure that nothing comes. Only a lower bound on silence.
constexpr auto kQuiet = 300ms;
constexpr uint64_t kAreaStart = 0x10000, kAreaSize = 0x8000;
// Records a flooding client repeats.
constexpr int kFlood = 200;

std::string client_fd(const RawClient& client) {
    return "Client FD " + std::to_string(client.daemon_fd());
}

// One daemon and the clients a scenario opens on it.
struct Scene {
    Scene() {
        // The daemon's threads without clients, whatever the build adds to its own: one fewer
        // than while it serves one client.
        auto probe = connect();
        request(*probe);
        EXPECT_EQ(probe->read_response(), GRANT);
        idle_threads = served.daemon.thread_count() - 1;
        probe.reset();
        EXPECT_TRUE(runs_idle_threads_only());
    }
    std::unique_ptr<RawClient> connect() {
        auto client = std::make_unique<RawClient>(served.socket_path(), &served.daemon);
        EXPECT_TRUE(client->connected());
        EXPECT_NE(client->daemon_fd(), -1);
        return client;
    }
    // Sends REQUEST and waits until the daemon has taken it, so that arrival order is known.
    void request(RawClient& client) {
        const std::string line = client_fd(client) + " sent REQUEST";
        const std::size_t before = served.daemon.count(line);
        ASSERT_TRUE(client.send_message(REQUEST));
        ASSERT_TRUE(served.daemon.wait_for(line, before + 1));
    }
    // Waits until every handler thread has ended; true when they do within kPatience.
    bool runs_idle_threads_only() const {
        const auto patience_end = std::chrono::steady_clock::now() + kPatience;
        while (served.daemon.thread_count() != idle_threads) {
            if (std::chrono::steady_clock::now() >= patience_end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    ServedDaemon served{"10000,8000"};
    std::size_t idle_threads = 0;
};

// A client floods REQUESTs while another holds the turn and others wait: it holds one place in
// the queue, gets one turn, and the others are served in their order around it.
void flood_requests(Scene& scene) {
    auto holder = scene.connect(), early = scene.connect(), flooder = scene.connect(), late = scene.connect();
    scene.request(*holder);
    ASSERT_EQ(holder->read_response(), GRANT);
    scene.request(*early);
    scene.request(*flooder);
    for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(flooder->send_message(REQUEST));
    ASSERT_TRUE(scene.served.daemon.wait_for("Warning: " + client_fd(*flooder) +
                                             " sent REQUEST while waiting for the device; not queued again"));
    scene.request(*late);

    ASSERT_TRUE(holder->send_message(DONE));
    EXPECT_EQ(early->read_response(), GRANT);
    EXPECT_FALSE(flooder->read_response(kQuiet));
    ASSERT_TRUE(early->send_message(DONE));
    EXPECT_EQ(flooder->read_response(), GRANT);
    // Flooding while it holds the turn does not queue it again either.
    for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(flooder->send_message(REQUEST));
    ASSERT_TRUE(flooder->send_message(DONE));
    EXPECT_EQ(late->read_response(), GRANT);
    ASSERT_TRUE(late->send_message(DONE));
    EXPECT_FALSE(flooder->read_response(kQuiet)) << "granted more than once";
    EXPECT_EQ(scene.served.daemon.count("Warning: " + client_fd(*flooder) +
                                        " sent REQUEST while holding the device; not queued again"),
              1u);
    EXPECT_EQ(scene.served.daemon.count("Granted device access to client FD " + std::to_string(flooder->daemon_fd())),
              1u);
}

// A client asks for a second region, again and again: refused, and its first region stays its
// own until it leaves.
void repeat_start_address(Scene& scene) {
    auto greedy = scene.connect(), other = scene.connect();
    ASSERT_EQ(greedy->reserve(0x2000, 0x100), (WireResponse{kAreaStart, kAreaStart + 0x1f00, 1}));
    for (int i = 0; i < kFlood; ++i) ASSERT_EQ(greedy->reserve(0x1000, 0), REFUSAL);
    // Nothing more was reserved: the rest of the area goes to the other client whole.
    EXPECT_EQ(other->reserve(kAreaSize - 0x2000, 0), (WireResponse{kAreaStart + 0x2000, kAreaStart + kAreaSize, 1}));
    // The refusals leave the connection usable for turns.
    scene.request(*greedy);
    EXPECT_EQ(greedy->read_response(), GRANT);
    ASSERT_TRUE(greedy->send_message(DONE));
    EXPECT_EQ(
        scene.served.daemon.count("Warning: " + client_fd(*greedy) + " sent STARTADDRESS while it holds a region"), 1u);
    // Its first region comes back when it leaves, and only then.
    auto third = scene.connect();
    EXPECT_EQ(third->reserve(0x2000, 0), REFUSAL);
    greedy.reset();
    ASSERT_TRUE(scene.served.daemon.wait_for("Reserved memory recalculated: address=0x00018000"));
    EXPECT_EQ(third->reserve(0x2000, 0), (WireResponse{kAreaStart, kAreaStart + 0x2000, 1}));
}

// A client asks for empty regions: refused, nothing reserved, and it may still ask for a real one.
void empty_regions(Scene& scene) {
    auto client = scene.connect();
    for (int i = 0; i < kFlood; ++i) ASSERT_EQ(client->reserve(0, i % 2 ? 0x100 : 0), REFUSAL);
    EXPECT_EQ(scene.served.daemon.count("Warning: " + client_fd(*client) + " requested an empty region"), 1u);
    EXPECT_EQ(client->reserve(0x1000, 0), (WireResponse{kAreaStart, kAreaStart + 0x1000, 1}));
}

// Hundreds of idle connections: those beyond the limit are closed at once, the daemon's threads
// and descriptors stay bounded, and it serves new clients again once the idle ones have gone.
void idle_connections(Scene& scene) {
    constexpr std::size_t kIdle = 300;
    static_assert(kIdle > tessel::kMaxClients);
    DaemonProcess& daemon = scene.served.daemon;
    const std::size_t descriptors_at_start = daemon.descriptor_count();
    const std::size_t connected_before = daemon.count("New client connected");
    const std::size_t left_before = daemon.count("Reserved memory recalculated");
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<RawClient>(scene.served.socket_path()));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // Accepted in the order they came: the first ones are served, the rest closed at once.
    for (std::size_t i = tessel::kMaxClients; i < kIdle; ++i) ASSERT_TRUE(idle[i]->sees_end()) << i;
    ASSERT_TRUE(daemon.wait_for("New client connected", connected_before + tessel::kMaxClients));
    for (std::size_t i = 0; i < tessel::kMaxClients; ++i) EXPECT_FALSE(idle[i]->sees_end(0ms)) << i;
    EXPECT_EQ(daemon.count("New client connected"), connected_before + tessel::kMaxClients);
    EXPECT_LE(daemon.thread_count(), scene.idle_threads + tessel::kMaxClients);
    EXPECT_LE(daemon.descriptor_count(), descriptors_at_start + tessel::kMaxClients);
    EXPECT_EQ(daemon.count("Too many clients (" + std::to_string(tessel::kMaxClients) + " connected)"), 1u)
        << daemon.log();

    idle.clear();
    ASSERT_TRUE(daemon.wait_for("Reserved memory recalculated", left_before + tessel::kMaxClients));
    auto next = scene.connect();
    EXPECT_EQ(next->reserve(0x1000, 0), (WireResponse{kAreaStart, kAreaStart + 0x1000, 1}));
    EXPECT_EQ(daemon.count("Serving new clients again; " + std::to_string(kIdle - tessel::kMaxClients) +
                           " connections were closed at the limit"),
              1u)
        << daemon.log();
}

struct HostileCase {
    const char* name;
    void (*run)(Scene&);
    // The most lines the daemon may log for the case: a bound that does not grow with the number
    // of records or connections a client floods it with.
    std::size_t most_log_lines;
};

const HostileCase kHostileCases[] = {
    {"FloodedRequests", flood_requests, 60},
    {"RepeatedStartAddress", repeat_start_address, 40},
    {"EmptyRegions", empty_regions, 30},
    // Four lines for each served connection (connected, handled, cleaned up, memory recalculated).
    {"HundredsOfIdleConnections", idle_connections, 4 * tessel::kMaxClients + 20},
};

void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

class DaemonHostileClients : public ::testing::TestWithParam<HostileCase> {};

TEST_P(DaemonHostileClients, AreContainedAndWellBehavedClientsAreServedAfterThem) {
    Scene scene;
    ASSERT_FALSE(HasFailure());
    const std::size_t descriptors_at_start = scene.served.daemon.descriptor_count();
    const std::size_t lines_at_start = scene.served.daemon.lines().size();
    GetParam().run(scene);
    if (HasFatalFailure()) return;

    // Once its clients have gone, the daemon holds nothing of theirs ...
    EXPECT_TRUE(scene.runs_idle_threads_only()) << scene.served.daemon.thread_count();
    EXPECT_EQ(scene.served.daemon.descriptor_count(), descriptors_at_start);
    EXPECT_LE(scene.served.daemon.lines().size() - lines_at_start, GetParam().most_log_lines)
        << scene.served.daemon.log();
    // ... and a well-behaved client gets the whole area and its turns.
    auto good = scene.connect();
    EXPECT_EQ(good->reserve(kAreaSize, 0), (WireResponse{kAreaStart, kAreaStart + kAreaSize, 1}));
    for (int turn = 0; turn < 2; ++turn) {
        scene.request(*good);
        EXPECT_EQ(good->read_response(), GRANT);
        ASSERT_TRUE(good->send_message(DONE));
    }
    EXPECT_TRUE(scene.served.daemon.running());
}

INSTANTIATE_TEST_SUITE_P(Cases, DaemonHostileClients, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With its descriptors used up the daemon cannot accept the connection that waits: it must wait
// for descriptors to come back rather than spin on the listener, which stays readable.
TEST(DaemonDescriptorLimit, WaitsWithoutSpinningLogsOnceAndAcceptsAgainWhenClientsLeave) {
    ServedDaemon served;
    const auto path = served.socket_path();
    rlimit limit{};
    ASSERT_EQ(::prlimit(served.daemon.pid(), RLIMIT_NOFILE, nullptr, &limit), 0) << std::strerror(errno);
    // Room for two clients: new descriptors take the lowest free numbers, and the limit is on the
    // number, so it goes right above the second free one.
    const auto open = served.daemon.descriptors();
    rlim_t room = 2, number = 0;
    for (; room > 0; ++number)
        if (!std::binary_search(open.begin(), open.end(), static_cast<int>(number))) --room;
    limit.rlim_cur = number;
    ASSERT_EQ(::prlimit(served.daemon.pid(), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
    auto first = std::make_unique<RawClient>(path, &served.daemon);
    auto second = std::make_unique<RawClient>(path, &served.daemon);
    ASSERT_NE(second->daemon_fd(), -1) << served.daemon.log();
    RawClient waiting(path);
    ASSERT_TRUE(waiting.connected());
    const std::string failing = "Error accepting connection: " + system_text(EMFILE);
    ASSERT_TRUE(served.daemon.wait_for(failing)) << served.daemon.log();

    const auto used_before = served.daemon.cpu_time();
    std::this_thread::sleep_for(2s);
    const auto used = served.daemon.cpu_time() - used_before;
    // A behaviour bound, not a speed: a spinning loop uses the whole core.
    EXPECT_LT(used, 400ms) << "the daemon used " << used.count() << " ms of processor time in 2 s";
    EXPECT_EQ(served.daemon.count("Error accepting connection"), 1u) << served.daemon.log();

    first.reset();
    second.reset();
    ASSERT_TRUE(served.daemon.wait_for("Accepting connections again")) << served.daemon.log();
    EXPECT_EQ(waiting.reserve(0x1000, 0)->ok, 1);
    ASSERT_TRUE(waiting.send_message(REQUEST));
    EXPECT_EQ(waiting.read_response(), GRANT);
    ASSERT_TRUE(waiting.send_message(DONE));
    EXPECT_EQ(served.daemon.count("Error accepting connection"), 1u) << served.daemon.log();
    EXPECT_EQ(served.daemon.count("Accepting connections again"), 1u);
}

}  // namespace
}  // namespace arbiter_test
