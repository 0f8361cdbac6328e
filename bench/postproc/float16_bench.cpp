// Half-precision conversion of one frame's six network outputs (84 x 8400 halves, 2.8 MB of
// floats out), per path, in the same run: BM_Float16Scalar, one value at a time, is the
// baseline; BM_Float16Vector is the generic 4-lane vector rule; BM_Float16Hardware the
// processor's instructions (F16C, NEON). Frame 0 is ordinary scores and distances; frame 1
// also holds infinities and NaNs, whose blocks take the scalar rule.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "postproc/float16.h"
#include "postproc/synthetic_frames.h"

namespace {

// The six outputs of a synthetic frame end to end, without or with awkward values.
std::vector<uint16_t> outputs_end_to_end(bool awkward) {
    const synthetic::frame f = synthetic::make_frame({13, 250, 8, awkward});
    std::vector<uint16_t> all;
    for (const std::vector<uint16_t>* v : {&f.dfl80, &f.dfl40, &f.dfl20, &f.class80, &f.class40, &f.class20}) {
        all.insert(all.end(), v->begin(), v->end());
    }
    return all;
}

const std::vector<uint16_t>& frame_halves(int64_t kind) {
    static const std::vector<uint16_t> plain = outputs_end_to_end(false);
    static const std::vector<uint16_t> awkward = outputs_end_to_end(true);
    return kind == 0 ? plain : awkward;
}

using block_converter = void (*)(const uint16_t*, float*, std::size_t);

void run_conversion(benchmark::State& state, block_converter convert) {
    const std::vector<uint16_t>& halves = frame_halves(state.range(0));
    std::vector<float> out(halves.size());
    for (auto _ : state) {
        convert(halves.data(), out.data(), halves.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(halves.size()));
}

void BM_Float16Scalar(benchmark::State& state) {
    run_conversion(state, kernels::portable::float16_to_float32_block);
}
BENCHMARK(BM_Float16Scalar)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

#ifdef VISICAM_POSTPROC_VECTOR
void BM_Float16Vector(benchmark::State& state) {
    run_conversion(state, kernels::vectorised::float16_to_float32_block);
}
BENCHMARK(BM_Float16Vector)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
#endif

#ifdef VISICAM_POSTPROC_F16_HARDWARE
void BM_Float16Hardware(benchmark::State& state) {
    if (!kernels::hardware::float16_conversion_available()) {
        state.SkipWithError("no half-precision conversion instructions on this processor");
        return;
    }
    run_conversion(state, kernels::hardware::float16_to_float32_block);
}
BENCHMARK(BM_Float16Hardware)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
