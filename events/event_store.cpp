/*
 * Keeps events as SQLite rows with JPEG files beside them, written by one worker thread that is
 * fed from two queues under mutex_. Producers add to a queue and wake the worker, which moves both
 * queues out, writes the changes, then the snapshots, then applies retention. Changes go first
 * because a snapshot is written only if its event already has a row. Queries use a second,
 * read-only connection under read_mutex_, so they never contend for the queue lock. queued_ and
 * written_ count items in and out, and flush() waits on them.
 */
#include "events/event_store.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <spdlog/spdlog.h>

#include "events/snapshot_file.h"
#include "events/sqlite_db.h"

namespace events {
namespace {

namespace fs = std::filesystem;

constexpr double kSecondsPerDay = 86400;

// The full event is the JSON in record; the other columns repeat what the queries filter and sort
// on. A NULL end_time marks an event that is still open, and retention never selects those.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS events(
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  start_time REAL NOT NULL,
  end_time REAL,
  record TEXT NOT NULL,
  snapshot_bytes INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS events_by_start ON events(start_time);
CREATE INDEX IF NOT EXISTS events_by_end ON events(end_time);
)sql";

double system_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A file that is missing or cannot be examined counts as 0, so the sum in measure_bytes() works
// without a log file.
std::uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// Malformed JSON gives a discarded value and a missing field throws; both become nullopt.
// has_snapshot is taken from the column because write_snapshot() updates only that, not the stored
// JSON.
std::optional<EventRecord> parse_row(const std::string& text, std::int64_t snapshot_bytes) {
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    try {
        EventRecord r = record_from_json(j);
        r.has_snapshot = snapshot_bytes > 0;
        return r;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

EventStore::EventStore(StoreConfig config) : config_(std::move(config)) {
    // The defaults must be in place before the thread starts, since start-up already uses the
    // clock and may log.
    if (!config_.wall_clock) config_.wall_clock = system_seconds;
    if (!config_.log) config_.log = [](const std::string& line) { spdlog::warn("{}", line); };
    worker_ = std::thread([this] { run(); });
}

EventStore::~EventStore() {
    {
        // The flag is set under the lock so that the worker cannot check its condition, miss the
        // change and then sleep through the notification.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void EventStore::record(EventChange change) {
    {
        const std::lock_guard lock(mutex_);
        ++queued_;
        if (change.type == ChangeType::updated) {
            for (EventChange& pending : changes_) {
                // Only updates merge; "new" and "end" keep their own entries and so their own
                // committed call. A pending A to B followed by B to C becomes A to C.
                if (pending.type == ChangeType::updated && pending.after.id == change.after.id) {
                    pending.after = std::move(change.after);  // keeps the earlier `before`
                    ++written_;
                    return;
                }
            }
        }
        // With 4096 changes waiting, the next one pushes out the oldest. The dropped item counts
        // as written, or flush() would wait for it forever.
        if (changes_.size() >= kMaxPendingChanges) {
            changes_.pop_front();
            ++changes_dropped_;
            ++written_;
        }
        changes_.push_back(std::move(change));
    }
    wake_.notify_one();
}

void EventStore::save_snapshot(SnapshotJob job) {
    {
        const std::lock_guard lock(mutex_);
        ++queued_;
        for (SnapshotJob& pending : snapshots_) {
            if (pending.event_id == job.event_id) {
                // The replacement takes over the pending job's place in the queue, so an event
                // holds at most one of the few frame slots.
                pending = std::move(job);  // the newer one scored higher
                ++written_;
                return;
            }
        }
        if (snapshots_.size() >= kMaxPendingSnapshots) {
            snapshots_.pop_front();
            ++snapshots_dropped_;
            ++written_;
        }
        snapshots_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void EventStore::flush() {
    std::unique_lock lock(mutex_);
    // The target is fixed at the call, so items queued later do not raise it.
    const std::uint64_t target = queued_;
    idle_.wait(lock, [&] { return written_ >= target; });
}

// A failure here does not stop the worker: run() carries on, and the next batch tries to open the
// database again.
void EventStore::start_up() {
    if (!ensure_open()) return;
    // Temporary snapshot files are leftovers of a write that a crash cut short.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(config_.dir, ec)) {
        if (entry.path().extension() == ".tmp") fs::remove(entry.path(), ec);
    }
    try {
        apply_retention();
    } catch (const SqliteError& e) {
        set_failing(true, e.what());
    }
}

void EventStore::run() {
    start_up();
    {
        const std::lock_guard lock(mutex_);
        ++written_;  // the start-up's share of queued_
    }
    idle_.notify_all();
    for (;;) {
        std::vector<EventChange> changes;
        std::vector<SnapshotJob> snapshots;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !changes_.empty() || !snapshots_.empty(); });
            // Stopping alone does not end the loop: the queues must be empty too, which is how the
            // destructor gets pending work written.
            if (changes_.empty() && snapshots_.empty()) break;  // stopping, all written
            // Moving the items out lets the slow disk work run without mutex_, while producers go
            // on filling the emptied queues.
            changes.assign(std::make_move_iterator(changes_.begin()), std::make_move_iterator(changes_.end()));
            snapshots.assign(std::make_move_iterator(snapshots_.begin()), std::make_move_iterator(snapshots_.end()));
            changes_.clear();
            snapshots_.clear();
        }
        const std::size_t count = changes.size() + snapshots.size();
        write_batch(changes, snapshots);
        {
            const std::lock_guard lock(mutex_);
            // The batch is counted even when writing failed, so a broken disk cannot leave flush()
            // blocked.
            written_ += count;
        }
        idle_.notify_all();
    }
}

void EventStore::set_failing(bool failing, const std::string& why) {
    // exchange() returns the previous state, so a line is logged only when the state flips,
    // however often the same failure is reported.
    if (failing_.exchange(failing) == failing) return;
    config_.log(failing ? "event store: cannot write " + config_.dir + " (" + why +
                              "); events are not kept until it works again"
                        : "event store: writing " + config_.dir + " again");
}

bool EventStore::ensure_open() {
    if (db_) return true;
    try {
        std::error_code ec;
        fs::create_directories(config_.dir, ec);
        if (ec) throw SqliteError("cannot make the directory: " + ec.message());
        auto db = std::make_unique<Database>((fs::path(config_.dir) / "events.db").string(),
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // auto_vacuum takes effect only before the first table exists; retention then gives the
        // freed pages back with incremental_vacuum.
        db->exec("PRAGMA auto_vacuum=INCREMENTAL");
        if (db->text("PRAGMA journal_mode=WAL") != "wal") throw SqliteError("the write-ahead log cannot be used");
        db->exec("PRAGMA synchronous=FULL");
        db->exec(kSchema);
        db_ = std::move(db);
        return true;
    } catch (const SqliteError& e) {
        set_failing(true, e.what());
        return false;
    }
}

void EventStore::write_batch(std::vector<EventChange>& changes, std::vector<SnapshotJob>& snapshots) {
    bool durable = false;
    if (ensure_open()) {
        try {
            write_changes(changes);
            durable = true;
        } catch (const SqliteError& e) {
            // The statement and transaction inside write_changes() are already destroyed here, so
            // the connection can be closed.
            set_failing(true, e.what());
            db_.reset();  // reopened at the next batch
        }
    }
    if (config_.committed) {
        // The callback runs before the snapshots are encoded, so reporting a change does not wait
        // for them. It also runs for changes that were lost, with durable false.
        for (const EventChange& c : changes) config_.committed(c, durable);
    }
    // Without a connection, because opening or writing failed, no row can be looked up, so the
    // waiting snapshots count as failures.
    if (!db_) {
        snapshot_failures_ += snapshots.size();
        return;
    }
    bool ok = durable || changes.empty();
    for (const SnapshotJob& job : snapshots) {
        try {
            // write_snapshot() stands first in the condition so that it still runs after an
            // earlier job has failed.
            ok = write_snapshot(job) && ok;
        } catch (const SqliteError& e) {
            ++snapshot_failures_;
            set_failing(true, e.what());
            ok = false;
        }
    }
    try {
        apply_retention();
    } catch (const SqliteError& e) {
        set_failing(true, e.what());
        ok = false;
    }
    // The failing state is cleared only when changes, snapshots and retention all went through.
    if (ok) set_failing(false, {});
}

void EventStore::write_changes(const std::vector<EventChange>& changes) {
    if (changes.empty()) return;
    Transaction transaction(*db_);
    // The upsert leaves snapshot_bytes alone. Replacing the whole row would set it back to 0 and
    // the event would lose its snapshot.
    Statement upsert(*db_,
                     "INSERT INTO events(id, label, start_time, end_time, record) VALUES(?1, ?2, ?3, ?4, ?5) "
                     "ON CONFLICT(id) DO UPDATE SET label = excluded.label, start_time = excluded.start_time, "
                     "end_time = excluded.end_time, record = excluded.record");
    for (const EventChange& c : changes) {
        const EventRecord& r = c.after;
        upsert.bind(1, r.id).bind(2, r.label).bind(3, r.start_time);
        if (r.end_time) {
            upsert.bind(4, *r.end_time);
        } else {
            // Bindings survive the reset between rows, so NULL must be bound explicitly; otherwise
            // an open event would inherit the end time of the row before it.
            upsert.bind_null(4);
        }
        // Invalid UTF-8 is replaced because dump() would otherwise throw a JSON exception, which
        // write_batch() does not catch.
        upsert.bind(5, to_json(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        upsert.run();
    }
    transaction.commit();
}

std::string EventStore::path_of_snapshot(const std::string& id) const {
    return (fs::path(config_.dir) / (id + ".jpg")).string();
}

bool EventStore::write_snapshot(const SnapshotJob& job) {
    Statement exists(*db_, "SELECT 1 FROM events WHERE id = ?1");
    exists.bind(1, job.event_id);
    const bool known = exists.step();
    // Running to the end resets the statement, so no read stays open while the picture is encoded
    // and written.
    exists.run();
    if (!known || !safe_file_id(job.event_id)) return true;  // removed meanwhile, or not ours
    char score[16];
    // A score of 0.876 gives " 0.88", so the label "person" is drawn as "person 0.88".
    std::snprintf(score, sizeof score, " %.2f", static_cast<double>(job.score));
    const std::vector<unsigned char> jpeg = snapshot_jpeg(job.frame, job.box, job.label + score);
    if (jpeg.empty()) {
        ++snapshot_failures_;  // a frame of the wrong type: the caller's fault, not the disk's
        return true;
    }
    const std::string error = write_file_durably(path_of_snapshot(job.event_id), jpeg);
    if (!error.empty()) {
        ++snapshot_failures_;
        set_failing(true, error);
        return false;
    }
    // The size is stored only after the file is in place, since a value above 0 is what tells
    // readers that the snapshot exists.
    Statement mark(*db_, "UPDATE events SET snapshot_bytes = ?1 WHERE id = ?2");
    mark.bind(1, static_cast<std::int64_t>(jpeg.size())).bind(2, job.event_id).run();
    if (config_.snapshot_saved) config_.snapshot_saved(job, jpeg);
    return true;
}

// Snapshot sizes come from the table instead of a directory scan. The log is included because
// committed data can sit there before it reaches the main file.
std::uint64_t EventStore::measure_bytes() {
    const fs::path base = fs::path(config_.dir) / "events.db";
    const std::int64_t snapshots = db_->integer("SELECT COALESCE(SUM(snapshot_bytes), 0) FROM events");
    return size_or_zero(base) + size_or_zero(base.string() + "-wal") + static_cast<std::uint64_t>(snapshots);
}

void EventStore::remove_events(const std::vector<std::string>& ids) {
    {
        Transaction transaction(*db_);
        Statement remove(*db_, "DELETE FROM events WHERE id = ?1");
        for (const std::string& id : ids) remove.bind(1, id).run();
        transaction.commit();
    }
    // Files after the commit: a crash in between leaves a file without a row, never a row
    // whose snapshot is missing.
    for (const std::string& id : ids) {
        // The unlink result is ignored, since many events may have no picture. Ids that
        // write_snapshot() would refuse never had a file.
        if (safe_file_id(id)) ::unlink(path_of_snapshot(id).c_str());
    }
}

void EventStore::apply_retention() {
    std::vector<std::string> ids;
    {
        Statement old(*db_, "SELECT id FROM events WHERE end_time IS NOT NULL AND end_time < ?1");
        // With days at 10 and the clock at 1000000, the limit is 1000000 - 864000 = 136000, and
        // events that ended before it go.
        old.bind(1, config_.wall_clock() - config_.days * kSecondsPerDay);
        while (old.step()) ids.push_back(old.column_text(0));
    }
    bool removed = !ids.empty();
    if (removed) remove_events(ids);
    std::uint64_t bytes = measure_bytes();
    // The row sizes are estimates, so the files are measured again after each round. Each round
    // deletes at least one event or leaves the loop, so it ends.
    while (bytes > config_.max_bytes) {
        // The oldest ended events whose snapshots (and an estimate of their rows) cover the excess.
        ids.clear();
        std::uint64_t freed = 0;
        Statement oldest(*db_,
                         "SELECT id, snapshot_bytes, length(record) FROM events WHERE end_time IS NOT NULL "
                         "ORDER BY end_time");
        // min() keeps the unsigned subtraction from wrapping once freed exceeds bytes. With a
        // limit of 100, 130 in use and 20 per event, the excess check sees 130, 110, then 90, so
        // two events are chosen.
        while (bytes - std::min(freed, bytes) > config_.max_bytes && oldest.step()) {
            ids.push_back(oldest.column_text(0));
            freed += static_cast<std::uint64_t>(oldest.column_integer(1) + oldest.column_integer(2));
        }
        // The select may have stopped midway; it is finished here because an open read would stand
        // in the way of the checkpoint below.
        oldest.run();
        if (ids.empty()) break;  // only open events left
        remove_events(ids);
        // Give the freed pages back and fold the log in, so that the files shrink and the next
        // measurement sees it.
        db_->exec("PRAGMA incremental_vacuum");
        db_->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        bytes = measure_bytes();
        removed = true;
    }
    bytes_ = bytes;
}

bool EventStore::open_reader() const {
    const fs::path path = fs::path(config_.dir) / "events.db";
    std::error_code ec;
    // A read-only connection cannot create the database, so a file that does not exist yet is
    // treated as an empty store, not an error.
    if (!fs::exists(path, ec)) return false;
    if (!reader_) reader_ = std::make_unique<Database>(path.string(), SQLITE_OPEN_READONLY);
    // The writer creates the file before its schema: until the table exists there are no events.
    return reader_->integer("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'events'") != 0;
}

std::variant<std::vector<EventRecord>, std::string> EventStore::list(const EventQuery& query) const {
    const std::lock_guard lock(read_mutex_);
    try {
        if (!open_reader()) return std::vector<EventRecord>{};
        // Parameters that are not bound are NULL in SQLite, so a filter left out of the query
        // makes its condition true for every row.
        Statement select(*reader_,
                         "SELECT record, snapshot_bytes FROM events WHERE (?1 IS NULL OR label = ?1) "
                         "AND (?2 IS NULL OR start_time > ?2) AND (?3 IS NULL OR start_time < ?3) "
                         "ORDER BY start_time DESC LIMIT ?4");
        if (query.label) select.bind(1, *query.label);
        if (query.after) select.bind(2, *query.after);
        if (query.before) select.bind(3, *query.before);
        select.bind(4, static_cast<std::int64_t>(query.limit));
        std::vector<EventRecord> out;
        while (select.step()) {
            // A row whose JSON cannot be read is left out and the rest of the list is still
            // returned.
            if (auto r = parse_row(select.column_text(0), select.column_integer(1))) out.push_back(std::move(*r));
        }
        return out;
    } catch (const SqliteError& e) {
        // Dropping the connection makes the next query open a new one.
        reader_.reset();
        return std::string("event store cannot be read: ") + e.what();
    }
}

std::optional<EventRecord> EventStore::get(const std::string& id) const {
    const std::lock_guard lock(read_mutex_);
    try {
        if (!open_reader()) return std::nullopt;
        Statement select(*reader_, "SELECT record, snapshot_bytes FROM events WHERE id = ?1");
        select.bind(1, id);
        if (!select.step()) return std::nullopt;
        auto r = parse_row(select.column_text(0), select.column_integer(1));
        select.run();
        return r;
    } catch (const SqliteError&) {
        reader_.reset();
        return std::nullopt;
    }
}

std::optional<std::string> EventStore::snapshot_path(const std::string& id) const {
    // The id becomes part of a path, so it is checked before anything is looked up.
    if (!safe_file_id(id)) return std::nullopt;
    const auto r = get(id);
    if (!r || !r->has_snapshot) return std::nullopt;
    return path_of_snapshot(id);
}

}  // namespace events
