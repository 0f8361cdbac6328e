/*
 * The run state is the value of terminate_req_sem: 1 means keep going, and request_termination
 * takes it to 0 before stopping the three doorbells. keep_running and the main loop only read the
 * value, and a failed read also ends the run.
 */
#include <cerrno>
#include <cstdio>

#include "app/app_state.h"
#include "app/pipeline.h"

void request_termination() {
    // The try form never blocks, so a repeated request finds 0 and changes nothing.
    sem_trywait(&terminate_req_sem);
    inference_doorbell.stop();
    image_doorbell.stop();
    main_doorbell.stop();
}

void fail_pipeline() {
    pipeline_failed.store(true);
    request_termination();
}

bool keep_running() {
    errno = 0;
    int value = 0;
    if (sem_getvalue(&terminate_req_sem, &value) != 0) {
        std::fprintf(stderr, "[ERROR] Failed to get Semaphore Value: errno=%d\n", errno);
        fail_pipeline();
        return false;
    }
    return value == 1;
}

int R_Main_Process() {
    std::puts("Main Loop Starts");
    std::fflush(stdout);
    for (;;) {
        errno = 0;
        int value = 0;
        if (sem_getvalue(&terminate_req_sem, &value) != 0) {
            std::fprintf(stderr, "[ERROR] Failed to get Semaphore Value: errno=%d\n", errno);
            request_termination();
            std::puts("Main Process Terminated");
            std::fflush(stdout);
            return 1;
        }
        if (value != 1) {
            std::puts("Main Process Terminated");
            std::fflush(stdout);
            return 0;
        }
        main_doorbell.wait([] { return false; }, kLongestUnrungWait);  // until the stop
    }
}
