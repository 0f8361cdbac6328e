// One camera's configuration (VISICAM_CONFIG): which detections count, where, and the zones.
// A plain value made by the parser (config/config_parser.h) and never changed afterwards; the
// pipeline shares it as std::shared_ptr<const CameraConfig> (config/active_config.h), so a
// reload replaces it whole and a thread that holds one keeps a consistent view.
//
// Coordinates are camera pixels of the 640 x 480 frame, the space the decoded boxes are in.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace config {

inline constexpr double kFrameWidth = 640;
inline constexpr double kFrameHeight = 480;
// The decode's own threshold (postproc/candidates.h kDecodeThreshold): min_score's default.
inline constexpr float kDefaultMinScore = 0.5f;
// The largest values a file may give: the frame's area, and 640 pixels wide over 1 high.
inline constexpr double kMaxArea = kFrameWidth * kFrameHeight;
inline constexpr double kMaxRatio = kFrameWidth;
// An upper bound that is not set: no limit (the decoded boxes may reach past the frame).
inline constexpr double kNoLimit = std::numeric_limits<double>::infinity();

struct Point {
    double x;
    double y;
};

// A simple polygon (at least 3 points, no crossing edges), its edges joining consecutive points
// and the last to the first.
using Polygon = std::vector<Point>;

// What one label must be to count. Resolved at parse time: min_score is the label's own filter
// value or else detect.min_score.
struct LabelRule {
    bool tracked = true;    // listed in objects.track (all labels when it is absent)
    bool filtered = false;  // has an entry under objects.filters
    float min_score = kDefaultMinScore;
    double min_area = 0;  // box width x height, camera pixels
    double max_area = kNoLimit;
    double min_ratio = 0;  // box width / height
    double max_ratio = kNoLimit;
};

struct Zone {
    std::string name;  // lower-case letters, digits and '_'
    Polygon coordinates;
    std::vector<bool> labels;   // per class id: whether objects of that label count here
    int inertia = 3;            // consecutive decodes inside before an object is in the zone
    double loitering_time = 0;  // seconds inside before an object is in the zone
};

struct CameraConfig {
    float min_score = kDefaultMinScore;  // detect.min_score
    std::vector<LabelRule> labels;       // per class id, one per program label
    std::vector<Polygon> masks;
    std::vector<Zone> zones;  // in the file's order
    bool draw_zones = false;

    // The configuration with no file: every label kept at the decode's threshold, no masks, no
    // zones. Filtering with it keeps every decoded detection.
    static CameraConfig defaults(std::size_t label_count) {
        CameraConfig c;
        c.labels.assign(label_count, LabelRule{});
        return c;
    }
};

}  // namespace config
