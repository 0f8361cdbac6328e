/*
 * Turns each image announced through img_obj_ready into a published picture and records how long
 * that took. The loop sleeps on a doorbell between images and ends when the pipeline stops; a
 * failed clock read ends the whole pipeline.
 */
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "app/app_state.h"
#include "app/pipeline.h"
#include "app/presentation.h"
#include "app/program_output.h"

void* R_Img_Thread(void*) {
    std::puts("Image Thread Starting");
    std::fflush(stdout);
    errno = 0;
    const auto frame_in = [] { return img_obj_ready.load(std::memory_order_acquire); };
    while (keep_running()) {
        // The wait can also time out without an image, so the flag is tested again before
        // composing.
        image_doorbell.wait(frame_in, kLongestUnrungWait);
        if (frame_in()) {
            timespec start{}, end{};
            if (timespec_get(&start, TIME_UTC) == 0) {
                std::fprintf(stderr, "[ERROR] Failed to get Display Start Time\n");
                fail_pipeline();
                break;
            }
            compose_picture();
            publish_finished_picture();
            service_notifier.picture_published();
            if (timespec_get(&end, TIME_UTC) == 0) {
                std::fprintf(stderr, "[ERROR] Failed to Get Display End Time\n");
                fail_pipeline();
                break;
            }
            // The nanosecond difference may be negative: 1.9 s to 2.1 s gives 1 - 0.8 = 0.2 s.
            pipeline_stats.stage_time(stats::Timing::image,
                                      static_cast<double>(end.tv_sec - start.tv_sec) +
                                          static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9);
        }
        errno = 0;
    }
    img_obj_ready.store(false, std::memory_order_release);
    std::puts("Img Thread Terminated");
    std::fflush(stdout);
    return nullptr;
}
