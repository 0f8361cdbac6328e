// The event store on a real directory: what a killed writer leaves, retention by size and age,
// an unwritable directory, the queries, and the snapshot files.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "events/event_store.h"
#include "events/sqlite_db.h"

namespace {

namespace fs = std::filesystem;

constexpr double kNow = 1765000000.0;  // the injected wall clock
constexpr double kDay = 86400;

// Declare it before the store in a test: locals are destroyed in reverse order, so the store is
// gone before its directory is deleted. Removal takes an error_code, so a failed cleanup does not
// throw out of the destructor.
struct TempDir {
    fs::path path;
    TempDir() {
        // A writable array, not a pointer to a literal, because mkdtemp overwrites the six X
        // characters in place.
        char pattern[] = "/tmp/visicam-events-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The area matches the box corners: (110 - 10) * (220 - 20) = 20000. An empty end makes an open
// event, and frame_time then falls back to the start.
events::EventRecord record(const std::string& id, const std::string& label, double start, std::optional<double> end) {
    events::EventRecord r;
    r.id = id;
    r.camera = "cam0";
    r.label = label;
    r.score = r.top_score = 0.8;
    r.start_time = start;
    r.end_time = end;
    r.box = {10, 20, 110, 220};
    r.area = 20000;
    r.frame_time = end.value_or(start);
    return r;
}

// Sends the two changes of a whole event: a start whose record has no end, then an end that
// carries the open record as its before state. One call therefore counts as two changes wherever
// changes are counted.
void add_ended(events::EventStore& store, const events::EventRecord& ended) {
    events::EventRecord open = ended;
    open.end_time.reset();
    store.record({events::ChangeType::started, open, open});
    store.record({events::ChangeType::ended, open, ended});
}

// A frame that compresses badly, so snapshots have a known large size.
cv::Mat noisy_frame(unsigned seed) {
    cv::Mat frame(480, 640, CV_8UC3);
    cv::RNG random(seed);
    // The seed fixes the noise, so the same seed gives the same picture in each run.
    random.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

// SQLITE_OPEN_CREATE is left out, so a missing database is not replaced by a new empty one that
// would pass the check. Read-write access lets SQLite finish any recovery the killed writer left
// behind.
std::string integrity(const fs::path& db) {
    events::Database d(db.string(), SQLITE_OPEN_READWRITE);
    return d.text("PRAGMA integrity_check");
}

struct KillCase {
    std::string name;
    int ended_before_kill;  // reported ends to wait for before the kill
};

class KilledWriter : public ::testing::TestWithParam<KillCase> {};

// Runs the writer as a child with its output on a pipe, kills it after the wanted number of
// reports, then opens the same directory with a store of its own. The promise under test goes one
// way: a reported end must be found again, while an event that was stored but not yet reported is
// no failure.
TEST_P(KilledWriter, LeavesAnIntactDatabaseWithEveryReportedEnd) {
    TempDir dir;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string program = std::string(VISICAM_BIN_DIR) + "/event_store_writer";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(program.c_str(), program.c_str(), dir.path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's copy of the write end is closed by now. If it stayed open, the loop after the
    // kill would wait for more input instead of reaching end of file.
    FILE* lines = ::fdopen(out[0], "r");
    std::set<std::string> reported;
    char line[256];
    // The count is tested before fgets, so no further line is awaited once there are enough. If
    // the writer exits early, fgets returns null and the assertions further down report it.
    while (static_cast<int>(reported.size()) < GetParam().ended_before_kill && std::fgets(line, sizeof line, lines)) {
        std::string text(line);
        // Cuts off the six characters of "ended " and the newline: "ended e1\n" has 9 characters,
        // so substr(6, 2) gives "e1". Being a set, it counts a repeated id once.
        if (text.rfind("ended ", 0) == 0) reported.insert(text.substr(6, text.size() - 7));
    }
    ::kill(child, SIGKILL);
    // Lines written before the kill landed count too: they were reported.
    while (std::fgets(line, sizeof line, lines)) {
        std::string text(line);
        if (text.rfind("ended ", 0) == 0) reported.insert(text.substr(6, text.size() - 7));
    }
    std::fclose(lines);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Also catches a failed exec: the child then exits with 127 and was not ended by a signal.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself, status " << status;
    ASSERT_GE(static_cast<int>(reported.size()), GetParam().ended_before_kill);

    // Checked before the store opens the database, so the store's own start-up work cannot
    // influence the answer.
    EXPECT_EQ(integrity(dir.path / "events.db"), "ok");
    // The writer takes its start times from the system clock, so no fixed clock is set here; with
    // kNow the ages would be measured against an unrelated time.
    events::StoreConfig config;
    config.dir = dir.path.string();  // the writer's clock: the system's
    events::EventStore store(config);
    // Lets the store's pending work finish before the directory is searched for leftovers.
    store.flush();
    for (const auto& entry : fs::directory_iterator(dir.path)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();  // leftovers removed at start-up
    }
    for (const std::string& id : reported) {
        const auto r = store.get(id);
        ASSERT_TRUE(r.has_value()) << id;
        EXPECT_TRUE(r->end_time.has_value()) << id;
    }
}

// The writer flushes after every 64 events, so 300 reported ends mean that at least four flushes
// (256 events) lie behind it, while 1 and 20 can be reached before the first.
INSTANTIATE_TEST_SUITE_P(Moments, KilledWriter,
                         ::testing::Values(KillCase{"Early", 1}, KillCase{"AfterTwenty", 20},
                                           KillCase{"AfterThreeHundred", 300}),
                         [](const auto& info) { return info.param.name; });

// Fills the store well past its size bound with one large picture per event and checks which
// events are left. The ids are collected oldest first, which is what lets the loops below tell
// removed events from kept ones by position.
TEST(EventStore, RetentionBySizeRemovesTheOldestEndedEventsAndTheirSnapshots) {
    TempDir dir;
    events::StoreConfig config;
    config.dir = dir.path.string();
    config.max_bytes = 3'000'000;
    config.wall_clock = [] { return kNow; };
    events::EventStore store(config);
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) {
        const std::string id = "1765000000." + std::to_string(i) + "-00aa00";
        ids.push_back(id);
        // Each start and end is one second later than the one before, so the age order is the same
        // as the order of ids.
        add_ended(store, record(id, "person", kNow - 1000 + i, kNow - 900 + i));
        store.save_snapshot({id, noisy_frame(i), {10, 20, 110, 220}, "person", 0.8f});
        store.flush();  // one at a time, so none is dropped from the snapshot queue
    }
    EXPECT_LE(store.bytes(), config.max_bytes);
    // The lower bound is 1,000,000 bytes, so a store that empties itself to get under the limit
    // fails here.
    EXPECT_GT(store.bytes(), config.max_bytes / 3);  // it kept what fits, not nothing
    const auto listed = std::get<std::vector<events::EventRecord>>(store.list({}));
    ASSERT_FALSE(listed.empty());
    // At least one event must have gone, otherwise the loop over the removed ones would run zero
    // times and prove nothing.
    ASSERT_LT(listed.size(), ids.size());
    // The newest survive, the oldest went, files with them.
    EXPECT_EQ(listed.front().id, ids.back());
    // The difference is the number of removed events: with 5 of 12 listed, ids[0] to ids[6] must
    // be gone, both the row and the picture file.
    for (std::size_t i = 0; i < ids.size() - listed.size(); ++i) {
        EXPECT_FALSE(store.get(ids[i]).has_value()) << ids[i];
        EXPECT_FALSE(fs::exists(dir.path / (ids[i] + ".jpg"))) << ids[i];
    }
    for (const auto& r : listed) {
        const auto path = store.snapshot_path(r.id);
        ASSERT_TRUE(path.has_value()) << r.id;
        // imread returns an empty Mat for a file it cannot read or decode, so this checks the
        // content and not just that the path exists.
        EXPECT_FALSE(cv::imread(*path).empty()) << *path;
    }
    EXPECT_EQ(store.snapshot_failures(), 0u);
}

// With a bound of 10 days, "old" ended 11 days ago and goes, "recent" ended one day ago and stays.
// "open" started 20 days ago but has no end, so its age does not count against it.
TEST(EventStore, RetentionByAgeKeepsOpenAndRecentEvents) {
    TempDir dir;
    // Atomic, so the test can move the clock while the store may be reading it on another thread.
    std::atomic<double> now{kNow};
    events::StoreConfig config;
    config.dir = dir.path.string();
    config.days = 10;
    config.wall_clock = [&] { return now.load(); };
    events::EventStore store(config);
    add_ended(store, record("old", "person", kNow - 12 * kDay, kNow - 11 * kDay));
    add_ended(store, record("recent", "person", kNow - 2 * kDay, kNow - 1 * kDay));
    const auto open = record("open", "car", kNow - 20 * kDay, std::nullopt);
    store.record({events::ChangeType::started, open, open});
    store.flush();
    EXPECT_FALSE(store.get("old").has_value());
    EXPECT_TRUE(store.get("recent").has_value());
    EXPECT_TRUE(store.get("open").has_value());
    // Nine days later the recent one is past the bound too.
    now = kNow + 9.5 * kDay;
    // At the new time "recent" ended 9.5 + 1 = 10.5 days ago, past the bound of 10. The fresh
    // event gives the store something to write after the clock has moved, and the flush waits for
    // it.
    add_ended(store, record("new", "person", now - 5, now));
    store.flush();
    EXPECT_FALSE(store.get("recent").has_value());
    EXPECT_TRUE(store.get("new").has_value());
}

// Checks the whole course of a failure on one store object: each change is still reported, the log
// gets a single line however many batches fail, and writing resumes without a restart once the
// obstacle is gone.
TEST(EventStore, UnwritableDirectoryCostsOneLineAndRecovers) {
    TempDir dir;
    const fs::path blocked = dir.path / "events";
    // The temporary stream closes at the end of the statement, so the file is in place before the
    // store starts. A directory cannot be created where a regular file has the same name.
    std::ofstream(blocked) << "a file where the directory should be";
    // These three are declared before the store because its callbacks hold references to them;
    // they must outlive it, including any call made while it shuts down.
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    std::atomic<int> not_durable{0};
    events::StoreConfig config;
    config.dir = blocked.string();
    config.wall_clock = [] { return kNow; };
    config.log = [&](const std::string& line) {
        const std::lock_guard lock(lines_mutex);
        lines.push_back(line);
    };
    config.committed = [&](const events::EventChange&, bool durable) { not_durable += durable ? 0 : 1; };
    events::EventStore store(config);
    for (int i = 0; i < 200; ++i) {
        add_ended(store, record("e" + std::to_string(i), "person", kNow - 10, kNow - 5));
        // Flushes at i = 0, 50, 100 and 150, so the failure is met repeatedly and not in one large
        // batch.
        if (i % 50 == 0) store.flush();  // several batches, each failing
    }
    store.save_snapshot({"e1", noisy_frame(1), {1, 1, 5, 5}, "person", 0.9f});
    store.flush();
    EXPECT_TRUE(store.failing());
    // 200 events with two changes each: every change is reported as not durable exactly once, none
    // swallowed by the failure.
    EXPECT_EQ(not_durable.load(), 400);
    EXPECT_GE(store.snapshot_failures(), 1u);
    {
        const std::lock_guard lock(lines_mutex);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("cannot write"), std::string::npos) << lines[0];
    }
    // The parent directory still exists, so the store can now create its own directory under the
    // name the file had.
    fs::remove(blocked);
    add_ended(store, record("after", "person", kNow - 10, kNow - 5));
    store.flush();
    EXPECT_FALSE(store.failing());
    EXPECT_TRUE(store.get("after").has_value());
    const std::lock_guard lock(lines_mutex);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("again"), std::string::npos) << lines[1];
}

// The writer creates the database file before its table; a query in between (the viewer polls
// the list while the program starts) sees no events rather than an error.
TEST(EventStore, QueriesBeforeTheTableExistsSeeNoEvents) {
    TempDir dir;
    events::Database other((dir.path / "events.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // In WAL mode readers go on working while another connection holds a write transaction, so the
    // queries below meet the missing table and not a lock.
    other.text("PRAGMA journal_mode=WAL");
    other.exec("CREATE TABLE unrelated(x)");
    other.exec("BEGIN IMMEDIATE; INSERT INTO unrelated VALUES (1)");  // keeps the writer from its schema
    events::StoreConfig config;
    config.dir = dir.path.string();
    config.wall_clock = [] { return kNow; };
    config.log = [](const std::string&) {};
    events::EventStore store(config);
    const auto listed = store.list({});
    // The message after << is evaluated only when the assertion fails, which is when the variant
    // holds the error string; otherwise std::get would throw.
    ASSERT_TRUE(std::holds_alternative<std::vector<events::EventRecord>>(listed)) << std::get<std::string>(listed);
    EXPECT_TRUE(std::get<std::vector<events::EventRecord>>(listed).empty());
    EXPECT_FALSE(store.get("e1").has_value());
    // Releases the write lock while the store still exists. The store is destroyed before this
    // connection, so it would otherwise shut down against a held lock.
    other.exec("COMMIT");
}

TEST(EventStore, ListFiltersNewestFirstWithinTheLimit) {
    TempDir dir;
    events::StoreConfig config;
    config.dir = dir.path.string();
    config.wall_clock = [] { return kNow; };
    events::EventStore store(config);
    const auto none = store.list({});  // no database yet
    ASSERT_TRUE(std::holds_alternative<std::vector<events::EventRecord>>(none)) << std::get<std::string>(none);
    EXPECT_TRUE(std::get<std::vector<events::EventRecord>>(none).empty());
    // Events start 10 seconds apart and last 5. Every third is a car, e0 to e27, and the rest are
    // persons.
    for (int i = 0; i < 30; ++i) {
        add_ended(store, record("e" + std::to_string(i), i % 3 == 0 ? "car" : "person", kNow - 1000 + i * 10,
                                kNow - 995 + i * 10));
    }
    store.flush();
    // Turns a query into its ids in the order returned. An error from the store is recorded as a
    // test failure with its text and gives an empty list.
    const auto ids = [&](const events::EventQuery& q) {
        std::vector<std::string> out;
        const auto listed = store.list(q);
        if (const auto* error = std::get_if<std::string>(&listed)) {
            ADD_FAILURE() << *error;
            return out;
        }
        for (const auto& r : std::get<std::vector<events::EventRecord>>(listed)) out.push_back(r.id);
        return out;
    };
    EXPECT_EQ(ids({}).size(), 30u);
    EXPECT_EQ(ids({}).front(), "e29");
    events::EventQuery one;
    one.limit = 1;
    EXPECT_EQ(ids(one), std::vector<std::string>{"e29"});
    events::EventQuery cars;
    cars.label = "car";
    cars.limit = 3;
    // The label is applied before the limit: the three newest cars are found, not the cars among
    // the three newest events.
    EXPECT_EQ(ids(cars), (std::vector<std::string>{"e27", "e24", "e21"}));
    events::EventQuery window;
    // Offsets 95 and 125 lie between start times: e9 starts at 90 and e13 at 130, so e10, e11 and
    // e12 (100, 110, 120) remain. No start falls on a bound.
    window.after = kNow - 1000 + 95;
    window.before = kNow - 1000 + 125;
    EXPECT_EQ(ids(window), (std::vector<std::string>{"e12", "e11", "e10"}));
    EXPECT_FALSE(store.get("nope").has_value());
    EXPECT_FALSE(store.snapshot_path("e1").has_value());            // no snapshot written
    EXPECT_FALSE(store.snapshot_path("../events.db").has_value());  // never a path outside
}

TEST(EventStore, QueuedSnapshotOfAnEventIsReplacedByItsBetterOne) {
    TempDir dir;
    events::StoreConfig config;
    config.dir = dir.path.string();
    config.wall_clock = [] { return kNow; };
    events::EventStore store(config);
    const auto open = record("e1", "person", kNow - 10, std::nullopt);
    // Many snapshots of one event, queued faster than written: the last (best) one ends up on disk.
    store.record({events::ChangeType::started, open, open});
    for (int i = 1; i <= 20; ++i) {
        // A new Mat each round, because copying a cv::Mat shares its pixels and reusing one buffer
        // could change frames that are still queued. Greys run from 10 to 200 and scores from 0.52
        // to 0.9.
        cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(i * 10, i * 10, i * 10));
        store.save_snapshot({"e1", frame, {100, 100, 200, 300}, "person", 0.5f + i * 0.02f});
    }
    store.flush();
    const auto path = store.snapshot_path("e1");
    ASSERT_TRUE(path.has_value());
    const cv::Mat written = cv::imread(*path);
    ASSERT_EQ(written.size(), cv::Size(640, 480));
    // JPEG is lossy, hence the tolerance of 6. It is still narrow enough to tell the last frame
    // from the 19th, whose grey is 190.
    EXPECT_NEAR(written.at<cv::Vec3b>(5, 5)[0], 200, 6);  // the 20th frame's grey, away from the box
    EXPECT_FALSE(fs::exists(*path + ".tmp"));
}

}  // namespace
