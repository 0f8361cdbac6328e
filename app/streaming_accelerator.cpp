// app_visicam's use of the accelerator: shared with other programs through tessel_daemon when the
// daemon is reachable, alone (placing its memory itself) until the daemon appears.
#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <spdlog/spdlog.h>

#include "app/accelerator_access.h"
#include "app/accelerator_region.h"
#include "app/app_state.h"
#include "app/config.h"
#include "app/program_loading.h"
#include "app/startup.h"
#include "arbiter/tessel_client.h"

// The arbitration client. Used by the main thread during start-up, then by the inference thread
// alone.
TesselClient client(tessel::socket_path());

namespace {

constexpr Message kDone{DONE, 0, 0};

// The pre-processing area size asked of the daemon, worked out once at start-up and known to fit
// kRegionSize from then on.
uint64_t preruntime_size = 0x1000000;
// True while the application runs in memory it placed itself rather than in a daemon region.
bool started_without_daemon = false;

constexpr const char* kDumpFile = "preprocess_output.bin";

// Writes `size` bytes to a new file at `path`: nothing on success, otherwise what failed (a file
// that could not be written whole is removed, so no partial dump is left to be mistaken for one).
std::optional<std::string> write_whole_file(const char* path, const void* bytes, size_t size) {
    struct Close {
        void operator()(FILE* file) const { std::fclose(file); }
    };
    const std::unique_ptr<FILE, Close> file(std::fopen(path, "wb"));
    if (!file) return "Failed to open " + std::string(path) + " for writing: " + std::strerror(errno);
    const bool written = std::fwrite(bytes, 1, size, file.get()) == size && std::fflush(file.get()) == 0;
    if (written) return std::nullopt;
    const std::string failure = "Failed to write " + std::string(path) + ": " + std::strerror(errno);
    std::remove(path);
    return failure;
}

bool socket_file_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// False, after one line saying so, when the daemon's answer puts the pre-processing area outside
// the region it granted (runtime_address not 0: a refusal is handled by the caller).
bool answer_holds_preprocessing(uint64_t runtime_address, uint64_t preruntime_address) {
    const std::optional<std::string> refusal =
        granted_region_refusal({runtime_address, kRegionSize, preruntime_address, preruntime_size});
    if (refusal) std::fprintf(stderr, "%s\n", refusal->c_str());
    return !refusal;
}

// Takes a fresh region from the connected daemon and reloads the model and the pre-processing
// program there, under a turn, so that no two programs ever use the same accelerator memory:
// an application that started without the daemon placed both itself, and one that lost its
// daemon holds a region the new daemon knows nothing about.
FrameAccess reload_in_fresh_region() {
    const auto [runtime_address, preruntime_address] = client.requestStartAndPreAddress(kRegionSize, preruntime_size);
    if (client.daemon_lost()) return FrameAccess::kSkip;  // gone again; the next attempt retries
    if (runtime_address == 0) {
        std::fprintf(stderr,
                     "[ERROR] The tessel daemon refused a memory region; stopping to avoid sharing accelerator "
                     "memory.\n");
        return FrameAccess::kStop;
    }
    if (!answer_holds_preprocessing(runtime_address, preruntime_address)) return FrameAccess::kStop;
    const AcceleratorPlacement placement{runtime_address, preruntime_address};
    AcceleratorTurn turn;
    if (!turn.granted()) return FrameAccess::kSkip;
    preruntime.Reset();
    const bool loaded = load_preprocess_bundle(placement) == 0 && load_model(placement.runtime_address);
    turn.release();
    if (!loaded) {
        std::fprintf(stderr, "[ERROR] Failed to reload into the tessel daemon's memory region.\n");
        return FrameAccess::kStop;
    }
    started_without_daemon = false;
    pipeline_stats.set_daemon(stats::DaemonState::connected, runtime_address, kRegionSize);
    // The previous model's host buffers are free now. glibc keeps large freed blocks in the heap
    // once it has raised its mmap threshold, so without this each of the first restarts left the
    // process a few MiB larger (23 MiB over a soak's first restarts) before it settled.
    malloc_trim(0);
    return FrameAccess::kRun;
}

// After losing the daemon: no accelerator use until a daemon answers again, tried about once a
// second without a line per attempt.
FrameAccess rejoin_lost_daemon() {
    using Clock = std::chrono::steady_clock;
    static Clock::time_point last_attempt{};  // inference thread only
    const Clock::time_point now = Clock::now();
    if (now - last_attempt < std::chrono::seconds(1)) return FrameAccess::kSkip;
    last_attempt = now;
    if (!client.try_reconnect()) return FrameAccess::kSkip;
    const FrameAccess access = reload_in_fresh_region();
    if (access == FrameAccess::kRun) {
        std::puts("[INFO] Rejoined the tessel daemon: a new memory region, the model and the pre-processing reloaded");
        std::fflush(stdout);
    }
    return access;
}

}  // namespace

