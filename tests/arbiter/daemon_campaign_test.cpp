// A seeded, randomised fault campaign against the real daemon: many clients reserve, request,
// hold, give back, vanish mid-turn, send garbage and half records and reconnect, while an
// observer checks the daemon's promises throughout.
//
// ARBITER_CAMPAIGN_SEED and ARBITER_CAMPAIGN_SECONDS (default 20) repeat or stretch a run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <regex>
#include <set>

#include "tests/arbiter/daemon_harness.h"

namespace arbiter_test {
namespace {

// The area the daemon is told to manage; it must agree with the text given to ServedDaemon in the
// test. Sixteen clients asking for up to 0x4000 each can want 0x40000, twice its size, so refusals
// do occur.
constexpr uint64_t kAreaStart = 0x10000, kAreaSize = 0x20000;
constexpr int kClients = 16;

// Unset and empty both give the fallback. Other text is read as decimal, and text that does not
// start with a number gives 0.
unsigned long environment_number(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoul(text, nullptr, 10) : fallback;
}

// Problems found by anyone; reported at the end with the seed.
class Findings {
public:
    void add(const std::string& problem) {
        const std::lock_guard lock(mutex_);
        // Only the first 20 texts are kept, so one repeated failure cannot flood the report, but
        // each one is counted: 25 problems give a count of 25 and 20 lines.
        if (problems_.size() < 20) problems_.push_back(problem);
        ++count_;
    }
    std::size_t count() const {
        const std::lock_guard lock(mutex_);
        return count_;
    }
    std::string text() const {
        const std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& p : problems_) all += p + "\n";
        return all;
    }

private:
    mutable std::mutex mutex_;  // guards problems_ and count_
    std::vector<std::string> problems_;
    std::size_t count_ = 0;
};

// The regions clients believe they own. A client drops its regions before it closes, so the
// daemon can only hand them out again after they left this table.
class LiveRegions {
public:
    explicit LiveRegions(Findings& findings) : findings_(findings) {}
    void add(int owner, uint64_t start, uint64_t size) {
        const std::lock_guard lock(mutex_);
        for (const auto& [other, region] : regions_)
            if (start < region.first + region.second && region.first < start + size)
                findings_.add("region " + std::to_string(start) + "+" + std::to_string(size) + " of client " +
                              std::to_string(owner) + " overlaps one of client " + std::to_string(other));
        regions_.emplace(owner, std::make_pair(start, size));
    }
    void drop(int owner) {
        const std::lock_guard lock(mutex_);
        regions_.erase(owner);
    }

private:
    Findings& findings_;
    std::mutex mutex_;  // guards regions_
    // A multimap, because a client may reserve again on the same connection; drop() then removes
    // all its regions at once.
    std::multimap<int, std::pair<uint64_t, uint64_t>> regions_;
};

// Follows the daemon's log and replays its request queue: grants must go to the head of the
// queue of live clients, one holder at a time. Requests are logged under the queue's lock and
// clean-ups likewise, so the log shows the queue's true history; only a grant's own line comes
// after its decision, which the replay allows for.
class QueueReplay {
public:
    explicit QueueReplay(Findings& findings) : findings_(findings) {}

