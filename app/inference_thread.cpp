#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ctime>
#include <exception>

#include <spdlog/spdlog.h>

#include "app/app_state.h"
#include "app/get_result.h"
#include "app/pipeline.h"
#include "postproc/output_decode.h"

namespace {

double elapsed_ms(const timespec& start, const timespec& end) {
    return static_cast<double>(end.tv_sec - start.tv_sec) * 1000 +
           static_cast<double>(end.tv_nsec - start.tv_nsec) * 0.000001;
}

// The parameter record with every setting at its not-given value; only input_address is used.
s_preproc_param_t preproc_param_not_given() {
    s_preproc_param_t param;
    std::memset(&param, 0xFF, sizeof param);
    for (float& f : param.cof_add) f = std::numeric_limits<float>::lowest();
    for (float& f : param.cof_mul) f = std::numeric_limits<float>::lowest();
    param.input_address = 0xFFFFFFFF;
    return param;
}

bool read_clock(timespec* t) {
    return timespec_get(t, TIME_UTC) != 0;
}

// Waits until the capture thread has put a frame into the accelerator input buffer. False when
// the application is stopping.
bool wait_for_frame() {
    for (;;) {
        if (!keep_running()) return false;
        if (inference_start.load(std::memory_order_acquire)) return true;
        usleep(1000);
    }
}

#ifndef VISICAM_LOCAL_DISPLAY
constexpr Message done_message{DONE, 0, 0};

void take_accelerator() {
    if (client.sock != -1 && !client.sendRequest()) spdlog::debug("[ERROR] Failed to request queue from Tessel");
}

void release_accelerator() {
    if (client.sock != -1) client.sendMessage(done_message);
}

bool socket_file_exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// An application that started without the daemon placed its model and bundle itself. Once the
// daemon appears, it takes a region of its own and reloads both there, under a turn, so that no
// two programs ever use the same accelerator memory. False when that is impossible.
bool move_into_daemon_region() {
    const auto [runtime_address, preruntime_address] = client.requestStartAndPreAddress(0xF000000, preruntime_size);
    if (runtime_address == 0) {
        std::fprintf(
            stderr,
            "[ERROR] The tessel daemon refused a memory region; stopping to avoid sharing accelerator memory.\n");
        return false;
    }
    take_accelerator();
    preruntime.Reset();
    const int pre_result = preruntime.Load(pre_dir, static_cast<unsigned long>(preruntime_address));
    bool model_loaded = false;
    if (pre_result == 0) {
        try {
            model_loaded = runtime.LoadModel(model_dir, runtime_address);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "[ERROR] %s\n", error.what());
        }
    }
    release_accelerator();
    if (pre_result != 0 || !model_loaded) {
        std::fprintf(stderr, "[ERROR] Failed to reload into the tessel daemon's memory region.\n");
        return false;
    }
    started_without_daemon = false;
    return true;
}

// Connects when the daemon's socket has appeared since the last frame.
bool join_daemon_if_present() {
    if (client.sock != -1 || !socket_file_exists(client.socket_path)) return true;
    if (!client.connectToDaemon()) return true;
    return !started_without_daemon || move_into_daemon_region();
}

void dump_first_output(bool* is_saved, const void* output, unsigned int size) {
    if (*is_saved || size == 0 || output == nullptr) return;
    FILE* file = std::fopen("preprocess_output.bin", "wb");
    if (!file) {
        std::fprintf(stderr, "[ERROR] Failed to open preprocess_output.bin for writing\n");
        return;
    }
    std::fwrite(output, 1, size, file);
    std::fclose(file);
    std::printf("[INFO] Saved %u bytes of preprocess output to preprocess_output.bin\n", size);
    std::fflush(stdout);
    *is_saved = true;
}
#else
void take_accelerator() {}
void release_accelerator() {}
bool join_daemon_if_present() {
    return true;
}
#endif

// One frame through pre-processing, inference and decoding. False after a failure, whose
// message has been printed.
bool process_frame(s_preproc_param_t* param, bool* is_saved) {
    timespec pre_start, pre_end, inf_start, inf_end, post_start, post_end;
    param->input_address = capture_address;

    if (!read_clock(&pre_start)) {
        std::fprintf(stderr, "[ERROR] Failed to get Pre-process Start Time\n");
        return false;
    }
    if (!join_daemon_if_present()) return false;
    take_accelerator();
    void* output = nullptr;
    unsigned int output_size = 0;
    const int pre_result = preruntime.Pre(param, &output, &output_size);
    release_accelerator();
    if (pre_result > 0) {
        std::fprintf(stderr, "[ERROR] Failed to run Pre-processing Runtime Pre()\n");
        return false;
    }
#ifndef VISICAM_LOCAL_DISPLAY
    dump_first_output(is_saved, output, output_size);
#else
    (void)is_saved;
#endif
    if (!read_clock(&pre_end)) {
        std::fprintf(stderr, "[ERROR] Failed to Get Pre-process End Time\n");
        return false;
    }

    try {
        runtime.SetInput<float>(0, static_cast<const float*>(output));
        pre_time.store(elapsed_ms(pre_start, pre_end));

        if (!read_clock(&inf_start)) {
            std::fprintf(stderr, "[ERROR] Failed to get Inference Start Time\n");
            return false;
        }
        take_accelerator();
        try {
            runtime.Run(tarvoai_freq);
        } catch (...) {
            release_accelerator();
            throw;
        }
        release_accelerator();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[ERROR] Model runtime failed: %s\n", error.what());
        return false;
    }
    if (!read_clock(&inf_end)) {
        std::fprintf(stderr, "[ERROR] Failed to Get Inference End Time\n");
        return false;
    }
    ai_time.store(elapsed_ms(inf_start, inf_end));

    if (!read_clock(&post_start)) {
        std::fprintf(stderr, "[ERROR] Failed to get Post-process Start Time\n");
        return false;
    }
    inference_start.store(false, std::memory_order_release);
    if (get_result() != 0) {
        std::fprintf(stderr, "[ERROR] Failed to get result from memory.\n");
        return false;
    }
    dfl.DFL_Proc(output_dfl80, output_dfl40, output_dfl20, output_class80, output_class40, output_class20,
                 tarvoai_output_buf);
    R_Post_Proc(tarvoai_output_buf);
    if (!read_clock(&post_end)) {
        std::fprintf(stderr, "[ERROR] Failed to Get R_Post_Proc End Time\n");
        return false;
    }
    post_time.store(elapsed_ms(post_start, post_end));

    auto tenth = [](double v) { return std::round(v * 10) * 0.1; };
    const double pre = pre_time.load(), ai = ai_time.load(), post = post_time.load();
    spdlog::info("Total AI Time  : {} [ms]", tenth(ai + pre + post));
    spdlog::info("PreProcess     : {} [ms]", tenth(pre));
    spdlog::info("Inference      : {} [ms]", tenth(ai));
    spdlog::info("PostProcess: {} [ms]", tenth(post));
    return true;
}

}  // namespace

void* R_Inf_Thread(void*) {
    s_preproc_param_t param = preproc_param_not_given();
    bool is_saved = false;
    std::puts("Inference Thread Starting");
    std::puts("Inference Loop Starting");
    std::fflush(stdout);

    for (unsigned long frame = 1;; ++frame) {
        spdlog::info("[START] Start Tarvo-AI Inference...");
        spdlog::info("Inference ----------- No. {}", frame);
        if (!wait_for_frame()) break;
        if (!process_frame(&param, &is_saved)) {
            fail_pipeline();
            break;
        }
    }
    std::puts("AI Inference Thread Terminated");
    std::fflush(stdout);
    return nullptr;
}
