#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/app_state.h"
#include "app/pipeline.h"
#include "app/program_output.h"
#include "app/stop_requests.h"

void* R_Kbhit_Thread(void*) {
    std::puts("Key Hit Thread Starting");
    std::puts("************************************************");
    std::puts("* Press ENTER key to quit. *");
    std::puts("************************************************");
    std::fflush(stdout);

    errno = 0;
    if (fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK) != 0) {
        std::fprintf(stderr, "[ERROR] Failed to run fctnl(): errno=%d\n", errno);
        fail_pipeline();
    } else {
        while (keep_running()) {
            char key = 0;
            if (read(STDIN_FILENO, &key, 1) == 1) {
                std::puts("key Detected.");
                std::fflush(stdout);
                request_termination();
                break;
            }
            const int signal = stop_signals ? stop_signals->take() : 0;
            if (signal != 0) {
                std::printf("SIG%s received.\n", sigabbrev_np(signal));
                std::fflush(stdout);
                if (signal == SIGHUP) {
                    // A reload: the camera configuration at the next decode, the output's files
                    // (TLS, logins) on its own thread. Nothing stops.
                    camera_config.request_reload();
                    reload_output();
                    continue;
                }
                request_termination();
                break;
            }
            usleep(1000);
        }
    }
    std::puts("Key Hit Thread Terminated");
    std::fflush(stdout);
    return nullptr;
}
