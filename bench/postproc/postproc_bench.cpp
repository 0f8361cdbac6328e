// Per-frame post-processing: output collection from half-precision outputs, the box head and
// the decode, against the reference transcription in the same run, with a memcpy of the 2.8 MB
// candidate table as the floor. Frames (first argument): no candidate, about 100, about 2000.
// BM_Reference is the transcription as the tests build it; BM_ReferenceFastest the same source
// at the compiler's fastest settings for it (the yardstick for BM_Optimised).
// BM_Optimised is the application's chain (the class scores converted straight into the table);
// BM_CopyThenAssemble the chain before that (all outputs converted into their buffers, then
// copied into the table). BM_DecodeCore is the decoding core alone (detection_decoder, no log,
// no det) on the same frames' tables.
//
// Second argument 1: log lines go to a multi-thread-safe file logger on /dev/null, as the
// application's do to its log file; 0: logging off. "allocs" counts heap allocations per frame.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "bench/postproc/fastest_reference.h"
#include "postproc/decoder.h"
#include "postproc/dfl_proc_yolov6.h"
#include "postproc/output_decode.h"
#include "postproc/reference_postproc.h"
#include "postproc/synthetic_frames.h"

namespace {
std::atomic<long> allocations{0};
}

// Counting replacements of the global allocation functions. GCC pairs malloc with operator
// new only by name and warns about the free below, which is the matching release here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

const synthetic::frame& frame_for(int64_t kind) {
    static const synthetic::frame frames[] = {
        synthetic::make_frame({11, 0, 1, false}),    // (a) no candidate
        synthetic::make_frame({12, 20, 5, false}),   // (b) about 100 candidates
        synthetic::make_frame({13, 250, 8, false}),  // (c) about 2000 candidates
    };
    return frames[kind];
}

void use_file_logger() {
    static const bool installed = [] {
        spdlog::set_default_logger(spdlog::basic_logger_mt("logger", "/dev/null"));
        return true;
    }();
    (void)installed;
}

std::size_t candidates_in_det() {
    const std::lock_guard lock(mtx);
    return det.size();
}

// One call to warm up (first touch of buffers, one-time reservations), then one per
// iteration, with the heap allocations per iteration as a counter.
template <class Work>
void run_warm(benchmark::State& state, Work&& work) {
    work();
    const long before = allocations.load();
    for (auto _ : state) work();
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

template <class Frame>
void run_frames(benchmark::State& state, Frame&& one_frame) {
    use_file_logger();
    spdlog::set_level(state.range(1) != 0 ? spdlog::level::info : spdlog::level::off);
    synthetic::fake_model model = synthetic::fake_model::of(frame_for(state.range(0)));
    run_warm(state, [&] { one_frame(model); });
    state.counters["candidates"] = static_cast<double>(candidates_in_det());
    spdlog::set_level(spdlog::level::info);
}

void BM_Reference(benchmark::State& state) {
    reference::frame_buffers buffers;
    run_frames(state, [&](synthetic::fake_model& model) {
        if (reference::decode_frame(model, buffers) != 0) state.SkipWithError("get_result failed");
    });
}

void BM_ReferenceFastest(benchmark::State& state) {
    run_frames(state, [&](synthetic::fake_model& model) {
        if (fastest_reference::decode_frame(model) != 0) state.SkipWithError("get_result failed");
    });
}

void BM_Optimised(benchmark::State& state) {
    const DFL dfl;
    run_frames(state, [&](synthetic::fake_model& model) {
        if (collect_outputs_into_table(model, application_outputs(), tarvoai_output_buf) != 0)
            state.SkipWithError("get_result failed");
        dfl.place_boxes(output_dfl80, output_dfl40, output_dfl20, tarvoai_output_buf);
        R_Post_Proc(tarvoai_output_buf);
    });
}

void BM_CopyThenAssemble(benchmark::State& state) {
    const DFL dfl;
    run_frames(state, [&](synthetic::fake_model& model) {
        if (collect_outputs(model, application_outputs()) != 0) state.SkipWithError("get_result failed");
        dfl.DFL_Proc(output_dfl80, output_dfl40, output_dfl20, output_class80, output_class40, output_class20,
                     tarvoai_output_buf);
        R_Post_Proc(tarvoai_output_buf);
    });
}

void BM_DecodeCore(benchmark::State& state) {
    synthetic::fake_model model = synthetic::fake_model::of(frame_for(state.range(0)));
    if (collect_outputs(model, application_outputs()) != 0) state.SkipWithError("get_result failed");
    DFL().DFL_Proc(output_dfl80, output_dfl40, output_dfl20, output_class80, output_class40, output_class20,
                   tarvoai_output_buf);
    detection_decoder decoder;
    std::vector<detection> list;
    run_warm(state, [&] {
        decoder.decode(tarvoai_output_buf, list);
        benchmark::DoNotOptimize(list.data());
    });
    state.counters["candidates"] = static_cast<double>(list.size());
}

void BM_MemcpyTable(benchmark::State& state) {
    std::vector<float> from(yolo::kTableFloats, 1.0f), to(yolo::kTableFloats);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size() * sizeof(float));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_Reference)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceFastest)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Optimised)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyThenAssemble)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeCore)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyTable)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
