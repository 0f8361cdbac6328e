#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "app/app_state.h"
#include "app/display_handoff.h"
#include "app/pipeline.h"
#include "display/wayland.h"

Wayland wayland;
std::atomic<bool> hdmi_obj_ready{false};
std::atomic<uint8_t> buf_id{0};

namespace {

constexpr int kNoneShown = -1;
// The frame buffer the display thread is committing, or kNoneShown. Written by the display
// thread, read by the capture thread (sequentially consistent, see next_image_buffer_free).
std::atomic<int> shown_buffer{kNoneShown};

// Marks the newest finished picture as being shown and returns its buffer. buf_id can only move
// on while the capture thread is not writing, so re-reading it after publishing closes the gap
// in which a stale index could be claimed.
uint8_t claim_picture() {
    for (;;) {
        const uint8_t id = buf_id.load();
        shown_buffer.store(id);
        if (buf_id.load() == id) return id;
    }
}

}  // namespace

void hand_picture_to_display() {
    buf_id.store(img.get_buf_id());
    img_obj_ready.store(false, std::memory_order_release);
    hdmi_obj_ready.store(true, std::memory_order_release);
}

bool next_image_buffer_free() {
    return shown_buffer.load() != 1 - img.get_buf_id();
}

void shut_down_display() {
    wayland.exit();
}

void* R_Display_Thread(void*) {
    if (wayland.init(capture->wayland_buf->alloc_id, 1920, 1080, 4, false) != 0) {
        std::fprintf(stderr, "[ERROR] Failed to initialize Image for Wayland\n");
        fail_pipeline();
    } else {
        std::puts("Display Thread Starting");
        std::fflush(stdout);
        while (keep_running()) {
            if (!hdmi_obj_ready.load(std::memory_order_acquire)) {
                usleep(1000);
                continue;
            }
            timespec start{}, end{};
            if (timespec_get(&start, TIME_UTC) == 0) {
                std::fprintf(stderr, "[ERROR] Failed to get Display Start Time\n");
                fail_pipeline();
                break;
            }
            wayland.commit(img.get_img(claim_picture()), nullptr);
            shown_buffer.store(kNoneShown);
            hdmi_obj_ready.store(false, std::memory_order_release);
            if (timespec_get(&end, TIME_UTC) == 0) {
                std::fprintf(stderr, "[ERROR] Failed to Get Display End Time\n");
                fail_pipeline();
                break;
            }
            usleep(1000);
        }
    }
    hdmi_obj_ready.store(false, std::memory_order_release);
    std::puts("Display Thread Terminated");
    std::fflush(stdout);
    return nullptr;
}
