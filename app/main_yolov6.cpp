// Entry of the detection application: start-up, the main loop and the teardown, the same for
// both programs. Where they differ (the accelerator's sharing, where pictures go) is behind
// accelerator_access.h and program_output.h, implemented once per program.
#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <memory>
#include <optional>
#include <vector>

#include "app/accelerator_access.h"
#include "app/app_state.h"
#include "app/config.h"
#include "app/pipeline.h"
#include "app/program_loading.h"
#include "app/program_output.h"
#include "app/startup.h"
#include "app/stop_requests.h"
#include "app/worker_thread.h"
#include "apps/input_size_check.h"
#include "apps/tarvoai_driver.h"
#include "camera/camera.h"
#include "platform/device/device.h"
#include "postproc/output_decode.h"

// Process-wide objects, constructed in this order before main. Each program's own globals (g_ws
// and client, or wayland) live in its variant files and depend on none of these.
std::string model_dir = "visicam";
std::string pre_dir = model_dir + "/preprocess";
Image img;
DFL dfl;
LumoTarvoRuntimeWrapper runtime;
PreRuntime preruntime;

sem_t terminate_req_sem;
std::atomic<bool> inference_start{false};
std::atomic<bool> img_obj_ready{false};
Doorbell inference_doorbell;
Doorbell image_doorbell;
Doorbell main_doorbell;
uint64_t capture_address = 0;
std::atomic<double> pre_time{0};
std::atomic<double> ai_time{0};
std::atomic<double> post_time{0};
int tarvoai_freq = 2;
Camera* capture = nullptr;
std::atomic<bool> pipeline_failed{false};
config::ActiveConfig camera_config;
ServiceNotifier service_notifier;
stats::Registry pipeline_stats;
std::atomic<int64_t> inference_capture_ns{0};
std::atomic<int64_t> image_capture_ns{0};
std::atomic<uint32_t> inference_frame_sequence{0};
std::atomic<uint32_t> image_frame_sequence{0};

