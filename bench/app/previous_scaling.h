#pragma once
// The application's scaling (640 x 480 doubled onto the 1920 x 1080 canvas with a black border) as
// the image thread did it before the canvas border was kept between frames: the yardstick of the
// canvas benchmarks.

#include <cstdint>

// The 640 x 480 BGRA picture at the start of `frame` to the canvas in place: every border pixel
// written again, each scaled row written pixel by pixel and its repeat copied from it.
void previous_canvas_scaling(std::uint8_t* frame);
