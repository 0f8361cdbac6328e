#include "platform/simcamera/sim_camera.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/simcamera/camera_config.h"
#include "platform/simcamera/frame_source.h"
#include "platform/simcamera/uvc_device.h"

namespace sim {

std::shared_ptr<SimDevice> open_camera(int index) {
    // Read on every open, so that a process (or a test) sees the list as it is now.
    const CameraList list = cameras_from_environment();
    if (!list.error.empty()) {
        // Said once per fault: the camera code tries every node in turn.
        static std::mutex lock;
        static std::string reported;  // guarded by lock
        std::lock_guard<std::mutex> guard(lock);
        if (reported != list.error) {
            reported = list.error;
            std::fprintf(stderr, "[SIM] VISICAM_SIM_CAMERAS: %s\n", list.error.c_str());
        }
        errno = ENOENT;
        return nullptr;
    }
    if (index < 0 || size_t(index) >= list.cameras.size()) {
        errno = ENOENT;
        return nullptr;
    }
    const CameraSpec& spec = list.cameras[size_t(index)];
    if (spec.kind == CameraSpec::Kind::other) return std::make_shared<OtherDevice>();

    std::string error;
    auto source = make_frame_source(spec, index, &error);
    if (!source) {
        std::fprintf(stderr, "[SIM] /dev/video%d: %s\n", index, error.c_str());
        errno = EIO;
        return nullptr;
    }
    return std::make_shared<UvcCamera>(UvcOptions{index, spec.stall_after, spec.refuse_frame_rate}, std::move(source));
}

}  // namespace sim
