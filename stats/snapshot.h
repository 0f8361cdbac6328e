#pragma once
// A copy of every figure of stats::Registry at one moment: plain data that the renderers
// (stats/render.h) turn into text, so they are pure functions and testable on their own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stats/window.h"
#include "stream/stream_observer.h"

namespace stats {

// Counters. Each is a total since start plus a count per second over the window.
enum class Counter {
    frames_delivered,         // buffers the camera delivered
    frames_to_inference,      // of those, copied to the inference input
    frames_to_image,          // of those, converted for the image thread
    frames_skipped,           // of those, used by neither
    decodes,                  // network outputs decoded into a detection list
    pictures_published,       // JPEG pictures handed to the streaming server
    json_published,           // detection texts handed to the streaming server
    picture_bytes_published,  //
    json_bytes_published,     //
    pictures_sent,            // messages sent to "mjpeg" clients (each client, each send)
    json_sent,                // messages sent to "json" clients
    picture_bytes_sent,       //
    json_bytes_sent,          //
    pictures_dropped,         // pictures replaced before a client was sent them
    json_dropped,             // detection texts replaced before a client was sent them
};
inline constexpr int kCounterCount = static_cast<int>(Counter::json_dropped) + 1;
// The counter's name in /api/stats ("frames_delivered", ...).
std::string_view counter_name(Counter counter);

// Durations, in seconds: the stage times and the latencies.
enum class Timing {
    pre,                    // pre-processing of one frame (inference thread)
    inference,              // the network run of one frame (inference thread)
    post,                   // decoding of one frame (inference thread)
    image,                  // the image thread's whole work for one picture
    encode,                 // the JPEG encoding of one picture (image thread)
    capture_to_detections,  // camera capture -> the frame's detections published
    capture_to_picture,     // camera capture -> the picture handed to the streaming server
    capture_to_sent,        // camera capture -> the picture sent to a client (each send)
    accelerator_wait,       // the daemon's turn: REQUEST sent -> grant received
};
inline constexpr int kTimingCount = static_cast<int>(Timing::accelerator_wait) + 1;
inline constexpr int kStageCount = static_cast<int>(Timing::encode) + 1;  // the first ones are stages
std::string_view timing_name(Timing timing);

enum class DaemonState { none, connected, lost };
std::string_view daemon_state_name(DaemonState state);

struct CounterFigures {
    std::uint64_t total = 0;
    double rate = 0;  // per second over the window (the part of it since start)
    std::array<std::uint64_t, kWindowSeconds> per_second{};
};

struct TimingFigures {
    WindowedTimes::Totals totals;                         // since start: the Prometheus histogram
    std::uint64_t window_count = 0;                       // samples in the window
    double p50 = 0, p95 = 0;                              // over the window; NaN without samples
    std::array<double, kWindowSeconds> p50_per_second{};  // NaN for a second without samples
};

struct ClientFigures {
    std::uint64_t id = 0;  // numbered from 1 in the order of connection
    StreamProtocol protocol = StreamProtocol::mjpeg;
    double connected_seconds = 0;
    std::uint64_t sent = 0, dropped = 0, bytes = 0;
};

// One zone's objects as of the latest decode: all of them, and per label for every label the
// zone has held (label names as the model's label file has them).
struct ZoneFigures {
    std::string zone;
    std::uint64_t all = 0;
    std::vector<std::pair<std::string, std::uint64_t>> labels;
};

// Tracks and events (app_visicam's event wiring), read when the snapshot is taken.
struct EventFigures {
    std::uint64_t tracks_in_view = 0;     // confirmed tracks matched in the latest decoded frame
    std::uint64_t events_started = 0;     // since start
    std::uint64_t events_ended = 0;       // since start
    std::uint64_t store_bytes = 0;        // event database and snapshots on disk
    std::uint64_t snapshot_failures = 0;  // snapshot files that could not be written, since start
    std::vector<ZoneFigures> zones;       // in the configuration's order
};

// What one kind of output (a WebSocket protocol, /stream.mjpeg, /latest.jpg, an output
// registered from outside such as the RTSP re-stream) has done since start.
struct OutputFigures {
    std::string kind;           // stream_protocol_name(), or the name an extra output is registered by
    std::uint64_t clients = 0;  // connected now
    std::uint64_t sent = 0;     // pictures (payloads) sent, all clients together
    std::uint64_t skipped = 0;  // replaced before a client was sent them, all clients together
    std::optional<std::uint64_t> encoded_frames;  // an extra output's own encoder, when it has one
};

// An extra output's figures as its owner reports them (Registry::set_extra_output).
struct ExtraOutputFigures {
    std::uint64_t clients = 0, sent = 0, skipped = 0, encoded_frames = 0;
};

struct Snapshot {
    double uptime_seconds = 0;
    // The part of the window since start, in seconds (kWindowSeconds once the program has run
    // that long): what the rates divide by.
    double window_seconds = 0;
    std::string version, model_dir, camera, camera_state;
    DaemonState daemon = DaemonState::none;
    std::uint64_t region_offset = 0, region_size = 0;  // while connected
    // Seconds since the last picture handed to the server / the last detections published
    // (since start when there was none); the health check reads them.
    double picture_age_seconds = 0, detections_age_seconds = 0;
    bool any_picture = false, any_detections = false;
    std::array<CounterFigures, kCounterCount> counters{};
    std::array<TimingFigures, kTimingCount> timings{};
    std::array<int, kStreamProtocolCount> clients_connected{};
    std::vector<ClientFigures> clients;  // connected clients the registry keeps figures of
    std::optional<EventFigures> events;  // when the program has events (set_event_source)
    // Every built-in output kind in StreamProtocol order, then the extra outputs.
    std::vector<OutputFigures> outputs;
    // Where other programs take the outputs: name and address ("latest_jpg": "/latest.jpg"
    // (paths of the streaming port), an extra output's URL under its kind's name).
    std::vector<std::pair<std::string, std::string>> output_urls;

    const CounterFigures& operator[](Counter c) const { return counters[static_cast<int>(c)]; }
    const TimingFigures& operator[](Timing t) const { return timings[static_cast<int>(t)]; }
};

}  // namespace stats
