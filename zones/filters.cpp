/*
 * Decides which detections survive the camera's rules, marking the others in place so that their
 * positions do not shift.
 */
#include "zones/filters.h"

#include <algorithm>

#include "zones/polygon.h"

namespace zones {

float decode_threshold(const config::CameraConfig& config) {
    float threshold = config::kDefaultMinScore;
    // Can only lower the default: tracked labels at 0.3 and 0.7 give 0.3, and kept then holds the
    // second label to its 0.7.
    for (const config::LabelRule& rule : config.labels)
        if (rule.tracked) threshold = std::min(threshold, rule.min_score);
    return threshold;
}

bool kept(const config::CameraConfig& config, const detection& d) {
    if (d.c < 0 || static_cast<std::size_t>(d.c) >= config.labels.size()) return false;
    const config::LabelRule& rule = config.labels[static_cast<std::size_t>(d.c)];
    // Written as a negated >= so that a NaN prob is rejected too.
    if (!rule.tracked || !(d.prob >= rule.min_score)) return false;
    const double w = d.bbox.w, h = d.bbox.h;
    const double area = w * h;
    if (area < rule.min_area || area > rule.max_area) return false;
    // Skipped when neither ratio bound is set, so a box without height is not refused here for
    // that alone.
    if (rule.min_ratio > 0 || rule.max_ratio < config::kNoLimit) {
        if (!(h > 0)) return false;  // no ratio to compare
        const double ratio = w / h;
        if (ratio < rule.min_ratio || ratio > rule.max_ratio) return false;
    }
    const config::Point foot = bottom_centre(d.bbox);
    return std::none_of(config.masks.begin(), config.masks.end(),
                        [&](const config::Polygon& mask) { return contains(mask, foot); });
}

void apply_filters(const config::CameraConfig& config, std::span<detection> detections) {
    for (detection& d : detections)
        if (d.prob != 0 && !kept(config, d)) d.prob = 0;
}

}  // namespace zones
