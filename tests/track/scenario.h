// Synthetic detection sequences for the tracker and event tests: objects moving at constant
// velocity, hidden or reported at a low score over time intervals, sampled at given frame times.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "postproc/box.h"
#include "track/track_types.h"

namespace track_test {

constexpr std::int64_t kSecond = 1'000'000'000;

struct Interval {
    double from_s;
    double to_s;
    bool contains(double t) const { return t >= from_s && t < to_s; }
};

struct SceneObject {
    int class_id = 0;
    float x0 = 0, y0 = 0;  // centre at time 0
    float vx = 0, vy = 0;  // px/s
    float w = 60, h = 120;
    float score = 0.9f;
    std::vector<Interval> hidden;  // not detected
    std::vector<Interval> low;     // detected with low_score instead
    float low_score = 0.5f;
    Interval present{0, 1e9};  // exists only within
    double stop_s = 1e9;       // stands still from then on

    Box box_at(double t) const {
        const auto moved = static_cast<float>(std::min(t, stop_s));
        return Box{x0 + vx * moved, y0 + vy * moved, w, h};
    }
    bool detected_at(double t) const;
    float score_at(double t) const;
};

// Frame times in seconds: `count` frames `interval_s` apart.
std::vector<double> even_frames(int count, double interval_s);
// Frame times with intervals drawn from [min_s, max_s] (seeded).
std::vector<double> uneven_frames(int count, double min_s, double max_s, unsigned seed);

// The detections of frame time t.
std::vector<detection> detections_at(const std::vector<SceneObject>& objects, double t);

// Capture time in ns of scene time t (an arbitrary monotonic origin, as on a real clock).
inline std::int64_t capture_ns(double t) {
    return 5 * kSecond + static_cast<std::int64_t>(t * 1e9);
}

// Corner-box IoU.
float corners_iou(const track::Corners& a, const Box& b);

}  // namespace track_test
