// Text formats of the result presentation: the overlay's timing and list lines, the JSON text and
// the picture size setting.
#pragma once

#include <string>
#include <vector>

#include "postproc/box.h"

// round(v * 10) * 0.1 with halves away from zero.
double round_to_tenth(double v);

// "%g"-style: 6 significant digits, trailing zeros dropped, exponent below 1e-4 or from 1e6.
std::string general_number(double v);

// "Total AI Time : " + " 28.4msec" style timing text (width 3, one decimal).
std::string timing_text(const char* prefix, double milliseconds);

// "person 0.88": the box label.
std::string box_label(const std::string& name, float prob);

// "person  88.0%": a detection-list line.
std::string list_line(const std::string& name, float prob);

// The JSON text of one frame; entries with probability 0 are skipped.
std::string detections_json(const std::vector<detection>& detections, double pre, double inf, double post);

// What app_visicam sends as its picture: the 1920 x 1080 canvas with the camera frame scaled into
// it, or the annotated 640 x 480 camera frame alone (for small boards and thin links).
enum class PictureSize { canvas_1920x1080, frame_640x480 };

// VISICAM_PICTURE ("1920x1080" or "640x480"), text null when unset. Any other value keeps the
// canvas and adds one line to `problems` (the value on one line, control characters escaped),
// which the caller prints.
PictureSize parse_picture_size(const char* text, std::string* problems);
