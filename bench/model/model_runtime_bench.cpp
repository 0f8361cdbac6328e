// One frame's model work through the wrapper on the reference detector: SetInput + Run + GetOutput
// of all six outputs. Baselines in the same run: the same round with single-precision outputs
// (no float16 conversion), and copying the input alone (the least any round must do).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apps/LumoTarvoRuntimeWrapper.h"

namespace {

namespace fs = std::filesystem;
constexpr size_t kInputFloats = 3 * 640 * 640;

std::vector<float> grey_input() {
    return std::vector<float>(kInputFloats, 0.5f);
}

// A copy of the reference model whose outputs are declared float32.
fs::path float32_model(const fs::path& tmp) {
    const fs::path dir = tmp / "visicam";
    fs::create_directories(dir);
    for (const char* f : {"deploy.params", "deploy.so"})
        fs::copy_file(fs::path(VISICAM_REFERENCE_MODEL_DIR) / f, dir / f);
    std::ifstream in(fs::path(VISICAM_REFERENCE_MODEL_DIR) / "deploy.json");
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at; (at = json.find("float16")) != std::string::npos;) json.replace(at, 7, "float32");
    std::ofstream(dir / "deploy.json") << json;
    return dir;
}

void round_trip(benchmark::State& state, const fs::path& model) {
    LumoTarvoRuntimeWrapper runtime;
    runtime.LoadModel(model.string(), 0x180000000UL);
    const auto input = grey_input();
    for (auto _ : state) {
        runtime.SetInput<float>(0, input.data());
        runtime.Run(2);
        for (int i = 0; i < runtime.GetNumOutput(); ++i) benchmark::DoNotOptimize(runtime.GetOutput(i));
    }
}

void BM_SetInputRunGetOutput_Float16(benchmark::State& state) {
    round_trip(state, VISICAM_REFERENCE_MODEL_DIR);
}

void BM_Baseline_SetInputRunGetOutput_Float32(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "visicam-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    round_trip(state, float32_model(pattern));
    fs::remove_all(pattern);
}

void BM_Baseline_CopyInputOnly(benchmark::State& state) {
    const auto input = grey_input();
    std::vector<float> target(kInputFloats);
    for (auto _ : state) {
        std::memcpy(target.data(), input.data(), kInputFloats * sizeof(float));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_SetInputRunGetOutput_Float16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_SetInputRunGetOutput_Float32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline_CopyInputOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
