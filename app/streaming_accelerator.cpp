// app_visicam's use of the accelerator: shared with other programs through tessel_daemon when the
// daemon is reachable, alone (placing its memory itself) until the daemon appears.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <tuple>

#include <spdlog/spdlog.h>

#include "app/accelerator_access.h"
#include "app/app_state.h"
#include "app/config.h"
#include "app/program_loading.h"
#include "app/startup.h"
#include "arbiter/tessel_client.h"

// The arbitration client. Used by the main thread during start-up, then by the inference thread
// alone.
TesselClient client(tessel::socket_path());

namespace {

constexpr uint64_t kRegionSize = 0xF000000;
constexpr Message kDone{DONE, 0, 0};

// The pre-processing area size asked of the daemon, worked out once at start-up.
uint32_t preruntime_size = 0x1000000;
// True while the application runs in memory it placed itself rather than in a daemon region.
bool started_without_daemon = false;

bool socket_file_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// An application that started without the daemon placed its model and bundle itself. Once the
// daemon appears, it takes a region of its own and reloads both there, under a turn, so that no
// two programs ever use the same accelerator memory. False when that is impossible.
bool move_into_daemon_region() {
    const auto [runtime_address, preruntime_address] = client.requestStartAndPreAddress(kRegionSize, preruntime_size);
    if (runtime_address == 0) {
        std::fprintf(stderr,
                     "[ERROR] The tessel daemon refused a memory region; stopping to avoid sharing accelerator "
                     "memory.\n");
        return false;
    }
    const AcceleratorPlacement placement{runtime_address, preruntime_address};
    AcceleratorTurn turn;
    preruntime.Reset();
    const bool loaded = load_preprocess_bundle(placement) == 0 && load_model(placement.runtime_address);
    turn.release();
    if (!loaded) {
        std::fprintf(stderr, "[ERROR] Failed to reload into the tessel daemon's memory region.\n");
        return false;
    }
    started_without_daemon = false;
    return true;
}

}  // namespace

std::optional<AcceleratorPlacement> place_accelerator_memory(int fd, int tarvo_max_freq) {
    preruntime_size = preprocess_area_size(pre_dir + "/addr_map.txt");
    AcceleratorPlacement placement;
    if (client.connectToDaemon()) {
        uint64_t preruntime_address = 0;
        std::tie(placement.runtime_address, preruntime_address) =
            client.requestStartAndPreAddress(kRegionSize, preruntime_size);
        placement.preruntime_address = preruntime_address;
        if (set_tarvo_freq(fd, tarvo_max_freq) != 0) return std::nullopt;
    } else {
        std::fprintf(stderr, "[ERROR] Failed to connect to tessel socket, falling back to direct initialisation\n");
        placement.runtime_address = init_tarvoai(fd, tarvo_max_freq);
        started_without_daemon = true;
    }
    if (placement.runtime_address == 0) return std::nullopt;
    return placement;
}

AcceleratorTurn::AcceleratorTurn() : held_(client.sock != -1) {
    if (held_ && !client.sendRequest()) spdlog::debug("[ERROR] Failed to request queue from Tessel");
}

void AcceleratorTurn::release() {
    if (!held_) return;
    held_ = false;
    if (client.sock != -1) client.sendMessage(kDone);
}

bool prepare_accelerator_for_frame() {
    // Connects when the daemon's socket has appeared since the last frame.
    if (client.sock != -1 || !socket_file_exists(client.socket_path)) return true;
    if (!client.connectToDaemon()) return true;
    return !started_without_daemon || move_into_daemon_region();
}

void after_preprocessing(const void* output, unsigned int size) {
    // The first frame's pre-processing output, for looking at what the network is given.
    static bool saved = false;
    if (saved || size == 0 || output == nullptr) return;
    FILE* file = std::fopen("preprocess_output.bin", "wb");
    if (!file) {
        std::fprintf(stderr, "[ERROR] Failed to open preprocess_output.bin for writing\n");
        return;
    }
    std::fwrite(output, 1, size, file);
    std::fclose(file);
    std::printf("[INFO] Saved %u bytes of preprocess output to preprocess_output.bin\n", size);
    std::fflush(stdout);
    saved = true;
}
