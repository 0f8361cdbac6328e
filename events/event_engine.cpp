/*
 * Keeps one open event per tracked object and turns each frame into a list of changes. step works
 * in three passes: it ends events whose object has been unseen for the timeout, starts or
 * refreshes an event for each track in the tracked state, and reports pending updates whose
 * interval has passed. open_ is keyed by track id, while finished_tracks_ counts ended events so
 * that the next event id of the same track differs. Frames have to arrive in time order, as ages
 * are differences of mono_ns.
 */
#include "events/event_engine.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

namespace events {
namespace {

double area_of(const track::Corners& b) {
    // Corners {10, 20, 110, 70} give 100 * 50 = 5000.
    return static_cast<double>(b[2] - b[0]) * static_cast<double>(b[3] - b[1]);
}

double seconds(std::int64_t ns) {
    return static_cast<double>(ns) * 1e-9;
}

// The event's zones after a frame in which its track is in `current`; true when they changed.
bool follow_zones(EventRecord& r, const std::vector<std::string>& current) {
    bool changed = r.current_zones != current;
    if (changed) r.current_zones = current;
    for (const std::string& zone : current) {
        if (std::find(r.entered_zones.begin(), r.entered_zones.end(), zone) != r.entered_zones.end()) continue;
        r.entered_zones.push_back(zone);
        changed = true;
    }
    return changed;
}

}  // namespace

EventEngine::EventEngine(EngineConfig config) : config_(std::move(config)) {}

EventChange EventEngine::finish(Open& open) {
    // frame_time moves only when the object is seen, so it holds the last sighting. reported goes
    // out as the before state, so a change still waiting for its interval shows up in this final
    // one.
    open.record.end_time = open.record.frame_time;
    ++ended_;
    return EventChange{ChangeType::ended, open.reported, open.record};
}

const StepResult& EventEngine::step(const std::vector<track::TrackedObject>& tracks, FrameTime frame,
                                    std::span<const std::vector<std::string>> zones) {
    static const std::vector<std::string> kNoZones;
    result_.changes.clear();
    result_.snapshots.clear();
    const auto timeout_ns = static_cast<std::int64_t>(config_.timeout_s * 1e9);
    const auto interval_ns = static_cast<std::int64_t>(config_.update_interval_s * 1e9);

    // Ends first, so a track that comes back in this very frame starts its next event after.
    for (auto it = open_.begin(); it != open_.end();) {
        // With a timeout of 2 s and a last sighting at 10.0 s, the event is kept at 11.9 s and
        // ends at 12.0 s.
        if (frame.mono_ns - it->second.last_seen_ns >= timeout_ns) {
            result_.changes.push_back(finish(it->second));
            ++finished_tracks_[it->first];
            it = open_.erase(it);
        } else {
            ++it;
        }
    }

    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const track::TrackedObject& t = tracks[i];
        if (t.state != track::TrackState::tracked) continue;
        const std::vector<std::string>& in_zones = i < zones.size() ? zones[i] : kNoZones;
        const auto found = open_.find(t.id);
        if (found == open_.end()) {
            Open o;
            EventRecord& r = o.record;
            const auto earlier = finished_tracks_.find(t.id);
            const bool first = earlier == finished_tracks_.end();
            r.id = first ? t.id : t.id + "-" + std::to_string(earlier->second + 1);
            r.camera = config_.camera;
            r.label = t.label;
            r.score = r.top_score = t.score;
            // The first sighting is known on the monotonic clock, so its age is subtracted: at
            // Unix time 1000.5 with an age of 0.3 s the start is 1000.2. A later event starts now,
            // because first_seen_ns belongs to the track's first event.
            r.start_time = first ? frame.unix_s - seconds(frame.mono_ns - t.first_seen_ns) : frame.unix_s;
            r.box = t.box;
            r.area = area_of(t.box);
            r.frame_time = frame.unix_s;
            r.has_snapshot = true;
            follow_zones(r, in_zones);
            o.reported = r;
            o.last_seen_ns = frame.mono_ns;
            o.reported_ns = frame.mono_ns;
            o.best_snapshot = t.score;
            result_.changes.push_back(EventChange{ChangeType::started, r, r});
            result_.snapshots.push_back(SnapshotWanted{r.id, r.label, t.score, t.box});
            open_.emplace(t.id, std::move(o));
            ++started_;
            continue;
        }
        Open& o = found->second;
        EventRecord& r = o.record;
        r.score = t.score;
        r.box = t.box;
        r.area = area_of(t.box);
        r.frame_time = frame.unix_s;
        o.last_seen_ns = frame.mono_ns;
        if (t.score > r.top_score) {
            r.top_score = t.score;
            o.pending = true;
        }
        if (follow_zones(r, in_zones)) o.pending = true;
        if (t.score > o.best_snapshot) {
            o.best_snapshot = t.score;
            result_.snapshots.push_back(SnapshotWanted{r.id, r.label, t.score, t.box});
        }
    }

    for (auto& [id, o] : open_) {
        // With an interval of 1 s and a report at 10.0 s, a new top score at 10.4 s stays pending
        // and goes out at the first frame from 11.0 s on.
        if (o.pending && frame.mono_ns - o.reported_ns >= interval_ns) {
            result_.changes.push_back(EventChange{ChangeType::updated, o.reported, o.record});
            o.reported = o.record;
            o.reported_ns = frame.mono_ns;
            o.pending = false;
        }
    }
    // A track the tracker dropped never comes back: forget how many events it had.
    if (!finished_tracks_.empty()) {
        std::set<std::string_view> alive;
        // Tracks in any state are added, so an object that is only out of sight keeps its count
        // and its next event gets a fresh id.
        for (const track::TrackedObject& t : tracks) alive.insert(t.id);
        std::erase_if(finished_tracks_, [&](const auto& entry) { return !alive.contains(entry.first); });
    }
    return result_;
}

std::vector<EventChange> EventEngine::end_all() {
    std::vector<EventChange> changes;
    for (auto& [id, o] : open_) changes.push_back(finish(o));
    open_.clear();
    finished_tracks_.clear();
    return changes;
}

}  // namespace events
