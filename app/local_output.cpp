// app_visicam_local's output: finished pictures shown in a Wayland window by the display thread.
#include "app/app_state.h"
#include "app/display_handoff.h"
#include "app/local_display.h"
#include "app/program_output.h"

namespace {

bool output_prepared = false;  // main thread only

}  // namespace

CameraChoice camera_choice() {
    return CameraChoice::first_uvc;
}

void prepare_output() {
    output_prepared = true;
}

bool start_output() {
    return true;
}

void stop_output() {
    // Whether or not the display thread ever opened the window.
    if (output_prepared) wayland.exit();
}

void reload_output() {}  // the window has no files to reload

std::optional<WorkerThread> output_thread() {
    return WorkerThread{R_Display_Thread, "[ERROR] Failed to create Display Thread.\n",
                        "[ERROR] Failed to exit Display Thread on time.\n", 20};
}

void publish_detections() {}

bool draw_output_boxes() {
    return false;
}

void publish_finished_picture() {
    display_handoff.publish(img.get_buf_id());
}

bool next_image_buffer_free() {
    return display_handoff.buffer_free(static_cast<uint8_t>(1 - img.get_buf_id()));
}
