/*
 * Turns scripted objects into the detections of one frame time. detections_at goes through the
 * objects in order, drops those detected_at rules out and fills the rest from box_at and score_at,
 * so hiding wins over a low score. The frame helpers supply the times, starting at 0, and
 * corners_iou compares boxes.
 */
#include "tests/track/scenario.h"

#include <algorithm>
#include <random>

namespace track_test {

bool SceneObject::detected_at(double t) const {
    if (!present.contains(t)) return false;
    return std::none_of(hidden.begin(), hidden.end(), [t](const Interval& i) { return i.contains(t); });
}

float SceneObject::score_at(double t) const {
    const bool is_low = std::any_of(low.begin(), low.end(), [t](const Interval& i) { return i.contains(t); });
    return is_low ? low_score : score;
}

std::vector<double> even_frames(int count, double interval_s) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) times.push_back(i * interval_s);
    return times;
}

std::vector<double> uneven_frames(int count, double min_s, double max_s, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> step(min_s, max_s);
    std::vector<double> times;
    double t = 0;
    for (int i = 0; i < count; ++i) {
        times.push_back(t);
        t += step(random);
    }
    return times;
}

std::vector<detection> detections_at(const std::vector<SceneObject>& objects, double t) {
    std::vector<detection> out;
    for (const SceneObject& o : objects) {
        if (o.detected_at(t)) out.push_back(detection{o.box_at(t), o.class_id, o.score_at(t)});
    }
    return out;
}

float corners_iou(const track::Corners& a, const Box& b) {
    // box_iou takes centre and size: corners (10, 20, 30, 60) become centre (20, 40), size 20 by
    // 40.
    const Box box_a{(a[0] + a[2]) * 0.5f, (a[1] + a[3]) * 0.5f, a[2] - a[0], a[3] - a[1]};
    return box_iou(box_a, b);
}

}  // namespace track_test
