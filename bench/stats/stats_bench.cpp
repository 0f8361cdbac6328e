// What the statistics cost one frame, against named baselines in the same run:
//   baseline_frame_copy: the capture thread's copy of one 640 x 480 YUYV camera frame
//     (614400 bytes) into the accelerator input, the cheapest work every frame does;
//   baseline_frame_conversion: the image thread's YUYV -> BGRA conversion of that frame (the
//     fastest path this processor has, as the program uses), one small step of a frame's work;
//   registry_one_frame: every registry update one frame makes on the pipeline's threads and the
//     server's (two clients, one per protocol);
//   registry_one_frame_4_threads: the same from four threads at once (contention on the same
//     words, as when capture, inference, image and service threads update together);
//   render_per_second: one snapshot with its JSON and Prometheus texts, what one poll of
//     /api/stats and one scrape of /metrics add each second (spread over ~30 frames).
// The registry stays under 1 % of a frame's CPU time when registry_one_frame is under 1 % of
// baseline_frame_conversion, itself a small part of a frame (pre-processing, inference,
// decoding, drawing and JPEG encoding take milliseconds). Compare CPU times: on a shared
// machine the real times include waits for a core.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "image/yuyv_convert.h"
#include "stats/registry.h"
#include "stats/render.h"

namespace {

constexpr std::size_t kFrameBytes = 640 * 480 * 2;

void baseline_frame_copy(benchmark::State& state) {
    const std::vector<unsigned char> frame(kFrameBytes, 0x72);
    std::vector<unsigned char> input(kFrameBytes + 160 * 640 * 2);
    for (auto _ : state) {
        std::memcpy(input.data(), frame.data(), kFrameBytes);
        benchmark::DoNotOptimize(input.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBytes));
}

void baseline_frame_conversion(benchmark::State& state) {
    const std::vector<std::uint8_t> frame(kFrameBytes, 0x72);
    std::vector<std::uint8_t> bgra(kFrameBytes * 2);
    for (auto _ : state) {
        yuyv_to_bgra(frame.data(), bgra.data(), kFrameBytes / 2);
        benchmark::DoNotOptimize(bgra.data());
        benchmark::ClobberMemory();
    }
}

// The updates of one frame, in the order the threads make them.
void one_frame(stats::Registry& registry, std::uint64_t mjpeg_client, std::uint64_t json_client) {
    using stats::Timing;
    const std::int64_t captured = stats::now_ns();
    registry.frame_delivered(true, true);  // capture thread
    registry.accelerator_wait(0.0002);     // inference thread: two turns
    registry.stage_time(Timing::pre, 0.004);
    registry.accelerator_wait(0.0002);
    registry.stage_time(Timing::inference, 0.021);
    registry.stage_time(Timing::post, 0.003);
    registry.detections_published(captured);
    registry.stage_time(Timing::encode, 0.007);  // image thread
    registry.stage_time(Timing::image, 0.015);
    registry.picture_published(captured, 60'000);
    registry.json_published(300);
    registry.clientSent(mjpeg_client, StreamProtocol::mjpeg, 60'000, captured);  // service thread
    registry.clientSent(json_client, StreamProtocol::json, 300, 0);
}

stats::Registry& shared_registry() {
    static const auto registry = std::make_unique<stats::Registry>();
    return *registry;
}

void registry_one_frame(benchmark::State& state) {
    stats::Registry& registry = shared_registry();
    const auto mjpeg = registry.clientConnected(StreamProtocol::mjpeg);
    const auto json = registry.clientConnected(StreamProtocol::json);
    for (auto _ : state) one_frame(registry, mjpeg, json);
    registry.clientClosed(mjpeg);
    registry.clientClosed(json);
}

void render_per_second(benchmark::State& state) {
    stats::Registry& registry = shared_registry();
    for (auto _ : state) {
        const stats::Snapshot snapshot = registry.snapshot();
        benchmark::DoNotOptimize(stats::render_json(snapshot));
        benchmark::DoNotOptimize(stats::render_prometheus(snapshot));
    }
}

}  // namespace

BENCHMARK(baseline_frame_copy);
BENCHMARK(baseline_frame_conversion);
BENCHMARK(registry_one_frame);
BENCHMARK(registry_one_frame)->Name("registry_one_frame_4_threads")->Threads(4);
BENCHMARK(render_per_second)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
