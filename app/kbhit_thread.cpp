#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/app_state.h"
#include "app/pipeline.h"
#include "app/program_output.h"
#include "app/stop_requests.h"

namespace {

// Until standard input (while it is still open) or the signals have something, or the longest
// unrung wait has passed, so that a stop from another thread is seen: the thread sleeps between
// key presses instead of looking every millisecond.
void wait_for_key_or_signal(bool input_open) {
    pollfd sources[2];
    nfds_t count = 0;
    if (input_open) sources[count++] = {STDIN_FILENO, POLLIN, 0};
    if (const int signals = stop_signals ? stop_signals->descriptor() : -1; signals >= 0)
        sources[count++] = {signals, POLLIN, 0};
    poll(sources, count, static_cast<int>(kLongestUnrungWait.count()));
}

}  // namespace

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
        bool input_open = true;  // false once standard input has ended or failed: not waited on again
        while (keep_running()) {
            char key = 0;
            const ssize_t got = read(STDIN_FILENO, &key, 1);
            if (got == 1) {
                std::puts("key Detected.");
                std::fflush(stdout);
                request_termination();
                break;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) input_open = false;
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
            wait_for_key_or_signal(input_open);
            errno = 0;
        }
    }
    std::puts("Key Hit Thread Terminated");
    std::fflush(stdout);
    return nullptr;
}
