// What VISICAM_SIM_CAMERAS asks for: one entry per device node, in node order.
//
//   VISICAM_SIM_CAMERAS = entry ("," entry)*          (unset: one "scene" camera)
//   entry   = "scene" | "scenario:" PATH | "image:" PATH | "video:" PATH | "other"
//             followed by (":" option)*
//   option  = "stall=N"  (deliver N frames, then nothing)
//           | "nofps"    (refuse a frame-rate request)
// Paths may contain neither ',' nor ':'. A scenario file (scenario_file.h) is read and checked
// here, so that a faulty one makes the whole list fail like any other mistake in it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

namespace scenario {
struct Scenario;
}

struct CameraSpec {
    enum class Kind { scene, scenario, image, video, other };
    Kind kind = Kind::scene;
    std::string path;                                    // scenario, image and video only
    std::shared_ptr<const scenario::Scenario> scenario;  // the scenario file's script
    std::optional<uint64_t> stall_after;                 // frames delivered before the camera goes silent
    bool refuse_frame_rate = false;
};

struct CameraList {
    std::vector<CameraSpec> cameras;
    std::string error;  // non-empty when the text could not be understood
};

CameraList parse_camera_list(std::string_view text);

// The list from the environment (the default list when VISICAM_SIM_CAMERAS is unset).
CameraList cameras_from_environment();

}  // namespace sim
