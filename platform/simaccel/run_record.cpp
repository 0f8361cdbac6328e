/*
 * Appends one line for a run to the file named in the environment, opening and closing it on each
 * call. Trouble goes to standard error and is not passed to the caller; one atomic flag keeps
 * repeated failures quiet until an append works.
 */
#include "platform/simaccel/run_record.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

// Whether the last append failed, so that a lasting failure is reported once.
std::atomic<bool> failing{false};

// 0 or the errno value of the failed step.
int append_line(const char* path, const char* line, std::size_t length) {
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    const ssize_t written = ::write(fd, line, length);
    // A short write sets no errno, so it is reported as EIO; errno is read before close() can
    // change it.
    const int error = written < 0 ? errno : static_cast<std::size_t>(written) != length ? EIO : 0;
    ::close(fd);
    return error;
}

}  // namespace

void record_run() {
    const char* path = std::getenv("VISICAM_SIM_RUN_LOG");
    if (!path || !*path) return;
    const int saved = errno;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%ld %lld\n", static_cast<long>(::getpid()),
                                     static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
    const int error = append_line(path, line, static_cast<std::size_t>(length));
    // exchange() lets just one of several failing threads print.
    if (error != 0 && !failing.exchange(true))
        std::fprintf(stderr, "[SIM] Cannot append to the run record %s: %s\n", path, std::strerror(error));
    if (error == 0) failing.store(false);
    errno = saved;
}

}  // namespace sim
