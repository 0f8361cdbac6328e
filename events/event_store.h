// The event store: every event change and best snapshot, kept in a directory as `events.db`
// (SQLite, WAL mode) and `<event id>.jpg` beside it, within a size and an age bound.
//
// Start-up (on the worker): the database is opened (created if need be), temporary files left by
// a crash are removed and retention runs, so bytes() is known before the first event.
//
// Threads: record() and save_snapshot() are called by the pipeline (the thread that runs the
// event engine); they only enqueue under a short lock and return at once, whatever the disk
// does. The store's own worker thread (started by the constructor, joined by the destructor)
// writes: each batch of changes in one transaction, then the snapshots, then retention. The
// queries (list, get, snapshot_path) and the counters may be called from any thread (the HTTP
// server's): queries use their own read-only connection under a lock of their own and see every
// committed change.
//
// Durability: synchronous=FULL with the write-ahead log, so a committed transaction is on disk
// (the log is fsync'd at every commit) before `committed` is called, also across a power loss;
// NORMAL would only survive a killed process. The cost, one fsync per batch, is the worker's.
// A process killed at any moment leaves a database that opens and passes integrity_check. The
// snapshots go to a temporary name, are fsync'd and renamed.
//
// Failures (read-only or full disk, a directory that cannot be made): the batch is dropped, one
// line is logged when the store starts failing and one when it works again, never one per write;
// the database is reopened at the next batch. The caller is never blocked or stopped.
//
// Bounds: the queue of changes holds at most kMaxPendingChanges (the oldest is dropped beyond
// that, counted); an update replaces a pending update of the same event (keeping its `before`;
// `committed` sees the merged one). The snapshot queue holds at most kMaxPendingSnapshots frames:
// a newer snapshot of the same event replaces the pending one (it has the better score),
// otherwise the oldest is dropped (counted). Retention after every batch: ended events whose end
// is more than `days` old, then the oldest ended events while the database and snapshots
// together exceed `max_bytes`, are deleted with their snapshots.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "events/event_query.h"
#include "events/event_record.h"

namespace events {

class Database;

struct SnapshotJob {
    std::string event_id;
    cv::Mat frame;  // the caller's own copy (8-bit BGR or BGRA), camera resolution
    track::Corners box{};
    std::string label;
    float score = 0;
};

struct StoreConfig {
    std::string dir = "events";
    std::uint64_t max_bytes = 268435456;
    double days = 10;
    // Unix seconds now (age retention); tests inject their own.
    std::function<double()> wall_clock;
    // One line per change of state (failing / working again); default: spdlog.
    std::function<void(const std::string&)> log;
    // Worker thread, after each change's transaction: durable is false when it could not be
    // written. The wiring publishes `end` from here, so an end is on disk before it is reported.
    std::function<void(const EventChange&, bool durable)> committed;
    // Worker thread, after a snapshot file was written: the job and its JPEG bytes (the MQTT
    // snapshot topic takes them from here, so nothing is encoded twice).
    std::function<void(const SnapshotJob&, const std::vector<unsigned char>& jpeg)> snapshot_saved;
};

class EventStore {
public:
    static constexpr std::size_t kMaxPendingChanges = 4096;
    static constexpr std::size_t kMaxPendingSnapshots = 4;

    explicit EventStore(StoreConfig config);
    // Writes what is queued, then joins the worker.
    ~EventStore();
    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;

    void record(EventChange change);
    void save_snapshot(SnapshotJob job);

    // Blocks until the start-up and everything queued before the call are written (or failed).
    void flush();

    // Newest first. An error text when the database cannot be read.
    std::variant<std::vector<EventRecord>, std::string> list(const EventQuery& query) const;
    std::optional<EventRecord> get(const std::string& id) const;
    // The snapshot's path when the event has one on disk.
    std::optional<std::string> snapshot_path(const std::string& id) const;

    std::uint64_t bytes() const { return bytes_.load(); }  // database + snapshots, after the last batch
    std::uint64_t snapshot_failures() const { return snapshot_failures_.load(); }
    std::uint64_t snapshots_dropped() const { return snapshots_dropped_.load(); }
    std::uint64_t changes_dropped() const { return changes_dropped_.load(); }
    bool failing() const { return failing_.load(); }

private:
    void start_up();  // opens the database, removes leftovers, applies retention
    void run();
    void write_batch(std::vector<EventChange>& changes, std::vector<SnapshotJob>& snapshots);
    bool ensure_open();
    void write_changes(const std::vector<EventChange>& changes);
    bool write_snapshot(const SnapshotJob& job);  // false when the file could not be written
    void apply_retention();
    void remove_events(const std::vector<std::string>& ids);
    std::uint64_t measure_bytes();
    void set_failing(bool failing, const std::string& why);
    std::string path_of_snapshot(const std::string& id) const;

    StoreConfig config_;
    std::unique_ptr<Database> db_;  // worker thread only

    mutable std::mutex mutex_;  // guards the queues and the counters below
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<EventChange> changes_;
    std::deque<SnapshotJob> snapshots_;
    std::uint64_t queued_ = 1;   // items handed in (the first is the worker's start-up)
    std::uint64_t written_ = 0;  // ... and finished, dropped or replaced
    bool stopping_ = false;

    // Opens the query connection when the database exists; false while it has no events table
    // yet (a store that has not written anything). Caller holds read_mutex_; throws SqliteError.
    bool open_reader() const;

    mutable std::mutex read_mutex_;  // the query connection
    mutable std::unique_ptr<Database> reader_;

    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> snapshot_failures_{0};
    std::atomic<std::uint64_t> snapshots_dropped_{0};
    std::atomic<std::uint64_t> changes_dropped_{0};
    std::atomic<bool> failing_{false};
    std::thread worker_;
};

}  // namespace events
