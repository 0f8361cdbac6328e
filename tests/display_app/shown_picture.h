// Reading what the local-display application drew: the camera picture scaled by 2 into the
// middle of the 1920 x 1080 window, the scene's frame stamp, object squares and box outlines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/simcamera/scene.h"

namespace display_app_test {

// Where the 640 x 480 camera picture lands in the window: scaled by 2, centred.
inline constexpr int picture_left = 320;
inline constexpr int picture_top = 60;
inline constexpr int picture_scale = 2;
inline constexpr int picture_width = sim::scene::kFrameWidth * picture_scale;
inline constexpr int picture_height = sim::scene::kFrameHeight * picture_scale;

using Rgb = std::array<uint8_t, 3>;

Rgb rgb_of_word(uint32_t word);  // 0x00RRGGBB
// The pixel at window coordinates (x, y) of a blue, green, red, alpha picture.
Rgb rgb_at(const cv::Mat& shown, int x, int y);
bool near(const Rgb& a, const Rgb& b, int tolerance = 12);

// The frame number the scene stamped into the picture's bottom-left blocks.
uint64_t frame_stamp(const cv::Mat& shown);

// True when at least `needed` of nine points spread over each object's square show its colour.
bool squares_in_place(const cv::Mat& shown, const std::vector<sim::scene::SceneObject>& objects);

// True when all four sides of every object's box outline show the class colour.
bool outlines_in_place(const cv::Mat& shown, const std::vector<sim::scene::SceneObject>& objects);

// Pixels in the rectangle [x0, x1) x [y0, y1) that are not opaque black.
int non_black_pixels(const cv::Mat& shown, int x0, int y0, int x1, int y1);

// Pixels in the rectangle that show `colour`.
int pixels_of(const cv::Mat& shown, const Rgb& colour, int x0, int y0, int x1, int y1);

}  // namespace display_app_test
