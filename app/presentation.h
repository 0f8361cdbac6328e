// What the user sees of a frame: boxes and labels, timings and the detection list, and in the
// streaming build the JPEG picture and the JSON text for the WebSocket clients.
#pragma once

#include <vector>

#include "image/image_yolov6.h"
#include "postproc/box.h"

// A copy of det taken under mtx.
std::vector<detection> copy_detections();

// Boxes with label tabs on img at camera-frame size.
void draw_bounding_box();

// Timing lines and the detection list at output size. Returns 0.
int print_result(Image* image);

// The frame output step up to the finished picture: conversion, boxes, scaling, text.
void compose_picture();

#ifndef VISICAM_LOCAL_DISPLAY
// The finished picture as JPEG and the detections as JSON, handed to g_ws.
void publish_picture();
#endif
