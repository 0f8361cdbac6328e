/*
 * Collects what the program's threads report and assembles it into one Snapshot on request. Events
 * are stamped with clock_ and go into windowed counters and timings, while texts, daemon state and
 * callbacks sit under info_mutex_. A client runs from clientConnected, which hands out a token,
 * through clientSent and clientDropped, which find its slot by that token, to clientClosed, which
 * frees the slot. snapshot uses one time for all ages and windows but reads the parts one after
 * another, so figures may differ by events that arrive meanwhile.
 */
#include "stats/registry.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

namespace stats {

namespace {

// A client's token: its number, its protocol and its slot (1-based, 0 for none).
constexpr int kSlotBits = 7;
// The slot takes the low 7 bits, the protocol the next 3 and the serial the rest: serial 5,
// protocol 2, slot 3 give 5 * 1024 + 2 * 128 + 3 = 5379.
constexpr std::uint64_t kSlotMask = (1u << kSlotBits) - 1;
constexpr int kProtocolShift = kSlotBits;
constexpr int kProtocolBits = 3;
constexpr std::uint64_t kProtocolMask = (1u << kProtocolBits) - 1;
constexpr int kSerialShift = kSlotBits + kProtocolBits;
// Slot numbers start at 1, so 127 slots is the most the field can tell apart from 0, "no slot".
static_assert(Registry::kMaxClients <= static_cast<int>(kSlotMask));
static_assert(kStreamProtocolCount <= static_cast<int>(kProtocolMask) + 1);

// The paths the streaming server answers with pictures, for other programs.
constexpr std::pair<std::string_view, std::string_view> kServerOutputUrls[] = {
    {"latest_jpg", "/latest.jpg"},
    {"stream_mjpeg", "/stream.mjpeg"},
};

// A slot goes from free to claiming to live and back to free; claiming keeps other connects and
// all readers out while its fields are being filled.
constexpr int kFree = 0, kClaiming = 1, kLive = 2;

std::int64_t seconds_to_ns(double seconds) {
    if (!(seconds > 0)) return 0;  // also NaN
    return static_cast<std::int64_t>(std::llround(seconds * static_cast<double>(kNanosPerSecond)));
}

double ns_to_seconds(std::int64_t ns) {
    return static_cast<double>(ns) / static_cast<double>(kNanosPerSecond);
}

// The WebSocket picture and detection protocols also have counters of their own, with rates.
bool has_counters(StreamProtocol p) {
    return p == StreamProtocol::mjpeg || p == StreamProtocol::json;
}
Counter sent_counter(StreamProtocol p) {
    return p == StreamProtocol::mjpeg ? Counter::pictures_sent : Counter::json_sent;
}
Counter sent_bytes_counter(StreamProtocol p) {
    return p == StreamProtocol::mjpeg ? Counter::picture_bytes_sent : Counter::json_bytes_sent;
}
Counter dropped_counter(StreamProtocol p) {
    return p == StreamProtocol::mjpeg ? Counter::pictures_dropped : Counter::json_dropped;
}

}  // namespace

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Members are initialised in declaration order, so clock_ has to be declared ahead of start_ns_,
// which calls it.
Registry::Registry(Clock clock) : clock_(std::move(clock)), start_ns_(clock_()) {}

void Registry::count(Counter counter, std::uint64_t n, std::int64_t now) {
    counters_[static_cast<int>(counter)].add(n, now);
}

// A frame handed to both threads counts for each, so those two counters can add up to more than
// the delivered frames; skipped means neither took it.
void Registry::frame_delivered(bool to_inference, bool to_image) {
    const std::int64_t now = clock_();
    count(Counter::frames_delivered, 1, now);
    if (to_inference) count(Counter::frames_to_inference, 1, now);
    if (to_image) count(Counter::frames_to_image, 1, now);
    if (!to_inference && !to_image) count(Counter::frames_skipped, 1, now);
}

void Registry::stage_time(Timing stage, double seconds) {
    stage_time_ns(stage, seconds_to_ns(seconds));
}

void Registry::stage_time_ns(Timing stage, std::int64_t ns) {
    timings_[static_cast<int>(stage)].record(ns, clock_());
}

void Registry::accelerator_wait(double seconds) {
    stage_time(Timing::accelerator_wait, seconds);
}

void Registry::detections_published(std::int64_t capture_ns) {
    const std::int64_t now = clock_();
    count(Counter::decodes, 1, now);
    // A capture time of zero or less records no latency, though the decode still counts. The
    // difference only makes sense when capture_ns comes from the same clock as clock_.
    if (capture_ns > 0) timings_[static_cast<int>(Timing::capture_to_detections)].record(now - capture_ns, now);
    last_detections_ns_.store(now, std::memory_order_relaxed);
}

void Registry::picture_published(std::int64_t capture_ns, std::size_t bytes) {
    const std::int64_t now = clock_();
    count(Counter::pictures_published, 1, now);
    count(Counter::picture_bytes_published, bytes, now);
    if (capture_ns > 0) timings_[static_cast<int>(Timing::capture_to_picture)].record(now - capture_ns, now);
    // Zero in this field means "none yet" to snapshot.
    last_picture_ns_.store(now, std::memory_order_relaxed);
}

void Registry::json_published(std::size_t bytes) {
    const std::int64_t now = clock_();
    count(Counter::json_published, 1, now);
    count(Counter::json_bytes_published, bytes, now);
}

std::uint64_t Registry::clientConnected(StreamProtocol protocol) {
    // Counted before a slot is looked for, so the connected total is right even when the table is
    // full.
    connected_[static_cast<int>(protocol)].fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t serial = next_client_.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t token_base =
        (serial << kSerialShift) | (static_cast<std::uint64_t>(protocol) << kProtocolShift);
    for (int i = 0; i < kMaxClients; ++i) {
        ClientSlot& slot = clients_[i];
        // Set anew for each slot, because a failed exchange overwrites it with the state it found.
        int expected = kFree;
        // The strong form never fails on a slot that is free, so a client is not left without a
        // row by chance. Acquire pairs with the release in clientClosed.
        if (!slot.state.compare_exchange_strong(expected, kClaiming, std::memory_order_acquire)) continue;
        slot.serial.store(serial, std::memory_order_relaxed);
        slot.protocol.store(static_cast<int>(protocol), std::memory_order_relaxed);
        slot.connected_ns.store(clock_(), std::memory_order_relaxed);
        slot.sent.store(0, std::memory_order_relaxed);
        slot.dropped.store(0, std::memory_order_relaxed);
        slot.bytes.store(0, std::memory_order_relaxed);
        // The release makes the relaxed stores above visible to whoever then reads kLive with
        // acquire.
        slot.state.store(kLive, std::memory_order_release);
        return token_base | static_cast<std::uint64_t>(i + 1);
    }
    return token_base;  // no slot: totals only
}

Registry::ClientSlot* Registry::slot_of(std::uint64_t client) {
    const std::uint64_t index = client & kSlotMask;
    if (index == 0 || index > static_cast<std::uint64_t>(kMaxClients)) return nullptr;
    ClientSlot& slot = clients_[index - 1];
    if (slot.state.load(std::memory_order_acquire) != kLive) return nullptr;
    // A slot may have passed to a later client; the serial keeps an old token from adding to the
    // new client's row.
    if (slot.serial.load(std::memory_order_relaxed) != client >> kSerialShift) return nullptr;
    return &slot;
}

void Registry::clientSent(std::uint64_t client, StreamProtocol protocol, std::size_t bytes, std::int64_t capture_ns) {
    // Totals per protocol cover every client, including those without a slot; only two protocols
    // also feed the windowed counters.
    kind_sent_[static_cast<int>(protocol)].fetch_add(1, std::memory_order_relaxed);
    if (has_counters(protocol)) {
        const std::int64_t now = clock_();
        count(sent_counter(protocol), 1, now);
        count(sent_bytes_counter(protocol), bytes, now);
        // The latency of the viewer's pictures (the WebSocket stream).
        if (capture_ns > 0 && protocol == StreamProtocol::mjpeg) {
            timings_[static_cast<int>(Timing::capture_to_sent)].record(now - capture_ns, now);
        }
    }
    if (ClientSlot* slot = slot_of(client)) {
        slot->sent.fetch_add(1, std::memory_order_relaxed);
        slot->bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
}

void Registry::clientDropped(std::uint64_t client, StreamProtocol protocol, std::uint64_t n) {
    kind_skipped_[static_cast<int>(protocol)].fetch_add(n, std::memory_order_relaxed);
    if (has_counters(protocol)) count(dropped_counter(protocol), n, clock_());
    if (ClientSlot* slot = slot_of(client)) slot->dropped.fetch_add(n, std::memory_order_relaxed);
}

void Registry::clientClosed(std::uint64_t client) {
    // Taken from the token, not the slot, since a client beyond the table has none. Each token
    // must be closed once, or the connected count drifts.
    const int protocol = static_cast<int>((client >> kProtocolShift) & kProtocolMask);
    connected_[protocol].fetch_sub(1, std::memory_order_relaxed);
    if (ClientSlot* slot = slot_of(client)) slot->state.store(kFree, std::memory_order_release);
}

void Registry::set_info(std::string_view model_dir, std::string_view camera) {
    const std::lock_guard lock(info_mutex_);
    model_dir_.assign(model_dir);
    camera_.assign(camera);
}

void Registry::set_camera_state(std::string_view state) {
    const std::lock_guard lock(info_mutex_);
    camera_state_.assign(state);
}

void Registry::set_daemon(DaemonState state, std::uint64_t region_offset, std::uint64_t region_size) {
    const std::lock_guard lock(info_mutex_);
    daemon_ = state;
    // Region figures are kept only while connected, so a lost daemon's old region is not shown as
    // current.
    region_offset_ = state == DaemonState::connected ? region_offset : 0;
    region_size_ = state == DaemonState::connected ? region_size : 0;
}

void Registry::set_event_source(std::function<EventFigures()> source) {
    const std::lock_guard lock(info_mutex_);
    event_source_ = std::move(source);
}

void Registry::set_extra_output(std::string_view kind, std::string_view url,
                                std::function<ExtraOutputFigures()> source) {
    const std::lock_guard lock(info_mutex_);
    // A kind appears once: registering it again replaces the entry and moves it to the end, and an
    // empty source just removes it. As snapshot calls sources under the same lock, the old source
    // is no longer running when this returns.
    std::erase_if(extra_outputs_, [kind](const ExtraOutput& output) { return output.kind == kind; });
    if (source) extra_outputs_.push_back(ExtraOutput{std::string(kind), std::string(url), std::move(source)});
}

Snapshot Registry::snapshot() const {
    const std::int64_t now = clock_();
    Snapshot s;
    s.uptime_seconds = ns_to_seconds(now - start_ns_);
    // The window covers whole seconds and leaves out the running one, and it cannot begin before
    // the start. Started at 100.4 s and asked at 103.7 s, with a window longer than that, it spans
    // 100.4 to 103, or 2.6 s.
    const std::int64_t window_start =
        std::max(start_ns_, static_cast<std::int64_t>(second_of(now) - kWindowSeconds) * kNanosPerSecond);
    const std::int64_t window_end = static_cast<std::int64_t>(second_of(now)) * kNanosPerSecond;
    // Within the first second the end lies before the start: started at 100.4 and asked at 100.9
    // gives -0.4, held at 0.
    s.window_seconds = std::max(0.0, ns_to_seconds(window_end - window_start));
    s.version = std::string(build_version());
    {
        const std::lock_guard lock(info_mutex_);
        s.model_dir = model_dir_;
        s.camera = camera_;
        // Runs with info_mutex_ held, like the extra sources below, so a source must not call back
        // into snapshot or the setters that take this lock. A slow one also holds those up.
        if (event_source_) s.events = event_source_();
        s.camera_state = camera_state_;
        s.daemon = daemon_;
        s.region_offset = region_offset_;
        s.region_size = region_size_;
        for (const auto& [name, path] : kServerOutputUrls) s.output_urls.emplace_back(name, path);
        for (int p = 0; p < kStreamProtocolCount; ++p) {
            s.outputs.push_back(OutputFigures{std::string(stream_protocol_name(static_cast<StreamProtocol>(p))),
                                              static_cast<std::uint64_t>(std::max(0, connected_[p].load())),
                                              kind_sent_[p].load(std::memory_order_relaxed),
                                              kind_skipped_[p].load(std::memory_order_relaxed), std::nullopt});
        }
        for (const ExtraOutput& extra : extra_outputs_) {
            const ExtraOutputFigures f = extra.source();
            s.outputs.push_back(OutputFigures{extra.kind, f.clients, f.sent, f.skipped, f.encoded_frames});
            s.output_urls.emplace_back(extra.kind, extra.url);
        }
    }
    const std::int64_t last_picture = last_picture_ns_.load(std::memory_order_relaxed);
    const std::int64_t last_detections = last_detections_ns_.load(std::memory_order_relaxed);
    s.any_picture = last_picture != 0;
    s.any_detections = last_detections != 0;
    // Before the first picture the age runs from the start, so it still tells how long one has
    // been awaited.
    s.picture_age_seconds = ns_to_seconds(now - (s.any_picture ? last_picture : start_ns_));
    s.detections_age_seconds = ns_to_seconds(now - (s.any_detections ? last_detections : start_ns_));

    for (int c = 0; c < kCounterCount; ++c) {
        CounterFigures& figures = s.counters[c];
        figures.total = counters_[c].total();
        figures.per_second = counters_[c].per_second(now);
        std::uint64_t in_window = 0;
        for (const std::uint64_t n : figures.per_second) in_window += n;
        // Divides by the real window length, so a young process is not underrated: 26 events in
        // 2.6 s give 10 per second. An empty window gives 0, not a division by zero.
        figures.rate = s.window_seconds > 0 ? static_cast<double>(in_window) / s.window_seconds : 0.0;
    }

    // On the heap because it holds 288 buckets for every second of the window; one buffer serves
    // all timings in turn.
    const auto seconds = std::make_unique<std::array<FineCounts, kWindowSeconds>>();
    for (int t = 0; t < kTimingCount; ++t) {
        TimingFigures& figures = s.timings[t];
        figures.totals = timings_[t].totals();
        timings_[t].window(now, *seconds);
        FineCounts merged{};
        for (int i = 0; i < kWindowSeconds; ++i) {
            const FineCounts& second = (*seconds)[i];
            // Quantiles for the window come from the summed buckets, not from averaging the
            // seconds, so a second with few samples weighs little.
            for (int b = 0; b < kFineBucketCount; ++b) merged[b] += second[b];
            figures.p50_per_second[i] = fine_quantile(second, 0.5);
        }
        for (const std::uint64_t n : merged) figures.window_count += n;
        figures.p50 = fine_quantile(merged, 0.5);
        figures.p95 = fine_quantile(merged, 0.95);
    }

    for (int p = 0; p < kStreamProtocolCount; ++p) {
        s.clients_connected[p] = std::max(0, connected_[p].load(std::memory_order_relaxed));
    }
    for (const ClientSlot& slot : clients_) {
        // Acquire pairs with the release in clientConnected, so a live slot's fields are filled in
        // before they are read.
        if (slot.state.load(std::memory_order_acquire) != kLive) continue;
        const std::uint64_t serial = slot.serial.load(std::memory_order_relaxed);
        ClientFigures figures;
        figures.id = serial;
        figures.protocol = static_cast<StreamProtocol>(slot.protocol.load(std::memory_order_relaxed));
        figures.connected_seconds = ns_to_seconds(now - slot.connected_ns.load(std::memory_order_relaxed));
        figures.sent = slot.sent.load(std::memory_order_relaxed);
        figures.dropped = slot.dropped.load(std::memory_order_relaxed);
        figures.bytes = slot.bytes.load(std::memory_order_relaxed);
        // A client that left (and maybe a new one in its slot) while we read: not this row.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (slot.state.load(std::memory_order_acquire) != kLive) continue;
        // The state alone is not enough: the slot may have been freed and taken again, and be live
        // once more, during the reads. A changed serial reveals that, and the mixed row is
        // dropped.
        if (slot.serial.load(std::memory_order_relaxed) != serial) continue;
        s.clients.push_back(figures);
    }
    return s;
}

}  // namespace stats