    void take(const std::string& line) {
        static const std::regex event(
            R"(- (?:(New client connected), FD |Client FD ([0-9]+) (sent REQUEST|released device)$|(Cleaning up) client FD |(Granted) device access to client FD |(Error sending OK) to client FD |(Timeout) waiting for DONE from client FD )([0-9]*))");
        std::smatch m;
        if (!std::regex_search(line, m, event)) return;
        // The descriptor number stands before the event in the "Client FD" lines and after it in
        // the others, hence the two groups.
        const int fd = std::stoi(m[2].matched ? m[2].str() : m[8].str());
        if (m[1].matched) {
            live_.insert(fd);
        } else if (m[3] == "sent REQUEST") {
            // A request from a descriptor that is not live is not queued, as no later clean-up
            // would remove it.
            if (live_.count(fd)) queue_.push_back(fd);
        } else if (m[3] == "released device" || m[7].matched) {
            if (holder_ != fd)
                findings_.add("release of " + std::to_string(fd) + " while " + std::to_string(holder_) + " held");
            // Only a release or a timeout ends a turn here. A clean-up leaves holder_ alone, so a
            // holder that vanishes must also show up in one of those lines before the next grant.
            holder_ = -1;
        } else if (m[4].matched) {
            live_.erase(fd);
            // The daemon may have picked this client already while the line about the grant is
            // still to come. With the queue at 7, 9, a clean-up of 7 followed by "Error sending OK
            // to client FD 7" is in order; without this note it would be reported as out of turn.
            if (!queue_.empty() && queue_.front() == fd) popped_before_clean_up_ = fd;
            // Removes all waiting requests of this client, since the daemon's next connection may
            // get the same descriptor number.
            std::erase(queue_, fd);
        } else if (m[5].matched || m[6].matched) {
            if (holder_ != -1)
                findings_.add("grant to " + std::to_string(fd) + " while " + std::to_string(holder_) + " holds");
            if (!queue_.empty() && queue_.front() == fd)
                queue_.pop_front();
            else if (popped_before_clean_up_ != fd)
                findings_.add("grant to " + std::to_string(fd) + " out of arrival order: " + line);
            // The allowance covers one grant line only; whichever grant comes next uses it up.
            popped_before_clean_up_ = -1;
            // A grant that could not be sent counts as a grant but leaves nobody holding the
            // device.
            if (m[5].matched) holder_ = fd;
            ++grants_;
        }
    }
    std::size_t grants() const { return grants_; }

private:
    Findings& findings_;
    std::set<int> live_;
    std::deque<int> queue_;
    // -1 stands for nobody, here and in popped_before_clean_up_.
    int holder_ = -1;
    int popped_before_clean_up_ = -1;
    std::size_t grants_ = 0;
};

// Shared by all client threads, hence atomic. `vanished` counts only clients that left while
// holding the device, `garbage` both invalid kinds and half records, and `reconnects` each
// deliberate departure.
struct Tally {
    std::atomic<std::size_t> grants{0}, refusals{0}, vanished{0}, garbage{0}, reconnects{0};
};

// One client thread: connects, does up to twelve random actions, leaves and starts over. The end
// time is checked only between connections, so the last one runs to its finish. The generator is
// taken by value, which gives each thread its own sequence without locking.
void run_client(int id, const std::string& path, std::mt19937_64 random, std::chrono::steady_clock::time_point end,
                std::atomic<int>& holders, LiveRegions& regions, Findings& findings, Tally& tally) {
    const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
    const auto between = [&](uint64_t low, uint64_t high) {
        return std::uniform_int_distribution<uint64_t>(low, high)(random);
    };
    const auto name = [&] { return "client " + std::to_string(id); };

    while (std::chrono::steady_clock::now() < end) {
        RawClient client(path);
        if (!client.connected()) {
            findings.add(name() + " could not connect");
            return;
        }
        const auto reserve = [&] {
            // The pre-runtime part may exceed the whole size by up to 0x100, so that this case is
            // tried too.
            const uint64_t size = between(1, 0x4000), pre = between(0, size + 0x100);
            const auto answer = client.reserve(size, pre);
            if (!answer) return findings.add(name() + ": no answer to STARTADDRESS");
            if (!answer->ok) {
                if (*answer != WireResponse{0, 0, 0}) findings.add(name() + ": refusal is not all zero");
                ++tally.refusals;
                return;
            }
            const uint64_t start = answer->runtime_address;
            // A pre-runtime part that fits is placed at the end of the region; zero or too large a
            // one gives the region's end. For start 0x10000 and size 0x1000, a part of 0x200 gives
            // 0x10e00, while 0 or 0x1001 gives 0x11000.
            const uint64_t expected_pre = pre != 0 && pre <= size ? start + size - pre : start + size;
            if (start < kAreaStart || start + size > kAreaStart + kAreaSize ||
                answer->preruntime_address != expected_pre)
                findings.add(name() + ": bad region answer");
            regions.add(id, start, size);
        };
        const auto leave = [&] {
            // The order matters: once the connection closes, the daemon may give the region to
            // another client, whose add() would then report an overlap with this stale entry.
            regions.drop(id);
            client.close();
            ++tally.reconnects;
        };
        if (chance(90)) reserve();
        for (int action = 0, actions = static_cast<int>(between(1, 12)); action < actions && client.connected();
             ++action) {
            const int pick = static_cast<int>(between(0, 99));
            if (pick < 55) {  // a turn
                if (!client.send_message(REQUEST)) return findings.add(name() + ": REQUEST send failed");
                const auto grant = client.read_response();
                // A missing answer is an empty optional, which never equals a response, so running
                // out of patience fails here as well.
                if (grant != WireResponse{0, 0, 1}) return findings.add(name() + ": no grant");
                ++tally.grants;
                // fetch_add returns the value before the addition, so anything but 0 means that
                // another client is still within its turn.
                if (holders.fetch_add(1) != 0) findings.add(name() + " granted while another client holds");
                std::this_thread::sleep_for(std::chrono::microseconds(between(0, 3000)));
                // Lowered before DONE is sent or the connection closed. Either lets the daemon
                // grant the next turn at once, and that client would otherwise still see this one
                // counted.
                holders.fetch_sub(1);
                if (chance(12)) {  // vanishes mid-turn without DONE
                    ++tally.vanished;
                    leave();
                } else if (!client.send_message(DONE)) {
                    return findings.add(name() + ": DONE send failed");
                }
            } else if (pick < 65) {  // garbage: an invalid kind
                ++tally.garbage;
                // The kind is either 0 or at least 4. The client stays connected afterwards, so a
                // later turn on this connection checks that the daemon still serves it.
                client.send_message(chance(50) ? 0 : between(4, ~0ULL), between(0, 1000), between(0, 1000));
            } else if (pick < 72) {  // DONE without holding the turn
                client.send_message(DONE);
            } else if (pick < 78) {  // a second reservation
                reserve();
            } else if (pick < 84) {  // half a record, then gone
                ++tally.garbage;
                const auto record = encode_message(REQUEST, 0, 0);
                // A record is 24 bytes, so 1 to 23 of them never make a whole one.
                client.send_bytes({record.begin(), record.begin() + static_cast<long>(between(1, 23))});
                leave();
            } else if (pick < 90) {  // queued, then gone before (or right after) its turn
                client.send_message(REQUEST);
                leave();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(between(100, 3000)));
            }
        }
        // Leaves explicitly, since the destructor would close the connection without dropping the
        // regions first.
        if (client.connected()) leave();
    }
}

