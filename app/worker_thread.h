// A worker thread of the application as main starts, joins and reports it.
#pragma once

#include <pthread.h>

struct WorkerThread {
    void* (*function)(void*);
    const char* create_error;
    const char* exit_error;
    int join_seconds;
    pthread_t handle{};
    bool created = false;
    bool straggling = false;  // missed its join deadline
};
