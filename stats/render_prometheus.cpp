/*
 * Writes a Snapshot as Prometheus text, appending line after line to one string held by
 * Exposition. The format wants a family's HELP and TYPE lines first and all its samples together
 * after them, and the order of calls in render_prometheus provides this. Counters and histograms
 * are driven by two constant tables, the rest is written out by hand. Text from the snapshot goes
 * through label(), which escapes it, while the tables' labels are inserted as they stand.
 */
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include "stats/render.h"
#include "text/outside_text.h"

namespace stats {

namespace {

// How each counter appears: its family and, for families of several, the one label.
struct CounterMetric {
    Counter counter;
    std::string_view family;
    // Empty in a row that continues the family of the row above, so that HELP and TYPE are not
    // written twice.
    std::string_view help;
    // Copied into the output without escaping, so a value with special characters must be escaped
    // here.
    std::string_view label;  // "key=\"value\"" or empty
};

// Rows of one family must stay adjacent and the first must have the help text. A new Counter shows
// up in the JSON by itself but needs a row here. A frame taken by both consumers counts under both
// labels, so the sum over "consumer" can exceed the frames delivered.
constexpr CounterMetric kCounterMetrics[] = {
    {Counter::frames_delivered, "visicam_camera_frames_total", "Frames the camera delivered.", ""},
    {Counter::frames_to_inference, "visicam_frames_taken_total", "Camera frames taken by a consumer thread.",
     "consumer=\"inference\""},
    {Counter::frames_to_image, "visicam_frames_taken_total", "", "consumer=\"image\""},
    {Counter::frames_skipped, "visicam_frames_skipped_total", "Camera frames that no consumer took.", ""},
    {Counter::decodes, "visicam_decodes_total", "Network outputs decoded into a detection list.", ""},
    {Counter::pictures_published, "visicam_published_total", "Payloads handed to the streaming server.",
     "payload=\"picture\""},
    {Counter::json_published, "visicam_published_total", "", "payload=\"json\""},
    {Counter::picture_bytes_published, "visicam_published_bytes_total",
     "Bytes of the payloads handed to the streaming server.", "payload=\"picture\""},
    {Counter::json_bytes_published, "visicam_published_bytes_total", "", "payload=\"json\""},
    {Counter::pictures_sent, "visicam_sent_total", "WebSocket messages sent, all clients together.",
     "protocol=\"mjpeg\""},
    {Counter::json_sent, "visicam_sent_total", "", "protocol=\"json\""},
    {Counter::picture_bytes_sent, "visicam_sent_bytes_total", "Bytes of the WebSocket messages sent.",
     "protocol=\"mjpeg\""},
    {Counter::json_bytes_sent, "visicam_sent_bytes_total", "", "protocol=\"json\""},
    {Counter::pictures_dropped, "visicam_dropped_total",
     "Payloads replaced before a client was sent them (slow clients), all clients together.", "protocol=\"mjpeg\""},
    {Counter::json_dropped, "visicam_dropped_total", "", "protocol=\"json\""},
};

// One family covers a run of consecutive Timing values, each becoming one labelled series.
struct HistogramFamily {
    std::string_view family;
    std::string_view help;
    std::string_view label_key;  // empty: one series without labels
    // Both ends are included; equal values give a single series.
    int first, last;             // Timing range
};

// The ranges depend on the order of Timing: pre to encode gives five stage series, and a value
// inserted between them would join that family. The stages overlap, as image is the whole work on
// a picture and includes encode, so their sum is not the time per frame.
constexpr HistogramFamily kHistograms[] = {
    {"visicam_stage_seconds", "Time of one pipeline stage for one frame.", "stage", static_cast<int>(Timing::pre),
     static_cast<int>(Timing::encode)},
    {"visicam_latency_seconds", "Time from a frame's camera capture to its results.", "latency",
     static_cast<int>(Timing::capture_to_detections), static_cast<int>(Timing::capture_to_sent)},
    {"visicam_accelerator_wait_seconds", "Wait for the accelerator daemon's turn, from request to grant.", "",
     static_cast<int>(Timing::accelerator_wait), static_cast<int>(Timing::accelerator_wait)},
};

// Shortest text that reads back as `value`; `fixed` avoids exponents (bucket bounds).
std::string number(double value, std::chars_format format = std::chars_format::general) {
    // The format's own spellings; std::to_chars would write "nan" and "inf".
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // Large enough for any double even in fixed notation, which needs up to about 330 characters,
    // so the conversion cannot run out of room and its error code is not checked.
    char text[400];
    // Independent of the locale, so the decimal sign is a point everywhere. 0.00001 reads "1e-05"
    // in general format and "0.00001" in fixed.
    const auto result = std::to_chars(text, text + sizeof text, value, format);
    // std::to_chars writes no terminating zero; result.ptr marks the end of the text.
    return std::string(text, result.ptr);
}

// Label values: valid UTF-8 (the format requires it; other bytes become U+FFFD), backslash,
// double quote and line feed escaped.
std::string escape_label(std::string_view value) {
    std::string out;
    // Going byte by byte is sound because every byte of a multi-byte UTF-8 character is 0x80 or
    // above and so never equals one of the three escaped characters.
    for (const char c : outside_text::valid_utf8(value)) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            // A raw line feed would end the sample in the middle of its label.
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Collects the text. It does not check the order of calls: the caller opens a family, writes all
// its samples, and only then opens the next.
class Exposition {
public:
    // The help text is not escaped, so it must contain no line feed or backslash.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    // `labels` is the finished, escaped list without braces; when it is empty the braces are left
    // out too. `value` comes as text so that each caller picks the formatting.
    void sample(std::string_view name, std::string_view labels, const std::string& value) {
        text_.append(name);
        if (!labels.empty()) text_.append("{").append(labels).append("}");
        text_.append(" ").append(value).append("\n");
    }
    void gauge(std::string_view name, std::string_view help, double value) {
        family(name, "gauge", help);
        sample(name, "", number(value));
    }
    // Formatted as an integer, so large totals keep every digit, which a double would lose above
    // 2^53.
    void counter(std::string_view name, std::string_view help, std::uint64_t value) {
        family(name, "counter", help);
        sample(name, "", std::to_string(value));
    }
    // Moves the text out, so it is the last call on the object.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// Only the value is escaped; keys must be valid label names already. Example: state and streaming
// give state="streaming".
std::string label(std::string_view key, std::string_view value) {
    return std::string(key) + "=\"" + escape_label(value) + "\"";
}

// Adds the bucket's upper bound: stage="pre" and 0.01 give stage="pre",le="0.01", and without
// other labels just le="0.01", with no stray comma.
std::string with_le(const std::string& labels, const std::string& le) {
    return labels.empty() ? "le=\"" + le + "\"" : labels + ",le=\"" + le + "\"";
}

// Writes one family with a full set of bucket, sum and count lines for each Timing in its range.
void histogram(Exposition& out, const HistogramFamily& h, const Snapshot& s) {
    out.family(h.family, "histogram", h.help);
    const std::string bucket = std::string(h.family) + "_bucket";
    for (int t = h.first; t <= h.last; ++t) {
        const WindowedTimes::Totals& totals = s.timings[t].totals;
        const std::string labels = h.label_key.empty() ? "" : label(h.label_key, timing_name(static_cast<Timing>(t)));
        // The stored buckets are separate counts, but the format wants each to include all smaller
        // ones: 2, 3, 0 is written as 2, 5, 5. The sum starts anew for each series.
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i < kBucketBounds.size(); ++i) {
            cumulative += totals.buckets[i];
            out.sample(bucket, with_le(labels, number(kBucketBounds[i], std::chars_format::fixed)),
                       std::to_string(cumulative));
        }
        // Takes the total count instead of the running sum, so that it equals the _count line
        // below, as the format requires.
        out.sample(bucket, with_le(labels, "+Inf"), std::to_string(totals.count));
        out.sample(std::string(h.family) + "_sum", labels, number(totals.sum_seconds));
        out.sample(std::string(h.family) + "_count", labels, std::to_string(totals.count));
    }
}

}  // namespace

std::string render_prometheus(const Snapshot& s) {
    Exposition out;
    // A sample's value can only be a number, so the texts travel as labels on a constant 1.
    out.family("visicam_info", "gauge", "The program's version, model directory and camera (always 1).");
    out.sample("visicam_info",
               label("version", s.version) + "," + label("model_dir", s.model_dir) + "," + label("camera", s.camera),
               "1");
    out.family("visicam_camera_state_info", "gauge", "The camera's state in a few words (always 1).");
    // The state is part of the series' identity, so a change of state ends one series and starts
    // another.
    out.sample("visicam_camera_state_info", label("state", s.camera_state), "1");
    out.gauge("visicam_uptime_seconds", "Time since the program started.", s.uptime_seconds);

    out.family("visicam_daemon_state", "gauge", "Accelerator daemon connection: 1 for the current state.");
    // All three states are always written, so none of the series disappears: when lost, the values
    // are 0, 0, 1.
    for (const DaemonState state : {DaemonState::none, DaemonState::connected, DaemonState::lost}) {
        out.sample("visicam_daemon_state", label("state", daemon_state_name(state)), s.daemon == state ? "1" : "0");
    }
    out.gauge("visicam_daemon_region_bytes", "Size of the accelerator memory region the daemon granted.",
              static_cast<double>(s.region_size));
    out.gauge("visicam_picture_age_seconds", "Time since the last picture was handed to the streaming server.",
              s.picture_age_seconds);
    out.gauge("visicam_detections_age_seconds", "Time since the last detections were published.",
              s.detections_age_seconds);
    // Uses the default freshness limit, as render_json does, so both texts agree on the same
    // snapshot.
    out.gauge("visicam_healthy", "1 while pictures and detections are fresh (see /healthz).", health(s).ok ? 1 : 0);
    out.family("visicam_clients", "gauge", "WebSocket clients connected now.");
    out.sample("visicam_clients", "protocol=\"mjpeg\"",
               std::to_string(s.clients_connected[static_cast<int>(StreamProtocol::mjpeg)]));
    out.sample("visicam_clients", "protocol=\"json\"",
               std::to_string(s.clients_connected[static_cast<int>(StreamProtocol::json)]));

    // The outputs include the WebSocket protocols, so those clients appear here as well as in
    // visicam_clients. Each figure has its own loop over the outputs because a single loop would
    // mix the samples of different families.
    out.family("visicam_output_clients", "gauge", "Clients connected now, per output kind.");
    for (const OutputFigures& o : s.outputs)
        out.sample("visicam_output_clients", label("output", o.kind), std::to_string(o.clients));
    out.family("visicam_output_sent_total", "counter",
               "Pictures (payloads) sent per output kind, all clients together.");
    for (const OutputFigures& o : s.outputs)
        out.sample("visicam_output_sent_total", label("output", o.kind), std::to_string(o.sent));
    out.family("visicam_output_skipped_total", "counter",
               "Pictures (payloads) replaced before a client was sent them, per output kind.");
    for (const OutputFigures& o : s.outputs) {
        out.sample("visicam_output_skipped_total", label("output", o.kind), std::to_string(o.skipped));
    }
    bool family_written = false;  // only when an output has an encoder of its own
    for (const OutputFigures& o : s.outputs) {
        if (!o.encoded_frames) continue;
        // std::exchange returns the old value, so the header is written at the first output with
        // an encoder and skipped for later ones.
        if (!std::exchange(family_written, true)) {
            out.family("visicam_output_encoded_frames_total", "counter",
                       "Frames an output encoded for its own stream.");
        }
        out.sample("visicam_output_encoded_frames_total", label("output", o.kind), std::to_string(*o.encoded_frames));
    }

    // Counters: a family's first entry carries its help text; the others follow it.
    for (const CounterMetric& m : kCounterMetrics) {
        if (!m.help.empty()) out.family(m.family, "counter", m.help);
        // Only the total goes out; Prometheus works out rates from successive scrapes.
        out.sample(m.family, m.label, std::to_string(s[m.counter].total));
    }
    for (const HistogramFamily& h : kHistograms) histogram(out, h, s);
    // Without an event source these families are left out altogether, rather than reported as
    // zero.
    if (s.events) {
        const EventFigures& e = *s.events;
        out.gauge("visicam_tracks_in_view", "Confirmed tracks matched in the latest decoded frame.",
                  static_cast<double>(e.tracks_in_view));
        out.counter("visicam_events_started_total", "Events started.", e.events_started);
        out.counter("visicam_events_ended_total", "Events ended.", e.events_ended);
        out.gauge("visicam_event_store_bytes", "Event database and snapshots on disk.",
                  static_cast<double>(e.store_bytes));
        out.counter("visicam_snapshot_write_failures_total", "Event snapshots that could not be written.",
                    e.snapshot_failures);
        // Avoids a header without samples when no zones are configured.
        if (!e.zones.empty()) {
            out.family("visicam_zone_objects", "gauge",
                       "Objects in a zone in the latest decoded frame, per label the zone has held and \"all\".");
        }
        for (const ZoneFigures& z : e.zones) {
            // A zone with 2 persons and 1 car gives all 3, person 2, car 1, so a sum over "label"
            // counts each object twice.
            out.sample("visicam_zone_objects", label("zone", z.zone) + "," + label("label", "all"),
                       std::to_string(z.all));
            for (const auto& [name, count] : z.labels)
                out.sample("visicam_zone_objects", label("zone", z.zone) + "," + label("label", name),
                           std::to_string(count));
        }
    }
    return out.take();
}

}  // namespace stats
