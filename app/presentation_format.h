// Text formats of the result presentation: the overlay's timing and list lines and the JSON text.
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
