#pragma once
// The texts of the HTTP paths, each a pure function of a Snapshot (any thread; they allocate).

#include <string>

#include "stats/snapshot.h"

namespace stats {

// Pictures and detections older than this make the program unhealthy.
inline constexpr double kFreshSeconds = 2.0;

struct Health {
    bool ok = false;
    // "ok", or one line that says what is stale and what is known about why, e.g.
    // "no picture for 3.2 s: camera stalled", "no detections for 5.0 s: accelerator daemon lost",
    // "no picture yet" (both, separated by "; ", when both are stale). Unhealthy until the first
    // picture and detections, so a program that has just started is not ready yet.
    std::string reason;
};
Health health(const Snapshot& snapshot, double fresh_seconds = kFreshSeconds);

// GET /api/stats: one JSON document. Times in seconds, rates per second, over the window of
// the last kWindowSeconds whole seconds:
//   {"version", "uptime_s", "model_dir", "camera", "camera_state",
//    "daemon": {"state": "none"|"connected"|"lost", "region_offset", "region_size"},
//    "health": {"ok", "reason"}, "window_s",
//    "counters": {name: total}, "rates": {name: per second},
//    "times": {name: {"p50", "p95", "count"}}        (p50/p95 null without samples)
//    "clients": {"connected": {"mjpeg", "json"},
//                "list": [{"id", "protocol", "connected_s", "sent", "dropped", "bytes"}]},
//    "series": {"step_s": 1, "counts": {name: [per second]}, "p50": {name: [per second]}},
//    "outputs": {kind: {"clients", "sent", "skipped"[, "encoded_frames"]}},
//    "output_urls": {"latest_jpg": "/latest.jpg", "stream_mjpeg": "/stream.mjpeg"[, kind: URL]}}
// Output kinds are mjpeg, json, tracks, http_mjpeg, still and the extra outputs registered
// (rtsp); the paths of output_urls are on this port, an extra output's URL is its own.
// Names are counter_name() and timing_name(); each series lists the window's seconds, oldest
// first (a p50 is null for a second without samples).
std::string render_json(const Snapshot& snapshot);

// GET /metrics: Prometheus text exposition format 0.0.4, every name prefixed "visicam_",
// counters ending in "_total", stage times and latencies as histograms in seconds.
inline constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";
std::string render_prometheus(const Snapshot& snapshot);

}  // namespace stats
