// Entry of the detection application: start-up, the main loop and the teardown. The streaming
// build (app_visicam) serves results over WebSocket and shares the accelerator through the
// tessel daemon; the local-display build (app_visicam_local, VISICAM_LOCAL_DISPLAY) shows them in
// a Wayland window and uses the accelerator alone.
#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <iterator>
#include <memory>
#include <tuple>

#include <spdlog/spdlog.h>

#include "app/app_state.h"
#include "app/config.h"
#include "app/pipeline.h"
#include "app/startup.h"
#include "apps/tarvoai_driver.h"
#include "platform/device/device.h"
#include "postproc/output_decode.h"

#ifdef VISICAM_LOCAL_DISPLAY
#include "app/display_handoff.h"
#else
#include "viewer/viewer_page.h"
#endif

// Process-wide objects, constructed in this order before main.
std::string model_dir = "visicam";
std::string pre_dir = model_dir + "/preprocess";
#ifndef VISICAM_LOCAL_DISPLAY
WSServer g_ws;
#endif
Image img;
DFL dfl;
#ifndef VISICAM_LOCAL_DISPLAY
TesselClient client(tessel::socket_path());
#endif
LumoTarvoRuntimeWrapper runtime;
PreRuntime preruntime;

sem_t terminate_req_sem;
std::atomic<bool> inference_start{false};
std::atomic<bool> img_obj_ready{false};
uint64_t capture_address = 0;
std::atomic<double> pre_time{0};
std::atomic<double> ai_time{0};
std::atomic<double> post_time{0};
int tarvoai_freq = 2;
Camera* capture = nullptr;
std::atomic<bool> pipeline_failed{false};
uint32_t preruntime_size = 0x1000000;
bool started_without_daemon = false;

namespace {

int tarvo_max_freq = 2;

#ifdef VISICAM_LOCAL_DISPLAY
constexpr CameraChoice camera_choice = CameraChoice::first_uvc;
#else
constexpr CameraChoice camera_choice = CameraChoice::by_use_cam_index;
#endif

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

bool load_model(uint64_t runtime_address) {
    try {
        return runtime.LoadModel(model_dir, runtime_address);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[ERROR] %s\n", error.what());
        return false;
    }
}

#ifndef VISICAM_LOCAL_DISPLAY
// Memory, bundle and model with the daemon when it is reachable, directly otherwise. False when
// the program must end (the cause has been printed).
bool load_accelerator_programs(int fd) {
    preruntime_size = preprocess_area_size(pre_dir + "/addr_map.txt");
    uint64_t runtime_address = 0, preruntime_address = 0;
    if (client.connectToDaemon()) {
        std::tie(runtime_address, preruntime_address) = client.requestStartAndPreAddress(0xF000000, preruntime_size);
        if (set_tarvo_freq(fd, tarvo_max_freq) != 0) return false;
    } else {
        std::fprintf(stderr, "[ERROR] Failed to connect to tessel socket, falling back to direct initialisation\n");
        runtime_address = init_tarvoai(fd, tarvo_max_freq);
        started_without_daemon = true;
    }
    if (runtime_address == 0) return false;

    const Message done{DONE, 0, 0};
    int pre_result = 0;
    if (client.sock == -1) {
        pre_result = preruntime.Load(pre_dir, 0xFFFFFFFFu, static_cast<unsigned char>(0));
    } else {
        if (!client.sendRequest()) spdlog::debug("[ERROR] Failed to request queue from Tessel");
        pre_result = preruntime.Load(pre_dir, static_cast<unsigned long>(preruntime_address));
    }
    if (pre_result > 0) {
        std::fprintf(stderr, "[ERROR] Failed to run Pre-processing Runtime Load().\n");
        if (client.sock != -1) client.sendMessage(done);
        return false;
    }
    const bool loaded = load_model(runtime_address);
    if (client.sock != -1) client.sendMessage(done);
    if (!loaded) {
        std::fprintf(stderr, "[ERROR] Failed to load model.\n");
        return false;
    }
    return true;
}
#else
bool load_accelerator_programs(int fd) {
    const uint64_t runtime_address = init_tarvoai(fd, tarvo_max_freq);
    if (runtime_address == 0) return false;
    if (preruntime.Load(pre_dir, 0xFFFFFFFFu, static_cast<unsigned char>(0)) > 0) {
        std::fprintf(stderr, "[ERROR] Failed to run Pre-processing Runtime Load().\n");
        return false;
    }
    if (!load_model(runtime_address)) {
        std::fprintf(stderr, "[ERROR] Failed to load model.\n");
        return false;
    }
    return true;
}
#endif

bool input_type_accepted() {
    const TensorDataType type = runtime.GetInputDataType(0);
    if (type == FP32) return true;
    std::fprintf(stderr, type == FP16 ? "[ERROR] Input data type : FP16.\n"
                                      : "[ERROR] Input data type : neither FP32 nor FP16.\n");
    return false;
}

struct WorkerThread {
    void* (*function)(void*);
    const char* create_error;
    const char* exit_error;
    int join_seconds;
    pthread_t handle{};
    bool created = false;
    bool straggling = false;  // missed its join deadline
};

constexpr int kStragglerGraceSeconds = 2;

}  // namespace

