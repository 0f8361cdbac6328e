// The ways a user stops the application besides ENTER, and what the key-hit thread changes on
// the way. Both objects are created first thing in main, before any thread exists.
#pragma once

// SIGINT and SIGTERM stop the application exactly as ENTER does; SIGHUP asks for the camera's
// configuration to be read again (config/active_config.h). The constructor blocks the three in
// the calling thread, so every thread started later inherits the mask and no handler ever
// interrupts one; the key-hit thread takes them from a signalfd. They stay blocked to the end, so
// a second signal during the shutdown does not cut it short. SIGHUP, which asks the output to
// reload its files, is blocked and taken the same way instead of ending the program.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Any thread: the number of a signal that arrived (SIGINT, SIGTERM or SIGHUP), taken; 0 when
    // none did.
    int take() const;

    // The signalfd, readable while a signal waits to be taken (for poll); -1 when there is none.
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;  // non-blocking signalfd; -1 when it could not be made (then only ENTER stops)
};

// Standard input's file status flags as the program found them, put back when it ends: the
// key-hit thread makes standard input non-blocking, and that flag lives in the open file
// description the shell and the next program share.
class StandardInputFlags {
public:
    StandardInputFlags();
    ~StandardInputFlags();
    StandardInputFlags(const StandardInputFlags&) = delete;
    StandardInputFlags& operator=(const StandardInputFlags&) = delete;

private:
    int flags_ = -1;  // -1: standard input is closed or unreadable; nothing to restore
};

// Set by main before the threads start; the key-hit thread polls it.
extern const StopSignals* stop_signals;
