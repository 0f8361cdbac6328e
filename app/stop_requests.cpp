/*
 * Receives SIGINT, SIGTERM and SIGHUP by reading a descriptor instead of through handlers, and
 * restores standard input's flags on exit. The signals are blocked before the signalfd is opened,
 * since an unblocked one would still take its default action. Threads inherit the mask, so
 * StopSignals must be constructed before they start.
 */
#include "app/stop_requests.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

const StopSignals* stop_signals = nullptr;

namespace {

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);  // a reload request, taken the same way (see take)
    return set;
}

}  // namespace

StopSignals::StopSignals() {
    const sigset_t set = stop_signal_set();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        std::fprintf(stderr, "[ERROR] Failed to block SIGINT, SIGTERM and SIGHUP; they end the program at once\n");
        return;
    }
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0) std::perror("[ERROR] signalfd: SIGINT, SIGTERM and SIGHUP are held until ENTER");
}

StopSignals::~StopSignals() {
    if (fd_ >= 0) close(fd_);
}

int StopSignals::take() const {
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so with nothing pending this returns 0 at once.
    if (fd_ < 0 || read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
    return static_cast<int>(info.ssi_signo);
}

StandardInputFlags::StandardInputFlags() : flags_(fcntl(STDIN_FILENO, F_GETFL)) {}

StandardInputFlags::~StandardInputFlags() {
    // -1 means the flags could not be read, so there is nothing to restore.
    if (flags_ != -1) fcntl(STDIN_FILENO, F_SETFL, flags_);
}
