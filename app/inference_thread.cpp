#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include <spdlog/spdlog.h>

#include "app/accelerator_access.h"
#include "app/app_state.h"
#include "app/get_result.h"
#include "app/pipeline.h"
#include "app/program_output.h"
#include "postproc/output_decode.h"
#include "zones/filters.h"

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
    const auto frame_in = [] { return inference_start.load(std::memory_order_acquire); };
    for (;;) {
        if (!keep_running()) return false;
        if (frame_in()) return true;
        inference_doorbell.wait(frame_in, kLongestUnrungWait);
    }
}

// How one frame went.
enum class FrameOutcome {
    kDecoded,  // detections published
    kSkipped,  // the accelerator was not to be used; no detections for this frame
    kFailed,   // the pipeline must end; the message has been printed
};

// Pre-processing of the frame in the accelerator input buffer, under a turn. The output stays
// valid until the next run.
FrameOutcome preprocess(s_preproc_param_t* param, void** output, unsigned int* output_size) {
    AcceleratorTurn turn;
    if (!turn.granted()) return FrameOutcome::kSkipped;
    if (preruntime.Pre(param, output, output_size) > 0) {
        turn.release();
        std::fprintf(stderr, "[ERROR] Failed to run Pre-processing Runtime Pre()\n");
        return FrameOutcome::kFailed;
    }
    return FrameOutcome::kDecoded;
}

// A frame that passes without the accelerator: the camera's next frame may come, and no boxes
// of an earlier frame stay on the pictures and in the JSON texts.
void skip_frame() {
    inference_start.store(false, std::memory_order_release);
    {
        const std::lock_guard<std::mutex> lock(mtx);
        det.clear();
    }
    service_notifier.frame_decoded();  // the pipeline is alive, waiting for the daemon by design
}

// The decode under the camera's configuration (a reload asked for since the last frame applies
// here): the filters act on the decoded list before it is logged and replaces det, so a dropped
// detection is nowhere downstream (pictures, json texts, MQTT, tracking). This is the one place
// where detections are produced. Without VISICAM_CONFIG the defaults keep every decoded detection.
void decode_with_configuration() {
    const std::shared_ptr<const config::CameraConfig> active = camera_config.at_decode([](const std::string& line) {
        std::puts(line.c_str());
        std::fflush(stdout);
    });
    const config::CameraConfig& settings = *active;
    R_Post_Proc_with(tarvoai_output_buf, {zones::decode_threshold(settings), [&settings](std::span<detection> list) {
                                              zones::apply_filters(settings, list);
                                          }});
}

// One frame through pre-processing, inference and decoding.
FrameOutcome process_frame(s_preproc_param_t* param) {
    timespec pre_start, pre_end, inf_start, inf_end, post_start, post_end;
    param->input_address = capture_address;

    if (!read_clock(&pre_start)) {
        std::fprintf(stderr, "[ERROR] Failed to get Pre-process Start Time\n");
        return FrameOutcome::kFailed;
    }
    switch (prepare_accelerator_for_frame()) {
        case FrameAccess::kRun:
            break;
        case FrameAccess::kSkip:
            return FrameOutcome::kSkipped;
        case FrameAccess::kStop:
            return FrameOutcome::kFailed;
    }
    void* output = nullptr;
    unsigned int output_size = 0;
    if (const FrameOutcome pre = preprocess(param, &output, &output_size); pre != FrameOutcome::kDecoded) return pre;
    after_preprocessing(output, output_size);
    if (!read_clock(&pre_end)) {
        std::fprintf(stderr, "[ERROR] Failed to Get Pre-process End Time\n");
        return FrameOutcome::kFailed;
    }
    const double pre_ms = elapsed_ms(pre_start, pre_end);

    // The inference time runs from just before the turn is asked for to just after it is given back.
    try {
        runtime.SetInput<float>(0, static_cast<const float*>(output));
        pre_time.store(pre_ms);
        if (!read_clock(&inf_start)) {
            std::fprintf(stderr, "[ERROR] Failed to get Inference Start Time\n");
            return FrameOutcome::kFailed;
        }
        const AcceleratorTurn turn;
        if (!turn.granted()) return FrameOutcome::kSkipped;
        runtime.Run(tarvoai_freq);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[ERROR] Model runtime failed: %s\n", error.what());
        return FrameOutcome::kFailed;
    }
    if (!read_clock(&inf_end)) {
        std::fprintf(stderr, "[ERROR] Failed to Get Inference End Time\n");
        return FrameOutcome::kFailed;
    }
    const double ai_ms = elapsed_ms(inf_start, inf_end);
    ai_time.store(ai_ms);

    if (!read_clock(&post_start)) {
        std::fprintf(stderr, "[ERROR] Failed to get Post-process Start Time\n");
        return FrameOutcome::kFailed;
    }
    if (get_result() != 0) {
        std::fprintf(stderr, "[ERROR] Failed to get result from memory.\n");
        return FrameOutcome::kFailed;
    }
    dfl.place_boxes(output_dfl80, output_dfl40, output_dfl20, tarvoai_output_buf);
    decode_with_configuration();
    pipeline_stats.detections_published(inference_capture_ns.load(std::memory_order_relaxed));
    publish_detections();
    // Only now may the capture thread refill the input buffer: the output may have read the
    // frame the detections came from (the event snapshots).
    inference_start.store(false, std::memory_order_release);
    service_notifier.frame_decoded();
    if (!read_clock(&post_end)) {
        std::fprintf(stderr, "[ERROR] Failed to Get R_Post_Proc End Time\n");
        return FrameOutcome::kFailed;
    }
    const double post_ms = elapsed_ms(post_start, post_end);
    post_time.store(post_ms);
    pipeline_stats.stage_time(stats::Timing::pre, pre_ms / 1000);
    pipeline_stats.stage_time(stats::Timing::inference, ai_ms / 1000);
    pipeline_stats.stage_time(stats::Timing::post, post_ms / 1000);

    auto tenth = [](double v) { return std::round(v * 10) * 0.1; };
    spdlog::info("Total AI Time  : {} [ms]", tenth(ai_ms + pre_ms + post_ms));
    spdlog::info("PreProcess     : {} [ms]", tenth(pre_ms));
    spdlog::info("Inference      : {} [ms]", tenth(ai_ms));
    spdlog::info("PostProcess: {} [ms]", tenth(post_ms));
    return FrameOutcome::kDecoded;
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
        const FrameOutcome outcome = process_frame(&param);
        if (outcome == FrameOutcome::kFailed) {
            fail_pipeline();
            break;
        }
        if (outcome == FrameOutcome::kSkipped) skip_frame();
    }
    std::puts("AI Inference Thread Terminated");
    std::fflush(stdout);
    return nullptr;
}
