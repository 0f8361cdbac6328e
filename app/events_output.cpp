/*
 * Turns each frame's detections into tracks, zone membership, events and snapshots, and passes the
 * results to whichever sinks are set. frame_decoded drives the chain in a fixed order: the
 * tracker, then the zones, then the event engine, whose changes go to the store; the store calls
 * back through committed and snapshot_saved, which feed the event and snapshot sinks. Separate
 * locks cover the tracks, the occupancy table and the newest event of each label, so readers such
 * as tracks_at and occupancy do not wait for the whole chain. finish ends the open events and
 * flushes the store.
 */
#include "app/events_output.h"

#include <time.h>

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "image/yuyv_convert.h"

namespace {

events::StoreConfig store_config(const events::EventSettings& settings) {
    events::StoreConfig config;
    config.dir = settings.dir;
    config.max_bytes = settings.max_bytes;
    config.days = settings.days;
    return config;
}

std::int64_t clock_ns(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

std::optional<bool> overlay_tracks_setting(const char* value, std::string* problem) {
    // An empty value counts as unset; an empty result is kept for a value that is neither, with
    // the reason in problem.
    if (value == nullptr || *value == '\0') return false;
    if (std::string_view(value) == "tracks") return true;
    *problem = std::string("VISICAM_OVERLAY='") + value + "' is not 'tracks' (or unset for the detections)";
    return std::nullopt;
}

double unix_seconds_of(std::int64_t monotonic_ns) {
    const std::int64_t mono_now = clock_ns(CLOCK_MONOTONIC);
    const std::int64_t real_now = clock_ns(CLOCK_REALTIME);
    // The frame's age on the monotonic clock is taken off the current wall time: a capture at 5 s,
    // read when the clocks show 7 s and 1000 s, gives 998 s. A later wall-clock adjustment
    // therefore does not disturb the age.
    return static_cast<double>(real_now - (mono_now - monotonic_ns)) * 1e-9;
}

void tracks_text(std::uint32_t sequence, double unix_s, const std::vector<track::TrackedObject>& tracks,
                 std::span<const std::vector<std::string>> zones, std::string& out) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const track::TrackedObject& t = tracks[i];
        // Skipping by state rather than compacting the list first keeps i valid for zones, which
        // is indexed like tracks.
        if (t.state != track::TrackState::tracked) continue;
        list.push_back({{"id", t.id},
                        {"label", t.label},
                        {"class", t.class_id},
                        {"score", t.score},
                        {"box", t.box},
                        {"velocity", t.velocity},
                        {"zones", i < zones.size() ? zones[i] : std::vector<std::string>{}}});
    }
    const nlohmann::json text = {{"frame", sequence}, {"time", unix_s}, {"tracks", std::move(list)}};
    // Labels come from the model's label file: odd bytes are replaced, never thrown on.
    out = text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

EventsOutput::EventsOutput(const events::EventSettings& settings, std::string camera, std::vector<std::string> labels,
                           EventSinks sinks)
    : sinks_(std::move(sinks)),
      tracker_(track::TrackerConfig{}, labels, track::TrackIdSource::from_clock()),
      zones_(std::make_shared<const config::CameraConfig>(config::CameraConfig::defaults(labels.size()))),
      engine_(events::EngineConfig{std::move(camera), settings.timeout_s, 1.0}) {
    events::StoreConfig config = store_config(settings);
    // Both callbacks capture this, so the object must stay at its address and outlive the store's
    // use of them.
    config.committed = [this](const events::EventChange& change, bool) { committed(change); };
    config.snapshot_saved = [this](const events::SnapshotJob& job, const std::vector<unsigned char>& jpeg) {
        snapshot_saved(job, jpeg);
    };
    store_ = std::make_unique<events::EventStore>(std::move(config));
}

EventsOutput::~EventsOutput() {
    // Runs before any member is destroyed, so the last events are recorded while the sinks and the
    // label table still exist.
    finish();
}

void EventsOutput::frame_decoded(const std::vector<detection>& detections, std::int64_t capture_ns,
                                 std::uint32_t sequence, const YuyvFrame& frame,
                                 const std::shared_ptr<const config::CameraConfig>& config) {
    const events::FrameTime time{capture_ns, unix_seconds_of(capture_ns)};
    const std::vector<track::TrackedObject>* tracks = nullptr;
    {
        // Covers the tracker update and the copy together, so that tracks_at never pairs a new
        // tracker state with the previous frame's list. The tracks pointer is used after the lock
        // is released, which relies on no other update running before this call ends.
        const std::lock_guard lock(tracks_mutex_);
        tracks = &tracker_.update(detections, capture_ns);
        in_view_.clear();
        for (const track::TrackedObject& t : *tracks) {
            if (t.state == track::TrackState::tracked) in_view_.push_back(t);
        }
    }
    // Has to precede the engine step, which reads the track_zones_ filled here.
    follow_zones(*tracks, capture_ns, config);
    const events::StepResult& step = engine_.step(*tracks, time, track_zones_);
    for (const events::EventChange& change : step.changes) {
        if (change.type == events::ChangeType::started) {
            // Noted before this frame's snapshots are requested, so snapshot_saved can already
            // recognise the new event as the newest of its label.
            const std::lock_guard lock(newest_mutex_);
            newest_by_label_[change.after.label] = change.after.id;
        }
        store_->record(change);
    }
    // The conversion is costly, so it is done only when a snapshot is wanted and the frame really
    // has pixels.
    if (!step.snapshots.empty() && frame.data != nullptr && frame.width > 0 && frame.height > 0) {
        // The one copy of the frame, shared by this frame's snapshots (read-only from here on).
        cv::Mat bgra(frame.height, frame.width, CV_8UC4);
        yuyv_to_bgra(frame.data, bgra.data, static_cast<std::size_t>(frame.width) * frame.height);
        for (const events::SnapshotWanted& wanted : step.snapshots) {
            // Copying a cv::Mat shares its reference-counted pixels, so a job that holds one keeps
            // them alive after this function returns.
            store_->save_snapshot(events::SnapshotJob{wanted.event_id, bgra, wanted.box, wanted.label, wanted.score});
        }
    }
    // Without a tracks sink the JSON text is not built at all.
    if (sinks_.tracks) {
        tracks_text(sequence, time.unix_s, *tracks, track_zones_, text_);
        sinks_.tracks(text_);
    }
}

void EventsOutput::follow_zones(const std::vector<track::TrackedObject>& tracks, std::int64_t capture_ns,
                                const std::shared_ptr<const config::CameraConfig>& config) {
    // A null configuration leaves the zones as they were last configured.
    if (config) zones_.reconfigure(config);
    // A zone sees where the detector found the object in this frame (the matched detection's
    // box), not the smoothed box, which lags behind a moving object. Lost tracks are passed as not
    // seen: a missed detection or an occlusion neither restarts an object's way into a zone nor
    // takes it out; only objects seen in this frame are counted.
    zone_objects_.clear();
    for (const track::TrackedObject& t : tracks)
        zone_objects_.push_back({t.id, t.class_id, t.detected, t.state == track::TrackState::tracked});
    zones_.update(static_cast<double>(capture_ns) * 1e-9, zone_objects_);
    // Resized to match tracks, so entry i always belongs to tracks[i], lost tracks included.
    track_zones_.resize(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) track_zones_[i] = zones_.current_zones(tracks[i].id);

    std::vector<zones::ZoneCount> occupancy = zones_.occupancy();
    // An unchanged table is not replaced, which spares an allocation and the lock on most quiet
    // frames; the first table is stored even if it is empty.
    if (occupancy_ && occupancy == *occupancy_) return;  // only this thread writes occupancy_
    auto table = std::make_shared<const std::vector<zones::ZoneCount>>(std::move(occupancy));
    const std::lock_guard lock(occupancy_mutex_);
    // Readers hold a shared pointer to a constant table, so one fetched earlier stays intact after
    // this swap.
    occupancy_ = std::move(table);
}

std::shared_ptr<const std::vector<zones::ZoneCount>> EventsOutput::occupancy() const {
    const std::lock_guard lock(occupancy_mutex_);
    return occupancy_;
}

std::vector<DrawnTrack> EventsOutput::tracks_at(std::int64_t t_ns) const {
    std::vector<DrawnTrack> drawn;
    const std::lock_guard lock(tracks_mutex_);
    drawn.reserve(in_view_.size());
    for (const track::TrackedObject& t : in_view_) {
        // The tracker works out the box for the requested time; when it has none for this id, the
        // box stored with the last decoded frame is used.
        const std::optional<track::Corners> box = tracker_.box_at(t.id, t_ns);
        drawn.push_back(DrawnTrack{t.id, t.label, t.class_id, t.score, box.value_or(t.box)});
    }
    return drawn;
}

void EventsOutput::finish() {
    // Makes a second call harmless, as when the destructor follows an explicit finish().
    if (finished_) return;
    finished_ = true;
    // The closing changes must be handed to the store before the flush below, or the flush would
    // not cover them.
    for (events::EventChange& change : engine_.end_all()) store_->record(std::move(change));
    store_->flush();
}

void EventsOutput::committed(const events::EventChange& change) {
    if (sinks_.event) sinks_.event(events::change_text(change));
}

void EventsOutput::snapshot_saved(const events::SnapshotJob& job, const std::vector<unsigned char>& jpeg) {
    if (!sinks_.snapshot) return;
    {
        const std::lock_guard lock(newest_mutex_);
        const auto newest = newest_by_label_.find(job.label);
        // If event A of a label is followed by event B, a snapshot of A that is saved late is
        // dropped here, so it cannot replace B's picture at the sink.
        if (newest == newest_by_label_.end() || newest->second != job.event_id) return;
    }
    // Called after the lock is released, so a slow sink does not hold up frame_decoded when it
    // notes a new event.
    sinks_.snapshot(job.label, jpeg);
}
