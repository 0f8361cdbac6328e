// Writes the pre-processing bundle that the pre-processing runtime loads: the address map, the
// program text (the parameter information) and the eight object images. See README.md here.
#pragma once

#include <string>

// Writes the bundle into `dir` (created with its parents when missing; files are replaced):
// "addr_map.txt", "tarvo_param_info.txt" and the eight object files. The program turns a
// 640 x 640 YUYV image into 3 x 640 x 640 RGB float32 in 0..1, channel-major.
// Returns false with a one-line reason in *error (when error is not null) on failure.
bool write_preprocess_bundle(const std::string& dir, std::string* error);
