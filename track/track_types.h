// What the tracker hands out per frame, and the box arithmetic its parts share. Boxes are camera
// pixels (the frame the detections' boxes are in, 640 x 480 on the camera), corners
// [x1, y1, x2, y2]; velocities pixels per second; times CLOCK_MONOTONIC nanoseconds (the frames'
// capture times, stats::now_ns).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "postproc/box.h"

namespace track {

using Corners = std::array<float, 4>;  // x1, y1, x2, y2

inline Corners corners_of(const Box& b) {
    return {b.x - b.w * 0.5f, b.y - b.h * 0.5f, b.x + b.w * 0.5f, b.y + b.h * 0.5f};
}

enum class TrackState {
    tracked,  // matched to a detection in the latest frame
    lost,     // not matched in the latest frame; kept (and predicted) until the lost limit
};

const char* state_name(TrackState state);

// One confirmed track as of the latest frame.
struct TrackedObject {
    std::string id;  // unique for the camera across restarts (track_ids.h)
    std::string label;
    int class_id = 0;
    float score = 0;                  // the last matched detection's score
    Corners box{};                    // the filtered box at the frame's capture time
    Box detected{};                   // the box of the latest detection matched to it (centre, size)
    std::array<float, 2> velocity{};  // centre velocity, px/s
    TrackState state = TrackState::tracked;
    std::int64_t first_seen_ns = 0;  // capture time of the track's first detection
    std::int64_t last_seen_ns = 0;   // capture time of its latest matched detection
};

}  // namespace track
