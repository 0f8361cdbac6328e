// Where finished pictures go, the other thing that differs between the two programs: app_visicam
// serves them to browsers over WebSocket (streaming_output.cpp), app_visicam_local shows them in a
// Wayland window (local_output.cpp). Each program links exactly one implementation of this header.
// A new kind of output is one more such file pair and a line in app/CMakeLists.txt.
#pragma once

#include <optional>

#include "app/worker_thread.h"
#include "camera/camera.h"

// Which camera node the program takes.
CameraChoice camera_choice();

// Main thread, once the frame image is set up; from then on stop_output runs at shutdown.
void prepare_output();
// Main thread, after the termination semaphore, before the workers start. False when the output
// cannot start; the cause has been printed.
bool start_output();
// Main thread, at shutdown after the joins: stops what prepare_output and start_output began.
void stop_output();

// Key-hit thread, on SIGHUP: asks the output to reload the files it was started with (never
// blocks; the output says on stderr what became of it).
void reload_output();

// A thread of the output's own, started after the common workers and joined before them.
std::optional<WorkerThread> output_thread();

// Image thread, after compose_picture: hands the finished picture in img on and clears
// img_obj_ready so the capture thread may fill img again.
void publish_finished_picture();

// Image thread, in compose_picture: draws the output's own boxes on img (at camera-frame size)
// instead of the frame's detections and returns true; false when it has none, and the detections
// are drawn as always.
bool draw_output_boxes();

// Inference thread, once the frame's detections replaced det: hands them to the output's event
// sinks (never blocks).
void publish_detections();

// Capture thread: false while the frame buffer that camera_to_image would fill next must not be
// written (it is still on its way to the screen).
bool next_image_buffer_free();
