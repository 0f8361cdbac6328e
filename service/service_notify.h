// Telling a service manager how the program is doing, through libsystemd's sd_notify: ready once
// the first picture is out, watchdog pings only while frames flow through both the inference and
// the image thread, and stopping when the shutdown begins. Without a service manager
// (NOTIFY_SOCKET unset) every call does nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

class ServiceNotifier {
public:
    using Clock = std::chrono::steady_clock;

    // Reads the watchdog interval the service manager set for this process, if any.
    ServiceNotifier();

    // Inference thread: one more frame decoded. Lock-free, no system call.
    void frame_decoded() { decoded_.fetch_add(1, std::memory_order_relaxed); }

    // Image thread: one more picture published. Sends READY=1 the first time, then WATCHDOG=1 at
    // most every half watchdog interval, and only when frames were decoded since the last ping:
    // a stalled inference thread or a stalled image thread stops the pings, and the service
    // manager restarts the program after its WatchdogSec.
    void picture_published(Clock::time_point now = Clock::now());

    // Main thread: the shutdown begins.
    void stopping();

    // The watchdog interval the service manager asked for; zero when it asked for none.
    std::chrono::microseconds watchdog_interval() const { return watchdog_interval_; }

private:
    std::chrono::microseconds watchdog_interval_{0};
    std::atomic<uint64_t> decoded_{0};  // written by the inference thread, read by the image thread
    // Image thread only:
    bool ready_sent_ = false;
    uint64_t decoded_at_last_ping_ = 0;
    Clock::time_point last_ping_{};
};
