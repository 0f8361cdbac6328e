/*
 * Gives counters, timings and daemon states the names that the renderers print as JSON keys, JSON
 * values or label values. Counter and timing names are looked up by the enumerator's number, so
 * each table must follow its enum's order.
 */
#include "stats/snapshot.h"

namespace stats {

namespace {

// Swapped entries would still compile and put figures under the wrong names; a missing last one
// would leave an empty name.
constexpr std::array<std::string_view, kCounterCount> kCounterNames = {
    "frames_delivered",   "frames_to_inference", "frames_to_image",         "frames_skipped",       "decodes",
    "pictures_published", "json_published",      "picture_bytes_published", "json_bytes_published", "pictures_sent",
    "json_sent",          "picture_bytes_sent",  "json_bytes_sent",         "pictures_dropped",     "json_dropped",
};

constexpr std::array<std::string_view, kTimingCount> kTimingNames = {
    "pre",
    "inference",
    "post",
    "image",
    "encode",
    "capture_to_detections",
    "capture_to_picture",
    "capture_to_sent",
    "accelerator_wait",
};

}  // namespace

std::string_view counter_name(Counter counter) {
    // The index is not checked, so the value must be a real enumerator.
    return kCounterNames[static_cast<int>(counter)];
}

std::string_view timing_name(Timing timing) {
    return kTimingNames[static_cast<int>(timing)];
}

std::string_view daemon_state_name(DaemonState state) {
    // Without a default label, compilers can warn about an unhandled new state.
    switch (state) {
        case DaemonState::connected:
            return "connected";
        case DaemonState::lost:
            return "lost";
        case DaemonState::none:
            break;
    }
    return "none";
}

}  // namespace stats
