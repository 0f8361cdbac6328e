#include "app/doorbell.h"

void Doorbell::ring() {
    // Taking the lock orders this ring after a waiter's test of the flag: a waiter that found the
    // flag clear is asleep by the time the lock is free, so the notification reaches it.
    { const std::lock_guard lock(mutex_); }
    woken_.notify_all();
}

void Doorbell::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    woken_.notify_all();
}
