// Time of showing one 1920 x 1080 picture (texture upload of the whole picture, one draw, buffer
// swap) on a private headless weston with Mesa's software renderer, against the baseline of
// copying the same 8 MB picture once with memcpy.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "display/wayland.h"
#include "tests/display/picture.h"
#include "tests/display/weston_session.h"

namespace {

const cv::Mat& picture() {
    static const cv::Mat shared = display_test::patterned_picture(0);
    return shared;
}

void BM_MemcpyPicture(benchmark::State& state) {
    const cv::Mat& source = picture();
    const size_t bytes = source.total() * source.elemSize();
    std::vector<uint8_t> target(bytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data, bytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpyPicture)->Unit(benchmark::kMillisecond)->UseRealTime();

// The window lives for the whole run and is used from the thread that opened it (benchmarks
// without threads run on the main thread).
Wayland* window = nullptr;

void BM_CommitPicture(benchmark::State& state) {
    if (window == nullptr) {
        state.SkipWithError("no compositor (weston missing or not starting)");
        return;
    }
    const cv::Mat& source = picture();
    for (auto _ : state) {
        window->commit(source.data, nullptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.total() * source.elemSize()));
}
BENCHMARK(BM_CommitPicture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::unique_ptr<display_test::WestonSession> weston;
    Wayland wayland;
    if (!display_test::weston_program().empty()) {
        weston = std::make_unique<display_test::WestonSession>();
        if (!weston->ready()) {
            std::fprintf(stderr, "weston: %s\n", weston->error().c_str());
        } else if (wayland.init(0, display_test::picture_width, display_test::picture_height, 4, false) == 0) {
            window = &wayland;
        } else {
            std::fprintf(stderr, "the display window did not open\n");
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wayland.exit();
    return 0;
}
