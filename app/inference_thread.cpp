#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>

#include <spdlog/spdlog.h>

#include "app/accelerator_access.h"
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

// Pre-processing of the frame in the accelerator input buffer, under a turn. The output stays
// valid until the next run. False after a failure, whose message has been printed.
bool preprocess(s_preproc_param_t* param, void** output, unsigned int* output_size) {
    AcceleratorTurn turn;
    if (preruntime.Pre(param, output, output_size) > 0) {
        turn.release();
        std::fprintf(stderr, "[ERROR] Failed to run Pre-processing Runtime Pre()\n");
        return false;
    }
    return true;
}

// One frame through pre-processing, inference and decoding. False after a failure, whose
// message has been printed.
bool process_frame(s_preproc_param_t* param) {
    timespec pre_start, pre_end, inf_start, inf_end, post_start, post_end;
    param->input_address = capture_address;

    if (!read_clock(&pre_start)) {
        std::fprintf(stderr, "[ERROR] Failed to get Pre-process Start Time\n");
        return false;
    }
    if (!prepare_accelerator_for_frame()) return false;
    void* output = nullptr;
    unsigned int output_size = 0;
    if (!preprocess(param, &output, &output_size)) return false;
    after_preprocessing(output, output_size);
    if (!read_clock(&pre_end)) {
        std::fprintf(stderr, "[ERROR] Failed to Get Pre-process End Time\n");
        return false;
    }
    const double pre_ms = elapsed_ms(pre_start, pre_end);

    // The inference time runs from just before the turn is asked for to just after it is given back.
    try {
        runtime.SetInput<float>(0, static_cast<const float*>(output));
        pre_time.store(pre_ms);
        if (!read_clock(&inf_start)) {
            std::fprintf(stderr, "[ERROR] Failed to get Inference Start Time\n");
            return false;
        }
        const AcceleratorTurn turn;
        runtime.Run(tarvoai_freq);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[ERROR] Model runtime failed: %s\n", error.what());
        return false;
    }
    if (!read_clock(&inf_end)) {
        std::fprintf(stderr, "[ERROR] Failed to Get Inference End Time\n");
        return false;
    }
    const double ai_ms = elapsed_ms(inf_start, inf_end);
    ai_time.store(ai_ms);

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
    service_notifier.frame_decoded();
    if (!read_clock(&post_end)) {
        std::fprintf(stderr, "[ERROR] Failed to Get R_Post_Proc End Time\n");
        return false;
    }
    const double post_ms = elapsed_ms(post_start, post_end);
    post_time.store(post_ms);

    auto tenth = [](double v) { return std::round(v * 10) * 0.1; };
    spdlog::info("Total AI Time  : {} [ms]", tenth(ai_ms + pre_ms + post_ms));
    spdlog::info("PreProcess     : {} [ms]", tenth(pre_ms));
    spdlog::info("Inference      : {} [ms]", tenth(ai_ms));
    spdlog::info("PostProcess: {} [ms]", tenth(post_ms));
    return true;
}

}  // namespace

void* R_Inf_Thread(void*) {
    s_preproc_param_t param = preproc_param_not_given();
    std::puts("Inference Thread Starting");
    std::puts("Inference Loop Starting");
    std::fflush(stdout);

    for (unsigned long frame = 1;; ++frame) {
        spdlog::info("[START] Start Tarvo-AI Inference...");
        spdlog::info("Inference ----------- No. {}", frame);
        if (!wait_for_frame()) break;
        if (!process_frame(&param)) {
            fail_pipeline();
            break;
        }
    }
    std::puts("AI Inference Thread Terminated");
    std::fflush(stdout);
    return nullptr;
}
