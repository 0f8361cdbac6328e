// What the user sees of a frame: boxes and labels, timings and the detection list. Where the
// finished picture goes is the program's output (program_output.h).
#pragma once

#include <cstdint>
#include <vector>

#include "app/presentation_format.h"
#include "image/image_yolov6.h"
#include "postproc/box.h"

// A copy of det taken under mtx.
std::vector<detection> copy_detections();

// The zones' outlines on img at camera-frame size, when the configuration asks for them.
void draw_zone_outlines();

// Boxes with label tabs on img at camera-frame size.
void draw_bounding_box();

// Timing lines and the detection list at output size. Returns 0.
int print_result(Image* image);

// Main thread, before the workers start: which picture compose_picture finishes. The canvas unless
// set (app_visicam_local always shows the canvas).
void set_picture_size(PictureSize size);

// The frame output step up to the finished picture: conversion, zones, boxes, then for the canvas
// scaling and the text around the picture, for the camera frame alone the timing lines in its
// top-right corner at half the canvas text size (the canvas shows the frame at twice its size, so
// the text keeps its size relative to the picture).
void compose_picture();

// The finished BGRA picture in img, rows of width * 4 bytes. Image thread, after compose_picture.
struct FinishedPicture {
    const std::uint8_t* pixels;
    int width;
    int height;
};
FinishedPicture finished_picture();
