// Local-display build: the picture hand-off from the image thread to the display thread.
//
// hdmi_obj_ready and buf_id form a one-slot mailbox: the image thread stores buf_id, then sets
// hdmi_obj_ready (release); the display thread reads buf_id after an acquire load that saw true.
// The frame buffer being shown is published in a third atomic so that the capture thread never
// writes a new camera frame into it while it is on its way to the screen: the capture side then
// leaves the picture mailbox alone for that frame.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<bool> hdmi_obj_ready;
extern std::atomic<uint8_t> buf_id;

// Image thread, after print_result: publish the finished picture, free img for the next frame.
void hand_picture_to_display();

// Capture thread: false while the frame buffer that camera_to_image would fill next is shown.
bool next_image_buffer_free();

// Main, at shutdown: release the window whether or not the display thread opened it.
void shut_down_display();
