/*
 * Sends the ready, ping and stopping messages, where a ping needs both a new picture and a decode
 * count that has moved.
 */
#include "service/service_notify.h"

#include <systemd/sd-daemon.h>

ServiceNotifier::ServiceNotifier() {
    uint64_t usec = 0;
    // Without a watchdog the interval stays zero, which picture_published takes as no pings.
    if (sd_watchdog_enabled(0, &usec) > 0) watchdog_interval_ = std::chrono::microseconds(usec);
}

void ServiceNotifier::picture_published(Clock::time_point now) {
    if (!ready_sent_) {
        sd_notify(0, "READY=1\nSTATUS=Pictures flowing");
        ready_sent_ = true;
        last_ping_ = now;
        decoded_at_last_ping_ = decoded_.load(std::memory_order_relaxed);
        return;
    }
    if (watchdog_interval_.count() == 0 || now - last_ping_ < watchdog_interval_ / 2) return;
    const uint64_t decoded = decoded_.load(std::memory_order_relaxed);
    // last_ping_ stays as it was, so the next picture after a decode pings at once.
    if (decoded == decoded_at_last_ping_) return;  // pictures, but no fresh detections: no ping
    sd_notify(0, "WATCHDOG=1");
    last_ping_ = now;
    decoded_at_last_ping_ = decoded;
}

void ServiceNotifier::stopping() {
    sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
}
