// Turning colours into the cameras' packed YUYV (Y0 U Y1 V per pixel pair, BT.601 studio range).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace cv {
class Mat;
}

namespace sim::yuyv {

using Rgb = std::array<uint8_t, 3>;
using Pair = std::array<uint8_t, 4>;  // Y0, U, Y1, V

// What the frame image's integer conversion makes of one pixel.
Rgb decode(uint8_t y, uint8_t u, uint8_t v);

// Two horizontally adjacent pixels; the chroma is their average.
Pair encode_pair(const Rgb& left, const Rgb& right);

// The pattern for a flat area of one colour, chosen so that decoding gives the colour back as
// closely as the studio-range rule allows (exactly for the scene's saturated colours).
Pair encode_flat(const Rgb& colour);

// A BGR image (8-bit, 3 channels, even width) into YUYV of the same size.
void from_bgr(const cv::Mat& bgr, std::span<uint8_t> out);

}  // namespace sim::yuyv
