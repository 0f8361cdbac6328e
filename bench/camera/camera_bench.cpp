// What one camera frame costs on the simulated board.
//   SceneRender vs FrameCopy: drawing a scene frame against the baseline of copying one frame.
//   DeliveredFrames: a consumer that requeues at once, for five seconds; frames per second
//   delivered (30 expected) and the process's CPU time per delivered frame (producer included).
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <benchmark/benchmark.h>

#include "camera/camera.h"
#include "platform/simcamera/scene.h"

namespace {

void FrameCopy(benchmark::State& state) {
    std::vector<uint8_t> source(sim::scene::kFrameBytes, 0x80), target(sim::scene::kFrameBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), target.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(FrameCopy);

void SceneRender(benchmark::State& state) {
    std::vector<uint8_t> frame(sim::scene::kFrameBytes);
    uint64_t number = 0;
    for (auto _ : state) {
        sim::scene::render(number++, frame);
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(SceneRender);

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

double wall_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void DeliveredFrames(benchmark::State& state) {
    setenv("VISICAM_SIM", "1", 1);
    setenv("VISICAM_SIM_CAMERAS", "scene", 1);
    for (auto _ : state) {
        Camera camera;
        if (camera.start_camera() != 0) {
            state.SkipWithError("camera did not start");
            camera.close_camera();
            return;
        }
        // Measure from the first frame, so that start-up does not count.
        camera.capture_image();
        camera.capture_qbuf();
        const double wall_start = wall_seconds(), cpu_start = process_cpu_seconds();
        int frames = 0;
        double elapsed = 0;
        while ((elapsed = wall_seconds() - wall_start) < 5.0) {
            if (camera.capture_image() != 0) ++frames;
            camera.capture_qbuf();
        }
        const double cpu = process_cpu_seconds() - cpu_start;
        camera.close_camera();
        state.counters["fps"] = frames / elapsed;
        state.counters["cpu_us_per_frame"] = frames ? cpu / frames * 1e6 : 0;
        state.SetIterationTime(elapsed);
    }
}
BENCHMARK(DeliveredFrames)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
