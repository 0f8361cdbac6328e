// The event engine: turns the tracker's per-frame output into events and their changes. Pure:
// no I/O, no threads, no clock of its own. One instance per camera, called by the thread that
// runs the tracker (the inference thread), right after each Tracker::update.
//
// An event is a confirmed track (the tracker confirms a track seen in 3 of its first 5 frames,
// track/tracker.h), so a flickering object never becomes one. It starts ("new") at the frame in
// which its track is first reported as tracked, with the track's first sighting as start_time;
// it ends ("end") at the first frame at least `timeout_s` after the object's last sighting, with
// that sighting as end_time. In between, "update" is reported when the top score (or the zones)
// changed, at most once per `update_interval_s` per event (a change inside the interval is
// reported when it has passed). A track seen again after its event ended starts a new event,
// "<track id>-2", "-3", ...
//
// Best snapshots: a frame's result names the events whose score improved on their best so far
// (the first sighting included); only then does the caller copy the camera frame and hand it to
// the store (event_store.h). has_snapshot is true from the first sighting on.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "events/event_record.h"
#include "track/track_types.h"

namespace events {

struct EngineConfig {
    std::string camera;
    double timeout_s = 2;
    double update_interval_s = 1;
};

// A frame's capture time on both clocks: CLOCK_MONOTONIC ns (as the tracker's) and Unix seconds.
struct FrameTime {
    std::int64_t mono_ns;
    double unix_s;
};

struct SnapshotWanted {
    std::string event_id;
    std::string label;
    float score;
    track::Corners box;  // where the object is in this frame
};

struct StepResult {
    std::vector<EventChange> changes;  // in order: ends, news, updates
    std::vector<SnapshotWanted> snapshots;
};

class EventEngine {
public:
    explicit EventEngine(EngineConfig config);

    // One frame: the tracker's output for it and, when the camera has zones, the zones each of
    // those tracks is in now (one entry per track, as zones::ZoneTracker::current_zones; empty:
    // no zones). An event's current_zones are its track's; its entered_zones every zone it was in
    // during the event, in the order of first entry. The reference stays valid until the next call.
    const StepResult& step(const std::vector<track::TrackedObject>& tracks, FrameTime frame,
                           std::span<const std::vector<std::string>> zones = {});

    // Ends every open event (shutdown): end_time is each object's last sighting.
    std::vector<EventChange> end_all();

    // Counters for the statistics: any thread may read them.
    std::uint64_t started() const { return started_.load(std::memory_order_relaxed); }
    std::uint64_t ended() const { return ended_.load(std::memory_order_relaxed); }
    // The calling thread only.
    std::size_t open() const { return open_.size(); }

private:
    struct Open {
        EventRecord record;
        EventRecord reported;  // as in the last change reported
        std::int64_t last_seen_ns;
        std::int64_t reported_ns;  // when the last new/update was reported
        bool pending = false;      // top score or zones changed since
        float best_snapshot = 0;
    };

    EventChange finish(Open& open);

    EngineConfig config_;
    std::map<std::string, Open> open_;            // by track id
    std::map<std::string, int> finished_tracks_;  // track id -> events it had, while the track lives
    StepResult result_;
    std::atomic<std::uint64_t> started_{0};
    std::atomic<std::uint64_t> ended_{0};
};

}  // namespace events
