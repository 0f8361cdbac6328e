// One simulated pre-processing run (Pre on a 640 x 640 frame) next to the baseline of copying
// its 4,915,200-byte output once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <vector>

#include "apps/PreRuntimeHalvar.h"
#include "platform/mmngr/mmngr.h"
#include "tools/bundle/preprocess_bundle.h"

namespace {

constexpr size_t kFrameBytes = 640 * 640 * 2;
constexpr size_t kOutputBytes = 4'915'200;

// A loaded runtime and a frame in a contiguous buffer, shared by the runs.
struct Setup {
    std::string dir;
    PreRuntime runtime;
    MMNGR_ID id = 0;
    unsigned int phys = 0;
    void* cpu = nullptr;
    bool ok = false;

    // Each step returns early on failure and leaves ok false, which makes BM_Pre640 skip instead
    // of run.
    Setup() {
        ::setenv("VISICAM_SIM", "1", 1);
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/visicam_bench_XXXXXX";
        if (!::mkdtemp(pattern)) return;
        dir = pattern;
        std::string error;
        if (!write_preprocess_bundle(dir + "/preprocess", &error)) return;
        if (mmngr_alloc_in_user_ext(&id, kFrameBytes, &phys, &cpu, 0, nullptr) != R_MM_OK) return;
        auto* bytes = static_cast<uint8_t*>(cpu);
        // A repeatable pattern from bits 24 to 31 of the product: byte 1 becomes 0x9E, byte 2
        // becomes 0x3C.
        for (size_t i = 0; i < kFrameBytes; ++i) bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
        ok = runtime.Load(dir + "/preprocess", 0xFFFFFFFFul) == 0;
    }
    ~Setup() {
        mmngr_free_in_user_ext(id);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

Setup& setup() {
    // Built on the first call and kept until exit, so repeated runs of the benchmark do not pay
    // for loading again.
    static Setup s;
    return s;
}

void BM_Pre640(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("simulated board not ready");
        return;
    }
    s_preproc_param_t param;
    // Fills the whole struct, so input_address has to be assigned after it.
    std::memset(&param, 0xFF, sizeof param);
    // The runtime gets the buffer's physical address; the constructor filled the same memory
    // through cpu.
    param.input_address = s.phys;
    // The two timing lines of each run would drown the report.
    std::ostringstream sink;
    // The old buffer must be put back before sink goes out of scope, or std::cout would keep a
    // dangling pointer.
    std::streambuf* const saved = std::cout.rdbuf(sink.rdbuf());
    for (auto _ : state) {
        void* out = nullptr;
        unsigned int size = 0;
        if (s.runtime.Pre(&param, &out, &size) != 0) state.SkipWithError("Pre failed");
        benchmark::DoNotOptimize(out);
        // Emptied every round so that the captured text does not grow with the iteration count.
        sink.str({});
    }
    std::cout.rdbuf(saved);
    // Counts output bytes, as BM_MemcpyOutput does, so the two throughputs compare directly.
    state.SetBytesProcessed(int64_t(state.iterations()) * kOutputBytes);
}
BENCHMARK(BM_Pre640)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyOutput(benchmark::State& state) {
    // Construction writes both vectors, so first-touch page faults fall outside the timed loop.
    std::vector<uint8_t> from(kOutputBytes, 1), to(kOutputBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kOutputBytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kOutputBytes);
}
BENCHMARK(BM_MemcpyOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
