/*
 * Judges a snapshot by the age of its newest picture and detections, and joins what is stale into
 * a single line of text.
 */
#include <cstdio>

#include "stats/render.h"

namespace stats {

namespace {

std::string stale(const char* what, bool any, double age_seconds) {
    if (!any) return std::string("no ") + what + " yet";
    char text[64];
    std::snprintf(text, sizeof text, "no %s for %.1f s", what, age_seconds);
    return text;
}

}  // namespace

Health health(const Snapshot& s, double fresh_seconds) {
    std::string reason;
    // Written as a negated <= so that a NaN age counts as stale; an age equal to the limit is
    // still fresh.
    if (!s.any_picture || !(s.picture_age_seconds <= fresh_seconds)) {
        reason = stale("picture", s.any_picture, s.picture_age_seconds);
        if (!s.camera_state.empty()) reason += ": camera " + s.camera_state;
    }
    if (!s.any_detections || !(s.detections_age_seconds <= fresh_seconds)) {
        // With both stale the parts join as "no picture for 12.0 s; no detections yet".
        if (!reason.empty()) reason += "; ";
        reason += stale("detections", s.any_detections, s.detections_age_seconds);
        if (s.daemon == DaemonState::lost) reason += ": accelerator daemon lost";
    }
    if (reason.empty()) return {true, "ok"};
    // One line, whatever the camera state text holds.
    for (char& c : reason) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return {false, reason};
}

}  // namespace stats
