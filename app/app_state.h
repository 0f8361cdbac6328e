// The application's process-wide objects and the state its threads share. What differs between
// the two programs is behind accelerator_access.h and program_output.h.
//
// Ownership: main creates everything before the worker threads start and tears it down after
// they are joined. While the threads run:
//  - terminate_req_sem: the one stop signal (1 = run); any thread takes it to 0 with a try-wait.
//  - inference_start: capture thread sets (release) after filling tarvoai_buf; the inference
//    thread clears (release) once the frame's detections are published (publish_detections may
//    still read the frame there). The slot's data is read only after an acquire load that saw
//    true.
//  - img_obj_ready: the same protocol between the capture thread and the image thread for img.
//  - inference_doorbell, image_doorbell: rung by the capture thread after it set inference_start
//    or img_obj_ready, which the inference and image threads wait for; main_doorbell wakes the
//    main loop. request_termination stops all three (app/doorbell.h).
//  - capture_address: written once by the capture thread before the first inference_start store.
//  - det: under mtx (defined with the decoder).
//  - pre_time, ai_time, post_time: written by the inference thread for the image thread, which
//    reads them whole (atomics, no ordering); the inference thread never reads them back.
//  - preruntime, runtime, dfl and the accelerator's turns (accelerator_access.h): the inference
//    thread only.
//  - camera_config: loaded by main before the threads start; the inference thread applies
//    reloads, any thread reads it (config/active_config.h).
//  - pipeline_failed: set by any thread whose failure ended the pipeline; main turns it into
//    the exit status.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "apps/LumoTarvoRuntimeWrapper.h"
#include "app/doorbell.h"
#include "apps/PreRuntimeHalvar.h"
#include "camera/camera.h"
#include "config/active_config.h"
#include "image/image_yolov6.h"
#include "postproc/dfl_proc_yolov6.h"
#include "service/service_notify.h"
#include "stats/registry.h"

extern std::string model_dir;
extern std::string pre_dir;
extern Image img;
extern DFL dfl;
extern LumoTarvoRuntimeWrapper runtime;
extern PreRuntime preruntime;

extern sem_t terminate_req_sem;
extern std::atomic<bool> inference_start;
extern std::atomic<bool> img_obj_ready;
extern Doorbell inference_doorbell;
extern Doorbell image_doorbell;
extern Doorbell main_doorbell;
// The longest a waiting thread sleeps without being rung before it looks at the stop signal again.
inline constexpr std::chrono::milliseconds kLongestUnrungWait{100};
extern uint64_t capture_address;
extern std::atomic<double> pre_time;
extern std::atomic<double> ai_time;
extern std::atomic<double> post_time;
extern int tarvoai_freq;
extern Camera* capture;
extern std::atomic<bool> pipeline_failed;
// The camera's configuration (VISICAM_CONFIG): filters, masks, zones; reloaded on SIGHUP.
extern config::ActiveConfig camera_config;
// Readiness and watchdog notices: the inference thread counts decoded frames, the image thread
// reports published pictures, main the start of the shutdown.
extern ServiceNotifier service_notifier;
// The statistics every thread feeds (stats/registry.h says which update comes from where).
extern stats::Registry pipeline_stats;
// Capture times (stats::now_ns) of the frame in the accelerator input buffer and of the frame in
// img: written by the capture thread before the inference_start / img_obj_ready store (release)
// that hands the frame over, read by the consumer after its acquire load.
extern std::atomic<int64_t> inference_capture_ns;
extern std::atomic<int64_t> image_capture_ns;
// The camera's sequence numbers of the same two frames, under the same protocol.
extern std::atomic<uint32_t> inference_frame_sequence;
extern std::atomic<uint32_t> image_frame_sequence;

// One non-blocking decrement of terminate_req_sem; wakes every waiting thread for good.
void request_termination();
// A thread's failure: termination, and the exit status reports it.
void fail_pipeline();
// True while terminate_req_sem still holds 1. On a failed read prints the semaphore message,
// requests termination and returns false.
bool keep_running();
