// Reading a camera's configuration file (YAML) into a CameraConfig. The only code that reads
// YAML; everything else sees the plain struct. Pure apart from load_camera_config's file read;
// any thread.
//
// The file's shape (every key optional; coordinates in camera pixels of the 640 x 480 frame):
//
//   detect:
//     min_score: 0.5          # 0.1 .. 1; below 0.5 lowers the decode's threshold
//   objects:
//     track: [person, car]    # labels kept (default: all)
//     filters:
//       person: {min_score: 0.6, min_area: 1500, max_area: 100000, min_ratio: 0.2, max_ratio: 5}
//   masks:                    # detections whose bottom centre lies inside are dropped
//     - [[0, 0], [200, 0], [200, 80], [0, 80]]
//   zones:
//     driveway:               # lower-case letters, digits and '_'
//       coordinates: [[0, 300], [640, 300], [640, 480], [0, 480]]
//       objects: [car]        # default: every tracked label
//       inertia: 3            # 1 .. 100 decodes
//       loitering_time: 0     # 0 .. 86400 seconds
//   draw_zones: false
//
// Labels are the program's label names, or those names with '_' for each space
// ("traffic_light").
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "config/camera_config.h"

namespace config {

// Exactly one of the two is set. `error` is one line, "FILE:LINE:COLUMN: what is wrong" (line and
// column count from 1), or "FILE: what is wrong" when there is no position (an unreadable file).
struct ParseResult {
    std::shared_ptr<const CameraConfig> config;
    std::string error;
};

// The configuration in `text`; `file_name` only names it in the error. `labels` are the program's
// class names, index = class id.
ParseResult parse_camera_config(std::string_view text, std::string_view file_name, std::span<const std::string> labels);

// The file at `path`, read whole, then parse_camera_config.
ParseResult load_camera_config(const std::string& path, std::span<const std::string> labels);

// "2 zones, 1 mask, filters for person, car": what a configuration holds, for the reload line.
std::string summary(const CameraConfig& config, std::span<const std::string> labels);

}  // namespace config