// The pre-processing area must fit a daemon's region even when the program starts alone, since it
// moves into one as soon as a daemon appears; alone, it must also fit the memory area whose top it
// takes.
std::optional<AcceleratorPlacement> place_accelerator_memory(int fd, int tarvo_max_freq) {
    const std::optional<uint64_t> area_size = fitting_preprocess_area(kRegionSize);
    if (!area_size) return std::nullopt;
    preruntime_size = *area_size;
    AcceleratorPlacement placement;
    if (client.connectToDaemon()) {
        uint64_t preruntime_address = 0;
        std::tie(placement.runtime_address, preruntime_address) =
            client.requestStartAndPreAddress(kRegionSize, preruntime_size);
        placement.preruntime_address = preruntime_address;
        if (set_tarvo_freq(fd, tarvo_max_freq) != 0) return std::nullopt;
        if (placement.runtime_address != 0 &&
            !answer_holds_preprocessing(placement.runtime_address, preruntime_address))
            return std::nullopt;
    } else {
        std::fprintf(stderr, "[ERROR] Failed to connect to tessel socket, falling back to direct initialisation\n");
        const tarvoai_data area = init_tarvoai(fd, tarvo_max_freq);
        if (area.address != 0 && !fitting_preprocess_area(area.size)) return std::nullopt;
        placement.runtime_address = area.address;
        started_without_daemon = true;
    }
    if (placement.runtime_address == 0) return std::nullopt;
    if (placement.preruntime_address)
        pipeline_stats.set_daemon(stats::DaemonState::connected, placement.runtime_address, kRegionSize);
    return placement;
}

AcceleratorTurn::AcceleratorTurn() {
    if (client.sock == -1) {
        // Alone: only a program that never had a daemon, or has not met it yet, may go on.
        granted_ = !client.daemon_lost();
        return;
    }
    const int64_t asked = stats::now_ns();
    const TurnResult result = client.sendRequest();
    if (result) pipeline_stats.stage_time_ns(stats::Timing::accelerator_wait, stats::now_ns() - asked);
    if (!result) spdlog::debug("[ERROR] Failed to request queue from Tessel");
    granted_ = result.granted();
    held_ = granted_;
}

void AcceleratorTurn::release() {
    if (!held_) return;
    held_ = false;
    if (client.sock != -1) client.sendMessage(kDone);
}

FrameAccess prepare_accelerator_for_frame() {
    if (client.daemon_lost()) {
        static bool reported = false;  // inference thread only: the state changes once per loss
        if (!reported) pipeline_stats.set_daemon(stats::DaemonState::lost);
        const FrameAccess access = rejoin_lost_daemon();
        reported = access != FrameAccess::kRun;
        return access;
    }
    // Connects when the daemon's socket has appeared since the last frame.
    if (client.sock != -1 || !socket_file_exists(client.socket_path)) return FrameAccess::kRun;
    if (!client.connectToDaemon()) return FrameAccess::kRun;
    return started_without_daemon ? reload_in_fresh_region() : FrameAccess::kRun;
}

void after_preprocessing(const void* output, unsigned int size) {
    // The first frame's pre-processing output, for looking at what the network is given. Tried
    // once: a later frame's output is not the first one, and retrying a file that cannot be
    // written would cost a 4.7 MiB write attempt and an error line per frame.
    static bool tried = false;  // inference thread only
    if (tried || size == 0 || output == nullptr) return;
    tried = true;
    if (const std::optional<std::string> failure = write_whole_file(kDumpFile, output, size)) {
        std::fprintf(stderr, "[ERROR] %s; not tried again\n", failure->c_str());
        return;
    }
    std::printf("[INFO] Saved %u bytes of preprocess output to %s\n", size, kDumpFile);
    std::fflush(stdout);
}
