// What one camera frame costs on the simulated board.
//   SceneRender vs FrameCopy: drawing a scene frame against the baseline of copying one frame.
//   DeliveredFrames: a consumer that requeues at once, for five seconds; frames per second
//   delivered (30 expected) and the process's CPU time per delivered frame (producer included).
//   NetworkFrames/640x480 and /1920x1080: the same consumer on a network camera (USE_CAM_URL)
//   reading a 30 fps H.264 clip of the scene through the GStreamer pipeline (demux, decode,
//   convert, scale, letterbox copy); DeliveredFrames is the baseline in the same run.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/camera/h264_clip.h"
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

// Starts a camera as the environment says, takes frames for five seconds (requeueing at once)
// and reports frames per second and the process's CPU time per frame.
void measure_delivery(benchmark::State& state) {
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

void DeliveredFrames(benchmark::State& state) {
    setenv("VISICAM_SIM", "1", 1);
    setenv("VISICAM_SIM_CAMERAS", "scene", 1);
    unsetenv("USE_CAM_URL");
    measure_delivery(state);
}
BENCHMARK(DeliveredFrames)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void NetworkFrames(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const std::filesystem::path clip =
        std::filesystem::temp_directory_path() /
        ("visicam_bench_" + std::to_string(width) + "x" + std::to_string(height) + ".mkv");
    // Longer than the measurement, so that the clip's end (a reconnect) does not count.
    if (!camera_bench::write_h264_clip(clip.string(), width, height, 30, 240)) {
        state.SkipWithError("could not encode the clip");
        return;
    }
    setenv("VISICAM_SIM", "1", 1);
    setenv("USE_CAM_URL", ("file://" + clip.string()).c_str(), 1);
    measure_delivery(state);
    unsetenv("USE_CAM_URL");
    std::filesystem::remove(clip);
}
BENCHMARK(NetworkFrames)
    ->Args({640, 480})
    ->Args({1920, 1080})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
