// Start-up helpers shared by both builds.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

// Creates "logs/<local time>_app_visicam.log" and makes its logger the default. False, with a
// message on standard error, when the file cannot be created.
bool open_log_file();

// The banner on standard output and in the log.
void print_banner(const std::string& model_dir, int tarvo_max_freq, int tarvoai_freq);

// Direct accelerator set-up without the daemon: the memory area's address, 0 on failure.
uint64_t init_tarvoai(int fd, int tarvo_max_freq);
// The maximum-frequency request alone: 0 or -1.
int set_tarvo_freq(int fd, int tarvo_max_freq);

// Joins thread with a deadline of timeout_seconds on the real-time clock; 0 when it ended.
int wait_join(pthread_t thread, int timeout_seconds);