TEST(DaemonCampaign, ManyMisbehavingClientsNeverBreakTheDaemonsPromises) {
    const unsigned long seed = environment_number("ARBITER_CAMPAIGN_SEED", 20240607);
    const auto seconds = std::chrono::seconds(environment_number("ARBITER_CAMPAIGN_SECONDS", 20));
    SCOPED_TRACE("ARBITER_CAMPAIGN_SEED=" + std::to_string(seed));
    ServedDaemon served("10000,20000");
    // Taken before the first client connects; the check for leaked descriptors compares with this
    // number.
    const std::size_t descriptors_at_start = served.daemon.descriptor_count();

    Findings findings;
    LiveRegions regions(findings);
    QueueReplay replay(findings);
    Tally tally;
    std::atomic<int> holders{0};
    std::atomic<bool> clients_done{false};
    std::size_t replayed = 0;
    // Hands each log line to the replay once and in order. `replayed` needs no lock: the observer
    // alone uses it until it is joined, and the main thread only after that.
    const auto follow_log = [&] {
        for (const auto& line : served.daemon.lines_since(replayed)) {
            replay.take(line);
            ++replayed;
        }
    };
    std::thread observer([&] {
        while (!clients_done) {
            if (!served.daemon.running()) return findings.add("the daemon ended");
            follow_log();
            std::this_thread::sleep_for(20ms);
        }
    });

    const auto end = std::chrono::steady_clock::now() + seconds;
    std::vector<std::thread> clients;
    // Neighbouring seeds do not share generators: seed 7 uses 7000 to 7015 and seed 8 starts at
    // 8000. A seed repeats the clients' random choices, but not how the threads interleave.
    for (int id = 0; id < kClients; ++id)
        clients.emplace_back(run_client, id, served.socket_path(), std::mt19937_64(seed * 1000 + id), end,
                             std::ref(holders), std::ref(regions), std::ref(findings), std::ref(tally));
    for (auto& client : clients) client.join();
    // Set only after all clients have finished, so the daemon is watched for as long as they run.
    clients_done = true;
    observer.join();

    ASSERT_TRUE(served.daemon.running()) << findings.text();
    // Every client has gone: the daemon's descriptors come back to where they started ...
    const auto patience_end = std::chrono::steady_clock::now() + kPatience;
    // The daemon notices closed connections in its own time, so the count is polled rather than
    // read once.
    while (served.daemon.descriptor_count() != descriptors_at_start && std::chrono::steady_clock::now() < patience_end)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(served.daemon.descriptor_count(), descriptors_at_start);
    // ... and the whole area is free again.
    RawClient last(served.socket_path());
    // One reservation of the full size can succeed only if no region is still taken. With no
    // pre-runtime part, the second address is the area's end, 0x30000.
    EXPECT_EQ(last.reserve(kAreaSize, 0), (WireResponse{kAreaStart, kAreaStart + kAreaSize, 1}));
    // The observer may have stopped before it read the last lines, so the replay catches up here.
    follow_log();

    EXPECT_EQ(findings.count(), 0u) << findings.text();
    EXPECT_EQ(served.daemon.count("Timeout waiting for DONE"), 0u);
    // These lower bounds make sure that the run did exercise turns, vanishing holders and
    // refusals, and did not pass by doing nothing.
    EXPECT_GT(tally.grants, 100u);
    EXPECT_GT(tally.vanished, 0u);
    EXPECT_GT(tally.refusals, 0u);
    // Both sides count grants from the same log, so a difference means that the replay did not
    // recognise some of the lines.
    EXPECT_EQ(replay.grants(), served.daemon.count("Granted device access") + served.daemon.count("Error sending OK"));
    std::printf("seed %lu: %zu grants, %zu refusals, %zu vanished holders, %zu garbage records, %zu reconnects\n", seed,
                tally.grants.load(), tally.refusals.load(), tally.vanished.load(), tally.garbage.load(),
                tally.reconnects.load());
}

}  // namespace
}  // namespace arbiter_test
