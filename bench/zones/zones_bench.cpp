// The configuration's per-frame work on a busy frame: 100 detections through the filters (every
// label with a filter, 10 masks) and then the zone presence of the kept ones over 10 zones, every
// polygon with 20 vertices, and what the application reads back from it every frame (each
// object's current zones, every zone's counts). The goal is 0.1 ms a frame. BM_CopyDetections, copying the frame's
// detection list (what every reader of det does once a frame), is the baseline in the same run.
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/camera_config.h"
#include "postproc/output_decode.h"
#include "zones/filters.h"
#include "zones/zone_tracker.h"

namespace {

constexpr int kDetections = 100;
constexpr int kZones = 10;
constexpr int kMasks = 10;
constexpr int kVertices = 20;

// A star of kVertices points (alternating radii, so concave) around (cx, cy), inside the frame.
config::Polygon star(double cx, double cy, double radius) {
    config::Polygon p;
    for (int i = 0; i < kVertices; ++i) {
        const double angle = 2 * M_PI * i / kVertices;
        const double r = i % 2 == 0 ? radius : radius * 0.6;
        p.push_back({cx + r * std::cos(angle), cy + r * std::sin(angle)});
    }
    return p;
}

std::shared_ptr<const config::CameraConfig> busy_config() {
    auto c = std::make_shared<config::CameraConfig>(config::CameraConfig::defaults(label_file_map.size()));
    for (config::LabelRule& rule : c->labels) {
        rule.filtered = true;
        rule.min_area = 100;
        rule.max_area = 200000;
        rule.min_ratio = 0.1;
        rule.max_ratio = 10;
    }
    for (int m = 0; m < kMasks; ++m) c->masks.push_back(star(32 + 64 * m, 20, 18));
    for (int z = 0; z < kZones; ++z) {
        config::Zone zone;
        zone.name = "zone" + std::to_string(z);
        zone.coordinates = star(120 + 100 * (z % 5), 200 + 160 * (z / 5), 110);
        zone.labels.assign(label_file_map.size(), true);
        c->zones.push_back(std::move(zone));
    }
    return c;
}

std::vector<detection> busy_frame() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> x(0, 640), y(0, 480), size(10, 150), score(0.5f, 1.0f);
    std::uniform_int_distribution<int> label(0, 79);
    std::vector<detection> frame;
    for (int i = 0; i < kDetections; ++i)
        frame.push_back({Box{x(rng), y(rng), size(rng), size(rng)}, label(rng), score(rng)});
    return frame;
}

void BM_CopyDetections(benchmark::State& state) {
    const std::vector<detection> frame = busy_frame();
    for (auto _ : state) {
        std::vector<detection> copy = frame;
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_CopyDetections);

void BM_Filters(benchmark::State& state) {
    const auto config = busy_config();
    const std::vector<detection> frame = busy_frame();
    std::vector<detection> list;
    for (auto _ : state) {
        list = frame;
        zones::apply_filters(*config, list);
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_Filters);

// The whole per-frame step: filters, then the kept detections into the zone tracker, then each
// object's zones (for its event and the tracks text) and the zones' counts (MQTT, metrics).
void BM_FiltersAndZones(benchmark::State& state) {
    const auto config = busy_config();
    const std::vector<detection> frame = busy_frame();
    zones::ZoneTracker tracker(config);
    std::vector<detection> list;
    std::vector<zones::ZoneObject> objects;
    std::vector<std::string> ids;  // track ids as the tracker makes them
    for (std::size_t i = 0; i < frame.size(); ++i) ids.push_back("1734420000." + std::to_string(i + 1) + "-ab12cd");
    double time = 0;
    std::size_t kept = 0;
    for (auto _ : state) {
        list = frame;
        zones::apply_filters(*config, list);
        objects.clear();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].prob != 0) objects.push_back({ids[i], list[i].c, list[i].bbox});
        tracker.update(time += 0.033, objects);
        kept = objects.size();
        for (const zones::ZoneObject& object : objects) {
            const std::vector<std::string> in = tracker.current_zones(object.id);
            benchmark::DoNotOptimize(in.data());
        }
        const std::vector<zones::ZoneCount> occupancy = tracker.occupancy();
        benchmark::DoNotOptimize(occupancy.data());
    }
    state.counters["kept"] = static_cast<double>(kept);
    state.counters["in_zone0"] = tracker.count_all(0);
}
BENCHMARK(BM_FiltersAndZones);

}  // namespace

BENCHMARK_MAIN();
