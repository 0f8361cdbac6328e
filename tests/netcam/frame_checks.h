// Test helpers: reading the network camera's frames against the simulated scene's ground truth.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camera/camera.h"
#include "camera/letterbox.h"

namespace netcam_test {

// Every pixel the grey of an empty frame (luma 0x72, chroma 0x80).
bool is_grey(const uint8_t* frame);
// Every pixel outside `place` that grey.
bool bars_are_grey(const uint8_t* frame, const netcam::Placement& place);

// The frame number the scene stamped into its bottom rows, read where the scene's picture sits in
// the frame; nullopt when the blocks are not clearly dark or light (not a scene picture).
std::optional<uint64_t> read_stamp(const uint8_t* frame, const netcam::Placement& place);

// How far the picture at `place` is from the scene's frame `number` scaled to the same place:
// the mean absolute luma difference, and the share of pixels more than 48 levels apart.
struct Difference {
    double mean_luma = 0;
    double share_far = 0;
};
Difference compare_with_scene(const uint8_t* frame, const netcam::Placement& place, uint64_t number);

// One frame taken from a started camera and given back at once.
struct Taken {
    uint32_t address = 0;  // capture_image's result
    uint32_t sequence = 0;
    std::vector<uint8_t> pixels;  // a copy of the 640 x 480 YUYV frame; empty when none
};
Taken take_frame(Camera& camera);
// Takes frames until one carries a scene picture at `place` (up to `attempts` frames, grey ones
// included); its pixels, or an empty result.
Taken take_picture(Camera& camera, const netcam::Placement& place, int attempts = 300);

// What `watch` saw: grey frames, and scene pictures after the first grey one.
struct Watched {
    int grey = 0;
    int pictures_after_grey = 0;
    bool capture_failed = false;
};
// Takes frames for `span`; with `until_back`, stops early at the first picture after grey frames.
Watched watch(Camera& camera, std::chrono::steady_clock::duration span, bool until_back);

// The number of open descriptors of this process.
int open_descriptors();

}  // namespace netcam_test
