/*
 * Turns a Snapshot into one JSON document. The scalar fields go in first. The counter and timing
 * loops then each fill several objects side by side, which are moved into the document once
 * complete. Clients, outputs and URLs follow, and events and zones are added only when the
 * snapshot has them. It keeps no state between calls and only reads the snapshot.
 */
#include <nlohmann/json.hpp>

#include "stats/render.h"

namespace stats {

namespace {

using nlohmann::json;

// NaN (no samples) becomes null.
json number_or_null(double value) {
    // NaN is the one value that differs from itself, so this test fails under compiler options
    // that assume there are no NaNs.
    return value == value ? json(value) : json(nullptr);
}

}  // namespace

std::string render_json(const Snapshot& s) {
    // Evaluated once, so that "ok" and "reason" come from the same verdict.
    const Health h = health(s);
    json doc = {
        {"version", s.version},
        {"uptime_s", s.uptime_seconds},
        {"model_dir", s.model_dir},
        {"camera", s.camera},
        {"camera_state", s.camera_state},
        {"daemon",
         {{"state", daemon_state_name(s.daemon)}, {"region_offset", s.region_offset}, {"region_size", s.region_size}}},
        {"health", {{"ok", h.ok}, {"reason", h.reason}}},
        {"window_s", s.window_seconds},
    };

    json counters = json::object(), rates = json::object(), counts = json::object();
    for (int c = 0; c < kCounterCount; ++c) {
        const std::string name(counter_name(static_cast<Counter>(c)));
        counters[name] = s.counters[c].total;
        rates[name] = s.counters[c].rate;
        counts[name] = s.counters[c].per_second;
    }
    json times = json::object(), p50 = json::object();
    for (int t = 0; t < kTimingCount; ++t) {
        const TimingFigures& f = s.timings[t];
        const std::string name(timing_name(static_cast<Timing>(t)));
        // The count is that of the window, not the total since start, so it tells how many samples
        // p50 and p95 rest on.
        times[name] = {{"p50", number_or_null(f.p50)}, {"p95", number_or_null(f.p95)}, {"count", f.window_count}};
        json series = json::array();
        // A second without samples keeps its place: medians 0.01, NaN, 0.02 become
        // [0.01,null,0.02], so an index still stands for the same second as in "counts".
        for (const double v : f.p50_per_second) series.push_back(number_or_null(v));
        p50[name] = std::move(series);
    }
    doc["counters"] = std::move(counters);
    doc["rates"] = std::move(rates);
    doc["times"] = std::move(times);

    // Explicitly an array, so that no clients gives [] and not null.
    json list = json::array();
    for (const ClientFigures& c : s.clients) {
        list.push_back({{"id", c.id},
                        {"protocol", stream_protocol_name(c.protocol)},
                        {"connected_s", c.connected_seconds},
                        {"sent", c.sent},
                        {"dropped", c.dropped},
                        {"bytes", c.bytes}});
    }
    // "connected" counts every client, while "list" holds only those with a slot: with 70
    // connected it has at most 64 rows.
    doc["clients"] = {{"connected",
                       {{"mjpeg", s.clients_connected[static_cast<int>(StreamProtocol::mjpeg)]},
                        {"json", s.clients_connected[static_cast<int>(StreamProtocol::json)]}}},
                      {"list", std::move(list)}};
    doc["series"] = {{"step_s", 1}, {"counts", std::move(counts)}, {"p50", std::move(p50)}};
    json outputs = json::object();
    for (const OutputFigures& o : s.outputs) {
        json figures = {{"clients", o.clients}, {"sent", o.sent}, {"skipped", o.skipped}};
        // Tests for presence, not for zero: an encoder that has produced nothing yet still gets
        // "encoded_frames": 0.
        if (o.encoded_frames) figures["encoded_frames"] = *o.encoded_frames;
        outputs[o.kind] = std::move(figures);
    }
    doc["outputs"] = std::move(outputs);
    json urls = json::object();
    for (const auto& [name, url] : s.output_urls) urls[name] = url;
    doc["output_urls"] = std::move(urls);
    // Without an event source both "events" and "zones" are absent; with one but no zones, "zones"
    // is {}.
    if (s.events) {
        const EventFigures& e = *s.events;
        doc["events"] = {{"tracks_in_view", e.tracks_in_view},
                         {"started", e.events_started},
                         {"ended", e.events_ended},
                         {"store_bytes", e.store_bytes},
                         {"snapshot_failures", e.snapshot_failures}};
        // {"<zone>": {"all": N, "<label>": N, ...}, ...}
        json zones = json::object();
        for (const ZoneFigures& z : e.zones) {
            json counts = {{"all", z.all}};
            for (const auto& [label, count] : z.labels) counts[label] = count;
            zones[z.zone] = std::move(counts);
        }
        doc["zones"] = std::move(zones);
    }
    // Names and addresses come from outside: bytes that are not UTF-8 become U+FFFD instead of
    // an exception.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace stats