namespace {

int tarvo_max_freq = 2;

// Exit statuses: 0 after ENTER, SIGINT or SIGTERM; kStartupFailed when the program could not
// start; the failing call's result for the camera and the frame image; 255 (-1) for a failure
// once the pipeline was being set up or ran.
constexpr int kStartupFailed = 1;

int end_application(int status) {
    std::puts("Application End");
    std::fflush(stdout);
    return status;
}

int close_device(int fd, int status) {
    if (fd != 0) {
        errno = 0;
        if (device::close(fd) != 0) {
            std::fprintf(stderr, "[ERROR] Failed to close Tarvo-AI Driver: errno=%d\n", errno);
            status = -1;
        }
    }
    return status;
}

// The pre-processing program and the model in accelerator memory, loaded within one turn. False
// when the program must end (the cause has been printed).
bool load_accelerator_programs(int fd) {
    const std::optional<AcceleratorPlacement> placement = place_accelerator_memory(fd, tarvo_max_freq);
    if (!placement) return false;
    AcceleratorTurn turn;
    if (!turn.granted()) {
        std::fprintf(stderr, "[ERROR] The tessel daemon did not grant the accelerator for loading.\n");
        return false;
    }
    if (load_preprocess_bundle(*placement) > 0) {
        std::fprintf(stderr, "[ERROR] Failed to run Pre-processing Runtime Load().\n");
        return false;
    }
    const bool loaded = load_model(placement->runtime_address);
    turn.release();  // right after the model load, whatever its outcome
    if (!loaded) {
        std::fprintf(stderr, "[ERROR] Failed to load model.\n");
        return false;
    }
    return true;
}

// The pre-processing output must be exactly the network's input tensor, or every frame would feed
// the network too few bytes or cut its input short.
bool preprocess_output_fits_network() {
    try {
        const std::optional<std::string> problem =
            check_preprocess_output_size(preruntime.OutputBytes(), runtime.GetInputShape(0), sizeof(float));
        if (!problem) return true;
        std::fprintf(stderr, "%s\n", problem->c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[ERROR] %s\n", error.what());
    }
    return false;
}

bool input_type_accepted() {
    const TensorDataType type = runtime.GetInputDataType(0);
    if (type == FP32) return true;
    std::fprintf(stderr, type == FP16 ? "[ERROR] Input data type : FP16.\n"
                                      : "[ERROR] Input data type : neither FP32 nor FP16.\n");
    return false;
}

constexpr int kStragglerGraceSeconds = 2;

}  // namespace

int main(int argc, char** argv) {
    const StopSignals signals;  // before anything can start a thread
    const StandardInputFlags standard_input;
    stop_signals = &signals;
    std::fflush(stdout);
    std::string log_problems;
    const LogLimits log_limits =
        parse_log_limits(std::getenv("VISICAM_LOG_MAX_BYTES"), std::getenv("VISICAM_LOG_FILES"), &log_problems);
    const LogLevel log_level = parse_log_level(std::getenv("VISICAM_LOG_LEVEL"), &log_problems);
    std::fputs(log_problems.c_str(), stderr);
    if (!open_log_file(log_limits, log_level)) return end_application(kStartupFailed);
    const char* config_path = std::getenv("VISICAM_CONFIG");
    if (const std::optional<std::string> error = camera_config.load(config_path ? config_path : "", label_file_map)) {
        std::fprintf(stderr, "[ERROR] %s\n", error->c_str());
        return end_application(kStartupFailed);
    }

    const FrequencyFactors factors = parse_frequency_arguments(argc, argv);
    tarvo_max_freq = factors.tarvo_max_freq;
    tarvoai_freq = factors.tarvoai_freq;
    print_banner(model_dir, tarvo_max_freq, tarvoai_freq);
    pipeline_stats.set_info(model_dir, Camera::input_name());

    errno = 0;
    const int fd = device::open(TARVOAI_DEVICE_PATH, O_RDWR);
    if (fd < 0) {
        std::fprintf(stderr, "[ERROR] Failed to open Tarvo-AI Driver : errno=%d\n", errno);
        return end_application(kStartupFailed);
    }
    if (!load_accelerator_programs(fd) || !input_type_accepted() || !preprocess_output_fits_network())
        return end_application(close_device(fd, kStartupFailed));

    // From here on every failure path runs the shutdown for what was set up.
    int status = 0;
    auto camera = std::make_unique<Camera>(camera_choice());
    capture = camera.get();
    if (const int result = capture->start_camera(); result != 0) {
        std::fprintf(stderr, "[ERROR] Failed to initialize Camera.\n");
        capture = nullptr;
        camera.reset();
        return end_application(close_device(fd, result));
    }

    bool semaphore_ready = false;
    std::vector<WorkerThread> workers = {
        {R_Kbhit_Thread, "[ERROR] Failed to create Key Hit Thread.\n",
         "[ERROR] Failed to exit Key Hit Thread on time.\n", 5},
        {R_Inf_Thread, "[ERROR] Failed to create AI Inference Thread.\n",
         "[ERROR] Failed to exit AI Inference Thread on time.\n", 20},
        {R_Capture_Thread, "[ERROR] Failed to create Capture Thread.\n",
         "[ERROR] Failed to exit Capture Thread on time.\n", 20},
        {R_Img_Thread, "[ERROR] Failed to create Image Thread.\n", "[ERROR] Failed to exit Image Thread on time.\n",
         20},
    };
    if (std::optional<WorkerThread> extra = output_thread()) workers.push_back(*extra);

    if (const int result =
            img.init(640, 480, 2, 1920, 1080, 4, static_cast<unsigned char*>(capture->wayland_buf->virt_addr));
        result != 0) {
        std::fprintf(stderr, "[ERROR] Failed to initialize Image object.\n");
        status = result;
    } else {
        prepare_output();
        if (sem_init(&terminate_req_sem, 0, 1) != 0) {
            std::fprintf(stderr, "[ERROR] Failed to Initialize Termination Request Semaphore.\n");
            status = -1;
        } else {
            semaphore_ready = true;
            if (!start_output()) status = kStartupFailed;
            if (status == 0) {
                for (WorkerThread& worker : workers) {
                    void* arg = worker.function == R_Capture_Thread ? static_cast<void*>(capture) : nullptr;
                    if (pthread_create(&worker.handle, nullptr, worker.function, arg) != 0) {
                        if (&worker != &workers[0]) request_termination();
                        std::fprintf(stderr, "%s", worker.create_error);
                        status = -1;
                        break;
                    }
                    worker.created = true;
                }
                if (status == 0) {
                    const int main_result = R_Main_Process();
                    service_notifier.stopping();
                    if (main_result != 0) {
                        std::fprintf(stderr, "[ERROR] Error during Main Process\n");
                        status = -1;
                    }
                }
            }
        }
    }

    // Shutdown: joins in reverse order of creation (display, image, capture, inference, key).
    for (auto worker = workers.rbegin(); worker != workers.rend(); ++worker) {
        if (worker->created && wait_join(worker->handle, worker->join_seconds) != 0) {
            std::fprintf(stderr, "%s", worker->exit_error);
            status = -1;
            worker->straggling = true;
        }
    }
    if (pipeline_failed.load() && status == 0) status = -1;
    stop_output();
    if (capture->close_camera() != 0) {
        std::fprintf(stderr, "[ERROR] Failed to close Camera.\n");
        status = -1;
    }
    // Closing the camera wakes a capture thread stuck waiting for a frame: let it end before the
    // objects it works on go. One that still does not end keeps them for the rest of the process.
    for (WorkerThread& worker : workers)
        if (worker.straggling && wait_join(worker.handle, kStragglerGraceSeconds) == 0) worker.straggling = false;
    capture = nullptr;
    // A thread that still runs keeps the camera and the semaphore it polls for the rest of the process.
    const bool any_straggler =
        std::any_of(workers.begin(), workers.end(), [](const WorkerThread& w) { return w.straggling; });
    if (any_straggler) {
        static_cast<void>(camera.release());
    } else {
        camera.reset();
        if (semaphore_ready) sem_destroy(&terminate_req_sem);
    }
    return end_application(close_device(fd, status));
}
