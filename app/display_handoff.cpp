/*
 * Passes finished pictures from the image thread to the display thread, keeping the mailbox and
 * the record of the shown buffer consistent under one lock.
 */
#include "app/display_handoff.h"

#include "app/app_state.h"

std::atomic<bool> hdmi_obj_ready{false};
std::atomic<uint8_t> buf_id{0};
DisplayHandoff display_handoff;

void DisplayHandoff::publish(uint8_t id) {
    const std::lock_guard<std::mutex> lock(mutex_);
    buf_id.store(id);
    img_obj_ready.store(false, std::memory_order_release);
    hdmi_obj_ready.store(true, std::memory_order_release);
}

uint8_t DisplayHandoff::claim() {
    const std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t id = buf_id.load();
    // Marked under the same lock as the read, so buffer_free cannot miss a buffer already chosen
    // for display.
    shown_ = id;
    return id;
}

void DisplayHandoff::done() {
    const std::lock_guard<std::mutex> lock(mutex_);
    shown_ = kNoneShown;
    hdmi_obj_ready.store(false, std::memory_order_release);
}

bool DisplayHandoff::buffer_free(uint8_t id) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // kNoneShown is -1, which no uint8_t id equals, so every buffer is free when nothing is shown.
    return shown_ != id;
}
