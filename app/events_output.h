// app_visicam's tracks and events, wired in one place: the tracker (track/tracker.h), the event
// engine (events/event_engine.h) and the event store (events/event_store.h), fed after every
// decode on the inference thread, and what the outputs take from them.
//
// Threads:
//  - frame_decoded: the inference thread only, once per decoded frame, while the camera frame
//    the detections came from is still in the accelerator input buffer. It runs the tracker, the
//    zones of the frame's configuration (zones/zone_tracker.h: a reloaded configuration applies
//    from the frame it was loaded for, keeping the zones it kept) and the engine, hands changes
//    and snapshot copies to the store (never blocks on the disk) and the tracks text to its sink.
//    The camera frame is copied (converted to BGRA) only in frames in which an event's score
//    improved; encoding and writing happen on the store's thread.
//  - tracks_at, occupancy: any thread (the image thread's overlay, the statistics); each shares a
//    short lock with frame_decoded.
//  - The sinks `event` and `snapshot` run on the store's worker thread, after the change is
//    committed (or failed to be: a full or read-only disk never stops the pipeline) and after a
//    snapshot file is written; `tracks` on the inference thread. None may block for long.
//  - store(), in_view(), started(), ended(): any thread.
//  - finish: the main thread, after the pipeline threads are joined and before the sinks'
//    targets go: ends the open events and writes everything queued.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/camera_config.h"
#include "events/event_engine.h"
#include "events/event_settings.h"
#include "events/event_store.h"
#include "postproc/box.h"
#include "track/tracker.h"
#include "zones/zone_tracker.h"

struct EventSinks {
    // The change's JSON text (events::change_text), in the engine's order.
    std::function<void(const std::string& text)> event;
    // The best snapshot so far of the newest event of `label`, as JPEG.
    std::function<void(const std::string& label, const std::vector<unsigned char>& jpeg)> snapshot;
    // The frame's tracks text (tracks_text), every decoded frame.
    std::function<void(const std::string& text)> tracks;
};

// A packed YUYV camera frame, valid for the duration of one call.
struct YuyvFrame {
    const unsigned char* data = nullptr;
    int width = 0;
    int height = 0;
};

// One track as drawn on a picture: its box predicted to the picture's capture time.
struct DrawnTrack {
    std::string id;
    std::string label;
    int class_id = 0;
    float score = 0;
    track::Corners box{};
};

class EventsOutput {
public:
    // Starts the store (its worker opens the database in the background); `labels` are the class
    // names by class id.
    EventsOutput(const events::EventSettings& settings, std::string camera, std::vector<std::string> labels,
                 EventSinks sinks);
    ~EventsOutput();  // finish()
    EventsOutput(const EventsOutput&) = delete;
    EventsOutput& operator=(const EventsOutput&) = delete;

    // One decoded frame: its detections, the capture time (CLOCK_MONOTONIC ns), the camera's
    // sequence number, the camera frame itself and the configuration the frame was decoded with
    // (its zones).
    void frame_decoded(const std::vector<detection>& detections, std::int64_t capture_ns, std::uint32_t sequence,
                       const YuyvFrame& frame, const std::shared_ptr<const config::CameraConfig>& config);

    // The tracks in view as of the latest decode, each box predicted to `t_ns`.
    std::vector<DrawnTrack> tracks_at(std::int64_t t_ns) const;

    // Every zone's counts as of the latest decode (zones::ZoneTracker::occupancy; null before
    // the first decode). The table is replaced, never changed, when a count or a zone changes, so
    // a holder keeps a consistent one; the inference thread hands it to MQTT with the frame.
    std::shared_ptr<const std::vector<zones::ZoneCount>> occupancy() const;

    void finish();

    const events::EventStore& store() const { return *store_; }
    std::size_t in_view() const { return tracker_.in_view(); }
    std::uint64_t started() const { return engine_.started(); }
    std::uint64_t ended() const { return engine_.ended(); }

private:
    void follow_zones(const std::vector<track::TrackedObject>& tracks, std::int64_t capture_ns,
                      const std::shared_ptr<const config::CameraConfig>& config);
    void committed(const events::EventChange& change);
    void snapshot_saved(const events::SnapshotJob& job, const std::vector<unsigned char>& jpeg);

    EventSinks sinks_;
    mutable std::mutex tracks_mutex_;  // tracker_ and in_view_ against tracks_at
    track::Tracker tracker_;
    std::vector<track::TrackedObject> in_view_;
    zones::ZoneTracker zones_;                                        // inference thread
    std::vector<zones::ZoneObject> zone_objects_;                     // inference thread's scratch
    std::vector<std::vector<std::string>> track_zones_;               // per track of the frame: its zones now
    mutable std::mutex occupancy_mutex_;                              // occupancy_ against occupancy()
    std::shared_ptr<const std::vector<zones::ZoneCount>> occupancy_;  // written by the inference thread
    events::EventEngine engine_;  // inference thread (finish: main, after the joins)
    std::mutex newest_mutex_;
    std::map<std::string, std::string> newest_by_label_;  // label -> newest event id; newest_mutex_
    std::string text_;                                    // inference thread's scratch
    bool finished_ = false;
    std::unique_ptr<events::EventStore> store_;  // last member: its worker calls back into the above
};

// {"frame": F, "time": T, "tracks": [{"id", "label", "class", "score", "box", "velocity",
// "zones"}]}: the tracks the tracker matched in this frame (not those it only predicts), written
// into `out`. `zones` holds each track's current zones, one entry per track (missing entries: none).
void tracks_text(std::uint32_t sequence, double unix_s, const std::vector<track::TrackedObject>& tracks,
                 std::span<const std::vector<std::string>> zones, std::string& out);

// VISICAM_OVERLAY: unset or empty draws the detections (false), "tracks" the tracks' boxes
// predicted to each picture's own capture time (true); anything else is nullopt and `problem` one
// line.
std::optional<bool> overlay_tracks_setting(const char* value, std::string* problem);

// A CLOCK_MONOTONIC time in Unix seconds, through the offset between the two clocks now.
double unix_seconds_of(std::int64_t monotonic_ns);
