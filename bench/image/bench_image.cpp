// The per-frame conversions on the application's sizes, each against its baseline in one run:
//   convert_format: every YUYV to BGRA path (the scalar rule is the baseline) and OpenCV's
//     cvtColor(COLOR_YUV2BGRA_YUYV), 640 x 480, from one buffer into another;
//   convert_size: the direct in-place writer against the straightforward OpenCV way
//     (resize into new memory, border into new memory, copy back), 640 x 480 to 1280 x 960 on
//     1920 x 1080.
// Real time is measured because OpenCV may spread its work over threads.

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "image/frame_resize.h"
#include "image/yuyv_convert.h"

namespace {

constexpr int kWidth = 640, kHeight = 480, kOutWidth = 1920, kOutHeight = 1080;
constexpr std::size_t kPixels = std::size_t{kWidth} * kHeight;

std::vector<std::uint8_t> random_bytes(std::size_t count) {
    std::mt19937 random(11);
    std::vector<std::uint8_t> bytes(count);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

void convert_format_path(benchmark::State& state, YuyvToBgraFn convert) {
    const auto yuyv = random_bytes(kPixels * 2);
    std::vector<std::uint8_t> bgra(kPixels * 4);
    for (auto _ : state) {
        convert(yuyv.data(), bgra.data(), kPixels);
        benchmark::DoNotOptimize(bgra.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPixels));
}

void convert_format_cvtcolor(benchmark::State& state) {
    auto yuyv = random_bytes(kPixels * 2);
    const cv::Mat source(kHeight, kWidth, CV_8UC2, yuyv.data());
    cv::Mat bgra(kHeight, kWidth, CV_8UC4);
    const int threads_before = cv::getNumThreads();
    cv::setNumThreads(static_cast<int>(state.range(0)));  // 0: OpenCV's default thread pool
    for (auto _ : state) {
        cv::cvtColor(source, bgra, cv::COLOR_YUV2BGRA_YUYV);
        benchmark::DoNotOptimize(bgra.data);
        benchmark::ClobberMemory();
    }
    cv::setNumThreads(threads_before);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPixels));
}

// The resize runs in place; later iterations scale the first 640 x 480 pixels of the previous
// canvas, which is the same amount of work.
void convert_size_way(benchmark::State& state, void (*way)(std::uint8_t*, const FrameGeometry&, const ResizeRequest&)) {
    const FrameGeometry geometry{kWidth, kHeight, kOutWidth, kOutHeight, std::size_t{kOutWidth} * kOutHeight * 4};
    auto frame = random_bytes(geometry.capacity);
    const ResizeRequest request{kWidth, 1280, kHeight, 960, true};
    for (auto _ : state) {
        way(frame.data(), geometry, request);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
}

void direct_way(std::uint8_t* frame, const FrameGeometry& geometry, const ResizeRequest& request) {
    if (!resize_frame_direct(frame, geometry, request)) std::abort();  // must take the direct way
}

}  // namespace

int main(int argc, char** argv) {
    for (const YuyvConverter& path : yuyv_converters()) {
        benchmark::RegisterBenchmark(("convert_format/" + std::string(path.name)).c_str(), convert_format_path,
                                     path.convert)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("convert_format/cvtColor_threads", convert_format_cvtcolor)
        ->ArgName("set")
        ->Arg(0)
        ->Arg(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark("convert_size/direct", convert_size_way, direct_way)->UseRealTime();
    benchmark::RegisterBenchmark("convert_size/straightforward", convert_size_way, resize_frame_straightforward)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
