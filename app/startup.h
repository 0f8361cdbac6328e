// Start-up helpers shared by both builds.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

#include "app/config.h"
#include "apps/tarvoai_driver.h"

// Creates "logs/<local time>_app_visicam.log" and makes its logger the default. The file rotates
// within `limits` ("..._app_visicam.1.log" is the next older, and so on), and of earlier runs'
// log files only the newest limits.files stay, so the folder holds at most twice
// limits.files x limits.max_bytes. The file takes the lines of `level` and above (messages on the
// console are not affected). False, with a message on standard error, when the file cannot be
// created.
bool open_log_file(const LogLimits& limits, LogLevel level);

// The banner on standard output and in the log.
void print_banner(const std::string& model_dir, int tarvo_max_freq, int tarvoai_freq);

// Direct accelerator set-up without the daemon: the memory area the driver reports (the whole of
// it is this program's), its address 0 on failure.
tarvoai_data init_tarvoai(int fd, int tarvo_max_freq);
// The maximum-frequency request alone: 0 or -1.
int set_tarvo_freq(int fd, int tarvo_max_freq);

// Joins thread with a deadline of timeout_seconds on the real-time clock; 0 when it ended.
int wait_join(pthread_t thread, int timeout_seconds);