int main(int argc, char** argv) {
    std::fflush(stdout);
    if (!open_log_file()) return end_application(0);

    const FrequencyFactors factors = parse_frequency_arguments(argc, argv);
    tarvo_max_freq = factors.tarvo_max_freq;
    tarvoai_freq = factors.tarvoai_freq;
    print_banner(model_dir, tarvo_max_freq, tarvoai_freq);

    errno = 0;
    const int fd = device::open(TARVOAI_DEVICE_PATH, O_RDWR);
    if (fd < 0) {
        std::fprintf(stderr, "[ERROR] Failed to open Tarvo-AI Driver : errno=%d\n", errno);
        return end_application(0);
    }
    if (!load_accelerator_programs(fd) || !input_type_accepted()) return end_application(close_device(fd, 0));

    // From here on every failure path runs the shutdown for what was set up.
    int status = 0;
    auto camera = std::make_unique<Camera>(camera_choice);
    capture = camera.get();
    if (const int result = capture->start_camera(); result != 0) {
        std::fprintf(stderr, "[ERROR] Failed to initialize Camera.\n");
        capture = nullptr;
        camera.reset();
        return end_application(close_device(fd, result));
    }

    bool semaphore_ready = false;
    bool server_started = false;
    bool display_prepared = false;
    WorkerThread workers[] = {
        {R_Kbhit_Thread, "[ERROR] Failed to create Key Hit Thread.\n",
         "[ERROR] Failed to exit Key Hit Thread on time.\n", 5},
        {R_Inf_Thread, "[ERROR] Failed to create AI Inference Thread.\n",
         "[ERROR] Failed to exit AI Inference Thread on time.\n", 20},
        {R_Capture_Thread, "[ERROR] Failed to create Capture Thread.\n",
         "[ERROR] Failed to exit Capture Thread on time.\n", 20},
        {R_Img_Thread, "[ERROR] Failed to create Image Thread.\n", "[ERROR] Failed to exit Image Thread on time.\n",
         20},
#ifdef VISICAM_LOCAL_DISPLAY
        {R_Display_Thread, "[ERROR] Failed to create Display Thread.\n",
         "[ERROR] Failed to exit Display Thread on time.\n", 20},
#endif
    };

    if (const int result =
            img.init(640, 480, 2, 1920, 1080, 4, static_cast<unsigned char*>(capture->wayland_buf->virt_addr));
        result != 0) {
        std::fprintf(stderr, "[ERROR] Failed to initialize Image object.\n");
        status = result;
    } else {
#ifdef VISICAM_LOCAL_DISPLAY
        display_prepared = true;
#endif
        if (sem_init(&terminate_req_sem, 0, 1) != 0) {
            std::fprintf(stderr, "[ERROR] Failed to Initialize Termination Request Semaphore.\n");
            status = -1;
        } else {
            semaphore_ready = true;
#ifndef VISICAM_LOCAL_DISPLAY
            const int port = websocket_port();
            g_ws.setPage(std::string(viewer_page()));
            if (!g_ws.start(port)) {
                std::fprintf(stderr, "[ERROR] Failed to start WebSocket server on port %d\n", port);
                status = -1;
            } else {
                server_started = true;
                std::printf("WebSocket ready: ws://<board_ip>:%d  (protocols: mjpeg, json)\n", port);
                std::fflush(stdout);
            }
#endif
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
                    if (R_Main_Process() != 0) {
                        std::fprintf(stderr, "[ERROR] Error during Main Process\n");
                        status = -1;
                    }
                }
            }
        }
    }

    // Shutdown: joins in reverse order of creation (display, image, capture, inference, key).
    for (auto worker = std::rbegin(workers); worker != std::rend(workers); ++worker) {
        if (worker->created && wait_join(worker->handle, worker->join_seconds) != 0) {
            std::fprintf(stderr, "%s", worker->exit_error);
            status = -1;
            worker->straggling = true;
        }
    }
    if (pipeline_failed.load() && status == 0) status = -1;
#ifndef VISICAM_LOCAL_DISPLAY
    if (server_started) g_ws.stop();
#else
    if (display_prepared) shut_down_display();
#endif
    (void)server_started;
    (void)display_prepared;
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
        std::any_of(std::begin(workers), std::end(workers), [](const WorkerThread& w) { return w.straggling; });
    if (any_straggler) {
        static_cast<void>(camera.release());
    } else {
        camera.reset();
        if (semaphore_ready) sem_destroy(&terminate_req_sem);
    }
    return end_application(close_device(fd, status));
}
