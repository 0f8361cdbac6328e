/*
 * Shows finished pictures on the local screen: once the Wayland window is set up, the thread polls
 * hdmi_obj_ready and commits the buffer it claims from display_handoff. A failed set-up or clock
 * read ends the whole pipeline through fail_pipeline.
 */
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "app/app_state.h"
#include "app/display_handoff.h"
#include "app/local_display.h"

Wayland wayland;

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
            // timespec_get returns the time base on success and 0 on failure, the reverse of the
            // usual C convention.
            if (timespec_get(&start, TIME_UTC) == 0) {
                std::fprintf(stderr, "[ERROR] Failed to get Display Start Time\n");
                fail_pipeline();
                break;
            }
            // The claim keeps the capture thread out of this buffer until done(), so done() must
            // follow the commit.
            wayland.commit(img.picture(display_handoff.claim()), nullptr);
            display_handoff.done();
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
