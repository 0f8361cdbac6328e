// The configuration's object filters on one frame's detections: labels, scores, sizes, shapes
// and masks. Pure functions of their arguments; any thread.
#pragma once

#include <span>

#include "config/camera_config.h"
#include "postproc/box.h"

namespace zones {

// The point that places a box: the middle of its bottom edge (where an object stands).
inline config::Point bottom_centre(const Box& b) {
    return {b.x, b.y + b.h * 0.5};
}

// The decode threshold the configuration needs: the decode's own 0.5, lowered to the smallest
// min_score of a tracked label when that is below it. Scores above 0.5 are the filters' job.
float decode_threshold(const config::CameraConfig& config);

// Whether a detection (prob above 0) is kept: its label is tracked, its prob is at least the
// label's min_score, its area (w x h) and ratio (w / h) lie within the label's bounds, and its
// bottom centre lies in no mask.
bool kept(const config::CameraConfig& config, const detection& d);

// Marks every detection that is not kept with prob 0 (the mark readers already skip); entries
// already at 0 stay so. Allocates nothing.
void apply_filters(const config::CameraConfig& config, std::span<detection> detections);

}  // namespace zones
