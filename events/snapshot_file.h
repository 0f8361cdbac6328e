// Best-snapshot pictures: the camera frame with the object's box and label drawn, as a JPEG at
// the frame's own resolution, written so that a reader (or a crash) never sees half a file.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "track/track_types.h"

namespace events {

// `frame`: 8-bit BGR or BGRA. The JPEG bytes; empty when the frame cannot be encoded.
std::vector<unsigned char> snapshot_jpeg(const cv::Mat& frame, const track::Corners& box, const std::string& text);

// Writes `bytes` to `<path>.tmp`, fsyncs it, renames it to `path` and fsyncs the directory.
// Returns an empty string, or the failing step and errno's text.
std::string write_file_durably(const std::string& path, const std::vector<unsigned char>& bytes);

// True for ids that are safe as a file name: letters, digits, '.', '-', '_', not starting with '.'.
bool safe_file_id(const std::string& id);

}  // namespace events
