#pragma once
// The golden output frame: a synthetic camera frame taken through the whole presentation
// sequence (conversion, boxes with labels, scaling onto the canvas, the four timing lines and the
// detection list), drawn through the Image API the way the application draws it.

#include <opencv2/core.hpp>
#include <string>

// The finished 1920 x 1080 BGRA picture (a copy).
cv::Mat draw_golden_frame();

// The committed fixture, under the source tree.
std::string golden_frame_path();
