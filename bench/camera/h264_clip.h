// Benchmark helper: an H.264 clip of the simulated scene, encoded with GStreamer.
#pragma once

#include <string>

namespace camera_bench {

// Writes `frames` scene frames scaled to width x height at `fps` as H.264 in Matroska to `path`.
// False when GStreamer or its encoder is missing or the file cannot be written.
bool write_h264_clip(const std::string& path, int width, int height, int fps, int frames);

}  // namespace camera_bench
