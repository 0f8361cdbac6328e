// What the user sees of a frame: boxes and labels, timings and the detection list. Where the
// finished picture goes is the program's output (program_output.h).
#pragma once

#include <vector>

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

// The frame output step up to the finished picture: conversion, zones, boxes, scaling, text.
void compose_picture();
