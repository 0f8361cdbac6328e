#pragma once
// The process's statistics: counters, stage times, latencies and states, fed by the pipeline's
// threads, the streaming server and the accelerator daemon's client, read by the HTTP paths
// /api/stats, /metrics and /healthz (stats/render.h, stats/http_routes.h).
//
// Contract
//  - One Registry per process (about 1.3 MiB: make it a global or put it on the heap); it must
//    outlive every thread that feeds it and the server whose routes read it.
//  - Times are CLOCK_MONOTONIC (std::chrono::steady_clock) nanoseconds, as now_ns() returns;
//    a frame's capture time is such a stamp (the camera driver's buffer timestamp, or the
//    dequeue time where the driver gives none) and travels with the frame. Durations are given in seconds (double) or
//    nanoseconds.
//  - Every update below is lock-free (relaxed atomics, a compare-exchange per window word),
//    allocates nothing and may be called from any thread; the thread named with each is the one
//    the pipeline calls it from. The exceptions, called on changes only, never per frame:
//    set_info, set_camera_state and set_daemon take a short lock and may allocate (they copy
//    text).
//  - snapshot() may run concurrently with all updates; it allocates (it is for the HTTP path).
//    Figures updated during a snapshot appear in it or in the next one (so two figures of one
//    update, such as a client's sends and bytes, may be one update apart); counters never go
//    back.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "stats/snapshot.h"
#include "stats/window.h"
#include "stream/stream_observer.h"

namespace stats {

// Steady-clock nanoseconds (CLOCK_MONOTONIC).
std::int64_t now_ns();
// The build's version: git describe of the source tree when it was configured, else the
// project's version.
std::string_view build_version();

class Registry final : public StreamObserver {
public:
    using Clock = std::function<std::int64_t()>;  // steady-clock nanoseconds
    // Per-client figures are kept for this many connected clients at once; clients beyond
    // count into the totals only.
    static constexpr int kMaxClients = 64;

    // `clock` is read on every update; tests pass a fake one. Uptime counts from here.
    explicit Registry(Clock clock = now_ns);
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // --- capture thread, once per buffer the camera delivers (warm-up frames included):
    // whether the frame went to the inference input and/or to the image thread's frame. A
    // frame neither took counts as skipped.
    void frame_delivered(bool to_inference, bool to_image);

    // --- inference thread, once per frame:
    // each stage's duration as it completes (Timing::pre, ::inference, ::post) ...
    void stage_time(Timing stage, double seconds);
    void stage_time_ns(Timing stage, std::int64_t ns);
    // ... each wait for the daemon's turn (REQUEST -> grant), twice a frame with a daemon ...
    void accelerator_wait(double seconds);
    // ... and, once the frame's detections replaced the shared list, with the capture time of
    // the frame they came from: one decode, the capture -> detections latency, and detections
    // count as fresh for the health check.
    void detections_published(std::int64_t capture_ns);

    // --- image thread, once per picture:
    // Timing::encode for the JPEG encoding and Timing::image for the thread's whole work on
    // the picture, through stage_time; then right after WSServer::setFrame, with the capture
    // time of the camera frame the picture shows: a published picture, its bytes, the
    // capture -> picture latency, and pictures count as fresh for the health check;
    void picture_published(std::int64_t capture_ns, std::size_t bytes);
    // and right after WSServer::setJSON.
    void json_published(std::size_t bytes);

    // --- streaming server's service thread (StreamObserver; WSServer::setObserver(&registry)).
    std::uint64_t clientConnected(StreamProtocol protocol) override;
    void clientSent(std::uint64_t client, StreamProtocol protocol, std::size_t bytes, std::int64_t capture_ns) override;
    void clientDropped(std::uint64_t client, StreamProtocol protocol, std::uint64_t count) override;
    void clientClosed(std::uint64_t client) override;

    // --- on changes only (short lock, may allocate):
    // start-up: the model directory and the camera (device node or URL);
    void set_info(std::string_view model_dir, std::string_view camera);
    // the camera's state in a few words ("streaming", "stalled", "reconnecting", ...);
    void set_camera_state(std::string_view state);
    // the daemon client (inference thread): none (working without the daemon), connected with
    // its region (offset and size in the accelerator area), lost (the connection broke).
    void set_daemon(DaemonState state, std::uint64_t region_offset = 0, std::uint64_t region_size = 0);

    // main thread, before the server starts: where the tracks and events figures come from
    // (called by snapshot(), on the server's thread; it must be safe there). Never set: the
    // snapshot has none.
    void set_event_source(std::function<EventFigures()> source);
    // An output served outside the streaming server (the RTSP re-stream): its figures under
    // `kind` in /api/stats and /metrics, and `url` (how other programs reach it) among the
    // output URLs. `source` is called by snapshot(), on the server's thread, under a lock: it must
    // be quick and safe there. A second call for the same kind replaces the first; a null source
    // removes it. Any thread, on changes only.
    void set_extra_output(std::string_view kind, std::string_view url, std::function<ExtraOutputFigures()> source);

    // Everything at this moment (any thread; allocates).
    Snapshot snapshot() const;

private:
    // One connected client's figures. `serial` changes on every claim; a reader takes a row
    // only when serial and state are the same before and after reading it.
    struct ClientSlot {
        std::atomic<int> state{0};  // 0 free, 1 being claimed, 2 live
        std::atomic<std::uint64_t> serial{0};
        std::atomic<int> protocol{0};
        std::atomic<std::int64_t> connected_ns{0};
        std::atomic<std::uint64_t> sent{0}, dropped{0}, bytes{0};
    };
    static constexpr std::uint64_t kUntracked = 0;  // the token of a client beyond kMaxClients

    void count(Counter counter, std::uint64_t n, std::int64_t now);
    ClientSlot* slot_of(std::uint64_t client);

    const Clock clock_;
    const std::int64_t start_ns_;
    std::array<WindowedCounter, kCounterCount> counters_;
    std::array<WindowedTimes, kTimingCount> timings_;
    std::atomic<std::int64_t> last_picture_ns_{0}, last_detections_ns_{0};  // 0: none yet
    std::array<std::atomic<int>, kStreamProtocolCount> connected_{};
    // Per output kind, every client together: payloads sent and skipped.
    std::array<std::atomic<std::uint64_t>, kStreamProtocolCount> kind_sent_{}, kind_skipped_{};
    std::array<ClientSlot, kMaxClients> clients_{};
    std::atomic<std::uint64_t> next_client_{1};

    mutable std::mutex info_mutex_;  // guards the fields below
    std::string model_dir_, camera_, camera_state_;
    DaemonState daemon_ = DaemonState::none;
    std::uint64_t region_offset_ = 0, region_size_ = 0;
    std::function<EventFigures()> event_source_;  // info_mutex_
    struct ExtraOutput {
        std::string kind, url;
        std::function<ExtraOutputFigures()> source;
    };
    std::vector<ExtraOutput> extra_outputs_;  // info_mutex_
};

}  // namespace stats
