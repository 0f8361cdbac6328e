// A ByteTrack-style multi-object tracker: per-frame detections in, tracks with stable ids out.
// Pure: no globals, no I/O, no threads, no clock of its own (every time is a frame's capture
// time given by the caller). One instance per camera, used by one thread at a time (the
// application's inference thread, right after the decode); box_at() may be called between
// updates by the same thread, or by others under the caller's own lock.
//
// Per frame (update):
//  1. Every track is predicted to the frame's capture time by its Kalman filter (box_motion.h);
//     frame intervals may vary.
//  2. High-score detections (score >= high_score) are matched to the confirmed tracks, tracked
//     and lost, by IoU of the predicted box (a lost track also by a centre-distance gate scaled by
//     its size, so an object that reappears near its predicted place after an occlusion keeps its
//     id).
//  3. The remaining detections with low_score <= score < high_score are matched to the remaining
//     tracked (not lost) tracks: they keep a track alive but never start one.
//  4. Still unmatched high-score detections are matched to tentative tracks; the rest start new
//     tentative tracks.
//  Every round is a maximum-similarity assignment (assignment.h) and never pairs different
//  classes. A tentative track is confirmed (and gets its id, track_ids.h) once it was matched in
//  confirm_hits of its first confirm_window frames, and dropped once it no longer can be. A
//  confirmed track not matched in a frame is lost; it is dropped when it has not been matched for
//  longer than lost_limit_ns.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "postproc/box.h"
#include "track/box_motion.h"
#include "track/track_ids.h"
#include "track/track_types.h"

namespace track {

struct TrackerConfig {
    float high_score = 0.6f;                     // detections at or above start and match tracks first
    float low_score = 0.1f;                      // detections below are ignored
    float match_iou = 0.2f;                      // least IoU (or gate similarity) for rounds 2 and 4
    float low_match_iou = 0.3f;                  // least IoU for the low-score round
    int confirm_hits = 3;                        // matched in this many ...
    int confirm_window = 5;                      // ... of a track's first frames confirms it
    std::int64_t lost_limit_ns = 2'000'000'000;  // a lost track is kept this long after its last match
    float reacquire_gate = 1.0f;                 // lost tracks: centre distance up to this many box sizes
};

class Tracker {
public:
    // `labels`: class names by class id (postproc's label_file_map in the application); a class
    // without a name is labelled by its number.
    Tracker(TrackerConfig config, std::vector<std::string> labels, TrackIdSource ids);

    // Folds one frame's detections in and returns the confirmed tracks (tracked and lost), in
    // the order the tracks started. Entries with prob 0 (suppressed), not finite or of no area
    // are skipped. A capture time earlier than the previous frame's is taken as the previous one.
    // The reference stays valid until the next update.
    const std::vector<TrackedObject>& update(const std::vector<detection>& detections, std::int64_t capture_ns);

    // The box a confirmed track is predicted to have at `t_ns` (for drawing it where the object
    // is at a picture's own capture time); nullopt for an unknown or dropped id.
    std::optional<Corners> box_at(std::string_view id, std::int64_t t_ns) const;

    // Confirmed tracks matched in the latest frame. Any thread may read it (statistics).
    std::size_t in_view() const { return in_view_.load(std::memory_order_relaxed); }

private:
    struct Track {
        BoxMotion motion;
        std::string id;  // empty while tentative
        int class_id;
        float score;
        std::int64_t first_seen_ns;
        std::int64_t last_seen_ns;
        int frames = 1;  // frames since the first detection, that one included
        int hits = 1;
        bool matched = true;  // in the latest frame
        bool lost = false;    // confirmed and not matched in the latest frame
        Box detected{};       // the latest matched detection's box
    };

    float similarity(const Track& t, const Box& predicted, const detection& d, bool gate) const;
    void match_round(const std::vector<std::size_t>& rows, std::vector<std::size_t>& cols,
                     const std::vector<detection>& detections, float least, bool gate, std::int64_t t_ns);

    TrackerConfig config_;
    std::vector<std::string> labels_;
    TrackIdSource ids_;
    std::vector<Track> tracks_;
    std::vector<TrackedObject> out_;
    std::int64_t last_frame_ns_ = 0;
    std::atomic<std::size_t> in_view_{0};
    // Per-frame scratch kept between calls.
    std::vector<float> scratch_similarity_;
};

}  // namespace track
